/*
 * A mutex-guarded flag that starts clear, so waits return at once until it is armed.
 */
#include "core/run_semaphore.h"

#include <chrono>

namespace torvane {

void RunSemaphore::arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
}

void RunSemaphore::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  cleared_.notify_all();
}

bool RunSemaphore::is_clear() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !armed_;
}

bool RunSemaphore::wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested before sleeping and after each wake-up, so an earlier clear() is not missed
  // and a spurious wake-up does not end the wait.
  return cleared_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !armed_; });
}

}  // namespace torvane
