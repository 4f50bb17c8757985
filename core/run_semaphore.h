// The one blocking object of the program: armed at the end of start-up,
// cleared by the exit command; a wait returns when it is clear or when the
// time-out has passed, whichever comes first.
#pragma once

#include <condition_variable>
#include <mutex>

namespace torvane {

class RunSemaphore {
 public:
  void arm();
  void clear();
  bool is_clear() const;
  // Returns true when the semaphore is clear, false after the time-out.
  bool wait(int timeout_ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cleared_;
  bool armed_ = false;
};

}  // namespace torvane
