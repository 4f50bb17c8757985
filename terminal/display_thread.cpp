#include "terminal/display_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/utsname.h>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "core/threads.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/serial.h"
#include "script/runtime.h"
#include "serial/port.h"
#include "terminal/ascii_capture.h"

namespace torvane {

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kTab = 9;
constexpr uint8_t kFormFeed = 12;
constexpr uint8_t kDle = 16;
constexpr uint8_t kCan = 24;
constexpr uint8_t kEnq = 5;
constexpr uint8_t kAck = 6;
constexpr uint8_t kXon = 17;
constexpr uint8_t kXoff = 19;

constexpr uint8_t kZmodemTrigger[] = {'r', 'z', '\r', '*', '*', kCan};
constexpr uint8_t kIdentRequest[] = {kDle, kCan, kEnq};
constexpr uint8_t kProgramMajor = 3;
constexpr uint8_t kProgramMinor = 0;

constexpr int kDialingPauseMs = 150;
constexpr int kSuspendedPauseMs = 2500;
constexpr int kIdlePauseMs = 30;
constexpr int kIdleTicksPerMatch = 10;
constexpr int kBusyPollMs = 2;

// Partial matches survive the end of a block and a restart of the thread.
std::atomic<int> zmodem_matched{0};
std::atomic<int> ident_matched{0};

uint8_t fold(uint8_t byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 32) : byte; }

// The system's version for selector 2 of the identification request: the
// running kernel's major and minor numbers.
void system_version(uint8_t* major, uint8_t* minor) {
  *major = 0;
  *minor = 0;
  utsname name{};
  if (uname(&name) != 0) return;
  unsigned a = 0, b = 0;
  if (sscanf(name.release, "%u.%u", &a, &b) < 1) return;
  if (a >= 10 && a % 10 == 0) a /= 10;
  *major = static_cast<uint8_t>(a);
  *minor = static_cast<uint8_t>(b);
}

// The selector is taken as the byte 1 or 2; the digits '1' and '2' are
// understood as well, for remotes that send the request as text.
void answer_identification(int selector) {
  if (selector == '1' || selector == '2') selector -= '0';
  uint8_t reply[3] = {kAck, 0, 0};
  if (selector == 1) {
    reply[1] = kProgramMajor;
    reply[2] = kProgramMinor;
  } else if (selector == 2) {
    system_version(&reply[1], &reply[2]);
  } else {
    return;
  }
  size_t written = 0;
  platform::serial_write(shared().com_handle, reply, sizeof reply, &written);
}

void store_scrollback(uint8_t byte) {
  SharedState& s = shared();
  uint16_t pos = s.scrollback_pos;
  s.scrollback[pos] = byte;
  s.scrollback_pos = static_cast<uint16_t>((pos + 1) % kScrollbackSize);
}

// Capture writes go one byte per write between an XOFF and an XON, so that
// the remote pauses while the file is written. A character that a backspace
// takes back is left out, and so is the backspace. The file writes are
// bracketed so that a cancel on another thread closes the file only after
// this block is done with it.
void write_capture(const uint8_t* text, size_t len) {
  const bool pause = capture_pauses_remote(text, len);
  if (pause) send_byte(kXoff);
  if (capture_write_begin()) {
    int fd = shared().capture_handle;
    for (size_t i = 0; i < len; ++i) {
      if (text[i] == kBackspace) continue;
      if (i + 1 < len && text[i + 1] == kBackspace) continue;
      ssize_t n;
      do {
        n = ::write(fd, &text[i], 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) {
        capture_stop_after_error();
        break;
      }
    }
    capture_write_end();
  }
  if (pause) send_byte(kXon);
}

// Waits one idle step, looking for a new byte every few milliseconds;
// true when one came.
bool pause_until_data(uint16_t handle) {
  for (int waited = 0; waited < kIdlePauseMs; waited += kBusyPollMs) {
    platform::sleep_ms(kBusyPollMs);
    uint16_t events = 0;
    if (platform::serial_get_event_word(handle, &events) == 0 && (events & platform::kEventCharReceived) != 0)
      return true;
  }
  return false;
}

void idle_tick(int* idle) {
  platform::sleep_ms(kIdlePauseMs);
  if (++*idle >= kIdleTicksPerMatch) {
    *idle = 0;
    run_matcher();
  }
}

}  // namespace

void reset_display_match_state() {
  zmodem_matched = 0;
  ident_matched = 0;
}

void append_received_line(const uint8_t* block, size_t n) {
  char* line = shared().received_line;
  size_t len = strlen(line);
  // An unbroken stream outgrows the one trim per block; the oldest text goes
  // first so that the window never passes its capacity.
  const size_t room = kReceivedLineSize - 1;
  if (n > room) {
    block += n - room;
    n = room;
  }
  if (len + n > room) {
    size_t drop = len + n - room;
    memmove(line, line + drop, len - drop + 1);
    len -= drop;
  }
  memcpy(line + len, block, n);
  len += n;
  line[len] = 0;
  if (len > kReceivedLineTrimAt) memmove(line, line + kReceivedLineTrimBy, len - kReceivedLineTrimBy + 1);
}

size_t display_text_of(const uint8_t* block, size_t n, uint8_t* out) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = block[i];
    if (b == kFormFeed) {
      memcpy(out + len, "\x1b[2J", 4);
      len += 4;
    } else if (b != kDle && b != kCan && b != kEnq) {
      out[len++] = b;
    }
  }
  return len;
}

bool display_process_block(uint8_t* block, size_t n, uint8_t* display) {
  SharedState& s = shared();
  for (size_t i = 0; i < n; ++i)
    if (block[i] == 0 || block[i] == kTab) block[i] = ' ';
  block[n] = 0;
  append_received_line(block, n);

  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = block[i];
    uint8_t folded = fold(byte);

    int zm = zmodem_matched;
    if (folded == kZmodemTrigger[zm]) {
      if (++zm == static_cast<int>(sizeof kZmodemTrigger)) {
        zmodem_matched = 0;
        s.auto_zmodem_pending = 1;
        return true;
      }
    } else {
      zm = 0;
    }
    zmodem_matched = zm;

    int id = ident_matched;
    if (folded == kIdentRequest[id]) {
      if (++id == static_cast<int>(sizeof kIdentRequest)) {
        id = 0;
        int selector = -1;
        if (i + 1 < n) {
          selector = block[i + 1];
          memmove(block + i + 1, block + i + 2, n - i - 2);
          --n;
          block[n] = 0;
        } else {
          uint8_t next = 0;
          size_t got = 0;
          if (platform::serial_read(s.com_handle, &next, 1, &got) == 0 && got == 1) selector = next;
        }
        answer_identification(selector);
      }
    } else {
      id = 0;
    }
    ident_matched = id;

    store_scrollback(byte);
  }

  size_t len = display_text_of(block, n, display);
  if (len > 0) platform::console().write_out(display, len);
  if (s.capture_active && len > 0) write_capture(display, len);
  return false;
}

void com_to_display() {
  SharedState& s = shared();
  std::unique_ptr<uint8_t[]> block(new uint8_t[kDisplayBufferSize]);
  std::unique_ptr<uint8_t[]> display(new uint8_t[kDisplayBufferSize]);
  s.received_line[0] = 0;
  int idle = 0;
  bool line_active = false;  // bytes came since the matcher last ran idle

  for (;;) {
    if (s.uucp_requested) return;
    while (s.dialing) platform::sleep_ms(kDialingPauseMs);
    while (s.display_suspended) platform::sleep_ms(kSuspendedPauseMs);

    uint16_t handle = s.com_handle;
    uint16_t events = 0;
    bool arrived = platform::serial_get_event_word(handle, &events) == 0 &&
                   (events & platform::kEventCharReceived) != 0;
    if (!arrived) {
      // Bytes that another reader of the port left behind (the dialer
      // stops at the modem's CONNECT) raise no new event: they are shown
      // all the same, or the remote's first text would wait for its next.
      platform::QueueCount waiting{};
      arrived = platform::serial_get_receive_queue(handle, &waiting) == 0 && waiting.waiting != 0;
    }
    if (!arrived) {
      // While the line is busy a pause ends as soon as a byte comes, so a
      // remote that sends in bursts is not held up by the poll; a quiet
      // line is polled at the idle step's pace.
      if (line_active) {
        arrived = pause_until_data(handle);
      } else {
        platform::sleep_ms(kIdlePauseMs);
      }
      if (!arrived && ++idle >= kIdleTicksPerMatch) {
        idle = 0;
        line_active = false;
        run_matcher();
      }
    }
    if (arrived) {
      line_active = true;
      platform::QueueCount queue{};
      if (platform::serial_get_receive_queue(handle, &queue) != 0) queue.waiting = 0;
      bool lent_out = false;
      while (queue.waiting != 0) {
        idle = 0;
        if (s.display_suspended) {
          lent_out = true;
          break;
        }
        size_t want = std::min<size_t>(queue.waiting, kDisplayBlockLimit);
        size_t got = 0;
        int rc = platform::serial_read(handle, block.get(), want, &got);
        if (s.display_suspended) {
          lent_out = true;
          break;
        }
        if (rc != 0 && got == 0) {
          idle_tick(&idle);
        } else if (got != 0 && !s.discard_received) {
          if (display_process_block(block.get(), got, display.get())) return;
        }
        if (platform::serial_get_receive_queue(handle, &queue) != 0) queue.waiting = 0;
      }
      if (lent_out) continue;
    }

    if (s.carrier_present == 0 && s.connected) {
      snprintf(s.received_line, kReceivedLineSize, "%s", "NO CARRIER");
      run_matcher();
      // A rule for NO CARRIER may have dialled again and connected: that
      // connection is not the one that was lost.
      if (s.carrier_present == 0) s.connected = 0;
    }
  }
}

void start_display_thread() {
  int id = start_thread(com_to_display);
  shared().display_thread_id = id;
  if (id == -1) {
    print_error_line("Error %d starting thread \"com_to_display\"\r\n", id);
    platform::exit_process(1);
  }
}

}  // namespace torvane
