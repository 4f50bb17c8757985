#include "uucp/line.h"

#include <algorithm>
#include <cstring>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/serial/serial.h"

namespace torvane::uucp {

namespace {

constexpr size_t kBufferSize = 16384;

// pending bytes are buffer[start, end)
uint8_t buffer[kBufferSize];
size_t start = 0;
size_t end = 0;

uint16_t port() { return shared().com_handle.load(); }
bool carrier() { return shared().carrier_present.load() != 0; }

size_t give(uint8_t* out, size_t n) {
  size_t k = std::min(n, end - start);
  std::memcpy(out, buffer + start, k);
  start += k;
  if (start == end) start = end = 0;
  return k;
}

// Reads what the driver holds (at most the room behind the pending bytes)
// without blocking. False when nothing was read.
bool fill_waiting() {
  platform::QueueCount count{};
  if (platform::serial_get_receive_queue(port(), &count) != 0 || count.waiting == 0) return false;
  if (start == end) start = end = 0;
  size_t room = kBufferSize - end;
  if (room == 0) return false;
  size_t got = 0;
  if (platform::serial_read(port(), buffer + end, std::min<size_t>(count.waiting, room), &got) != 0)
    return false;
  end += got;
  return got > 0;
}

// Waits for one byte with the port's read time-out, then drains what else
// has come. 0 after a time-out, -1 when the port failed.
int fill_blocking() {
  if (fill_waiting()) return 1;
  if (start == end) start = end = 0;
  size_t got = 0;
  if (platform::serial_read(port(), buffer + end, 1, &got) != 0) return -1;
  end += got;
  if (got == 0) return 0;
  fill_waiting();
  return 1;
}

}  // namespace

size_t line_pending() { return end - start; }

bool line_wait(int poll_ms, bool watch_carrier, uint64_t deadline_ms) {
  for (;;) {
    if (start != end || fill_waiting()) return true;
    if (deadline_ms != 0 && platform::now_ms() >= deadline_ms) return false;
    // A read of one byte returns as soon as one comes (or after the port's
    // read time-out), so a command is taken up at once; only a port that
    // does not wait at all is polled with sleeps.
    uint64_t before = platform::now_ms();
    int r = fill_blocking();
    if (r > 0) return true;
    if (r < 0 || platform::now_ms() - before < static_cast<uint64_t>(poll_ms)) platform::sleep_ms(poll_ms);
    if (watch_carrier && !carrier()) return false;
  }
}

size_t line_take(uint8_t* out, size_t n) {
  if (start == end) fill_waiting();
  return give(out, n);
}

size_t line_take_some(uint8_t* out, size_t n) {
  if (n == 0) return 0;
  while (start == end) {
    int r = fill_blocking();
    if (r < 0) return 0;
    if (r == 0) {
      if (!carrier()) return 0;
      // A port without a read time-out would return at once: do not spin.
      platform::sleep_ms(10);
    }
  }
  return give(out, n);
}

bool line_take_exact(uint8_t* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    size_t got = line_take_some(out + have, n - have);
    if (got == 0) return false;
    have += got;
  }
  return true;
}

void line_unread(const uint8_t* data, size_t n) {
  if (n == 0) return;
  size_t pending = end - start;
  if (n + pending > kBufferSize) n = kBufferSize - pending;  // cannot happen: readers give back less than they took
  if (start >= n) {
    start -= n;
  } else {
    std::memmove(buffer + n, buffer + start, pending);
    start = 0;
    end = n + pending;
  }
  std::memcpy(buffer + start, data, n);
}

int line_write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t written = 0;
    int rc = platform::serial_write(port(), p, n, &written);
    if (rc != 0) return rc;
    if (written == 0) return -1;
    p += written;
    n -= written;
  }
  return 0;
}

void line_reset() { start = end = 0; }

}  // namespace torvane::uucp
