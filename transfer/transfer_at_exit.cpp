#include "transfer/transfer_at_exit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/system/shm.h"

namespace torvane {

namespace {

// The transfer program lets its lrzsz cancel and then drains the line until
// the remote's sender has heard it (at most ten seconds), and moves a
// download's part out of its private directory: it gets a little more.
constexpr uint64_t kStopWaitMs = 12000;
constexpr int kStopPollMs = 20;

std::atomic<int> running_pid{-1};
std::atomic<int> running_group{-1};
std::mutex segment_mutex;
std::string segment_name;  // "" when none is made

void arrange_clean_up() {
  static std::once_flag arranged;
  std::call_once(arranged, [] { platform::at_exit_process(stop_transfer_at_exit); });
}

// True once the program has ended: its watcher saw the end, or it is
// collected here (when the watcher's thread is the one that ends the
// process, nobody else would).
bool program_gone(int pid) {
  if (running_pid.load() != pid) return true;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

void transfer_segment_made(const std::string& name) {
  arrange_clean_up();
  std::lock_guard<std::mutex> lock(segment_mutex);
  segment_name = name;
}

void transfer_segment_gone() {
  std::lock_guard<std::mutex> lock(segment_mutex);
  segment_name.clear();
}

void transfer_program_started(int pid, int group) {
  arrange_clean_up();
  running_group = group;
  running_pid = pid;
}

void transfer_program_ended() {
  running_pid = -1;
  running_group = -1;
}

void stop_transfer_at_exit() {
  int pid = running_pid.load();
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    uint64_t until = platform::now_ms() + kStopWaitMs;
    while (!program_gone(pid) && platform::now_ms() < until) platform::sleep_ms(kStopPollMs);
    // Whatever of it is still there must not hold the line any longer: an
    // lrzsz its program left behind is stopped, one that did not stop is
    // killed with it.
    int group = running_group.load();
    if (group > 0) ::kill(-group, program_gone(pid) ? SIGTERM : SIGKILL);
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(segment_mutex);
    name.swap(segment_name);
  }
  if (!name.empty()) platform::shm_remove(name);
}

}  // namespace torvane
