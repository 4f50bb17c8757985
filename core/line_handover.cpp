#include "core/line_handover.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "console/output.h"
#include "core/shared_state.h"

namespace torvane {

namespace {

constexpr int kDialingStepMs = 150;
constexpr int kSuspendedStepMs = 2500;

// The state itself is an atomic in the shared record; the lock and the
// condition only carry the news between the two sides.
std::mutex handover_mutex;
std::condition_variable handover_changed;

std::mutex handed_back_mutex;
std::string handed_back;

void notify() {
  std::lock_guard<std::mutex> lock(handover_mutex);
  handover_changed.notify_all();
}

// Waits while flag is set, in steps of step_ms.
void wait_while(const std::atomic<uint8_t>& flag, int step_ms) {
  std::unique_lock<std::mutex> lock(handover_mutex);
  while (flag.load() != 0) handover_changed.wait_for(lock, std::chrono::milliseconds(step_ms));
}

}  // namespace

int wait_display_aside(int timeout_ms) {
  SharedState& s = shared();
  std::unique_lock<std::mutex> lock(handover_mutex);
  bool aside = handover_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                         [&] { return s.display_line_state.load() != kDisplayReading; });
  return aside ? 0 : 1;
}

int take_line(std::atomic<uint8_t>& flag) {
  // The flag is stored before the state is looked at, and the display thread
  // stores its state before it looks at the flag: one of the two always sees
  // the other.
  flag.store(1);
  if (wait_display_aside(kLineHandOverMs) == 0) return 0;
  if (shared().debug_mode)
    show_message("\r\n<< the display thread did not step aside within %d ms: taking the line >>\r\n",
                 kLineHandOverMs);
  return 1;
}

void give_line_back(std::atomic<uint8_t>& flag) {
  flag.store(0);
  notify();
}

void give_line_back_with(std::atomic<uint8_t>& flag, const std::string& unread) {
  {
    std::lock_guard<std::mutex> lock(handed_back_mutex);
    handed_back += unread;
  }
  give_line_back(flag);
}

std::string take_handed_back_bytes() {
  std::lock_guard<std::mutex> lock(handed_back_mutex);
  std::string bytes;
  bytes.swap(handed_back);
  return bytes;
}

bool display_may_read() {
  SharedState& s = shared();
  s.display_line_state.store(kDisplayReading);
  if (s.dialing.load() == 0 && s.display_suspended.load() == 0 && s.uucp_requested.load() == 0) return true;
  display_step_aside();
  return false;
}

void display_step_aside() {
  shared().display_line_state.store(kDisplayAside);
  notify();
}

void display_wait_line_returned() {
  SharedState& s = shared();
  wait_while(s.dialing, kDialingStepMs);
  wait_while(s.display_suspended, kSuspendedStepMs);
}

}  // namespace torvane
