#include "platform/system/exit.h"

#include <cstdlib>
#include <mutex>
#include <vector>
#include <unistd.h>

namespace platform {

namespace {
std::mutex cleanup_mutex;
std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}
}  // namespace

void at_exit_process(std::function<void()> cleanup) {
  std::lock_guard<std::mutex> lock(cleanup_mutex);
  cleanups().push_back(std::move(cleanup));
}

void exit_process(int code) {
  // Only the first caller runs the clean-ups; a second thread ending the
  // process at the same moment waits here until the first one exits.
  static std::mutex exiting;
  exiting.lock();
  std::vector<std::function<void()>> list;
  {
    std::lock_guard<std::mutex> lock(cleanup_mutex);
    list.swap(cleanups());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  _exit(code);
}

}  // namespace platform
