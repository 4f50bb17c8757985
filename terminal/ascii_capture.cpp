#include "terminal/ascii_capture.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/shared_state.h"
#include "platform/system/clock.h"

namespace torvane {

namespace {

// Writers inside the bracket. Sequentially consistent with capture_active:
// a writer raises this before it looks at the switch, and a cancel clears
// the switch before it looks at this, so at least one of them sees the
// other.
std::atomic<int> writers{0};
std::atomic<int> stop_error{0};

constexpr int kWriterPollMs = 1;

void close_handle() {
  int fd = shared().capture_handle.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void capture_start(int handle) {
  SharedState& s = shared();
  stop_error = 0;
  s.capture_handle = handle;
  s.capture_active = 1;
}

bool capture_write_begin() {
  writers.fetch_add(1);
  if (shared().capture_active != 0) return true;
  writers.fetch_sub(1);
  return false;
}

void capture_write_end() { writers.fetch_sub(1); }

bool capture_stop_after_error(int error) {
  // Whoever turns the switch off owns the close; a cancel that got there
  // first is waiting for this writer to leave and closes it then.
  if (shared().capture_active.exchange(0) == 0) return false;
  stop_error = error != 0 ? error : EIO;
  close_handle();
  return true;
}

int capture_take_error() { return stop_error.exchange(0); }

bool capture_cancel() {
  if (shared().capture_active.exchange(0) == 0) return false;
  while (writers.load() != 0) platform::sleep_ms(kWriterPollMs);
  close_handle();
  return true;
}

}  // namespace torvane
