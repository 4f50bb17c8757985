#include "terminal/display_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "console/output.h"
#include "core/line_handover.h"
#include "core/shared_state.h"
#include "core/threads.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"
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

constexpr uint8_t kZmodemTrigger[] = {'r', 'z', '\r', '*', '*', kCan};
constexpr uint8_t kIdentRequest[] = {kDle, kCan, kEnq};
constexpr uint8_t kProgramMajor = 3;
constexpr uint8_t kProgramMinor = 0;

constexpr int kIdlePauseMs = 30;
// The matcher runs after this long without received data (ten idle steps
// of 30 ms), and again after each further spell as long.
constexpr int kMatcherQuietMs = 300;
// The longest wait for a byte when nothing is due: the things the thread
// looks at besides the line (carrier, lent line) wake it themselves.
constexpr int kLongestWaitMs = 5000;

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

// Capture writes go one byte per write. Nothing is sent to the remote
// around them: an XOFF and XON pair reaches a remote that does not take
// them as flow control (a login, a board's prompt) as typed characters and
// spoils what the user or the script types next. A remote that must wait
// for a slow file is paused by the line itself: the tty sends XOFF when our
// input queue fills (IXOFF), a network line stops reading. A character that
// a backspace takes back is left out, and so is the backspace. The file
// writes are bracketed so that a cancel on another thread closes the file
// only after this block is done with it.
void write_capture(const uint8_t* text, size_t len) {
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
        // A full disk or a file size limit: the text from here on is not
        // in the file, and the user has to hear of it.
        const int error = n < 0 ? errno : ENOSPC;
        if (capture_stop_after_error(error))
          show_message("\r\n\a ASCII Capture stopped: error %d writing the file\r\n", error);
        break;
      }
    }
    capture_write_end();
  }
}

// The block's text on the screen and, while a capture runs, in its file.
void show_block(const uint8_t* block, size_t n, uint8_t* display) {
  size_t len = display_text_of(block, n, display);
  if (len > 0) platform::console().write_out(display, len);
  if (shared().capture_active && len > 0) write_capture(display, len);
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
  size_t drop = len + n > room ? len + n - room : 0;
  // The trim of 200 characters when the text is longer than 1000 comes on
  // top: both are done in one move of what stays.
  if (len + n - drop > kReceivedLineTrimAt) drop += kReceivedLineTrimBy;
  if (drop >= len) {
    size_t skip = drop - len;
    memcpy(line, block + skip, n - skip);
    line[n - skip] = 0;
    return;
  }
  memmove(line, line + drop, len - drop);
  memcpy(line + len - drop, block, n);
  line[len - drop + n] = 0;
}

size_t display_text_of(const uint8_t* block, size_t n, uint8_t* out) {
  // Runs of ordinary bytes are copied whole.
  size_t len = 0;
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = block[i];
    if (b != kFormFeed && b != kDle && b != kCan && b != kEnq) continue;
    memcpy(out + len, block + run, i - run);
    len += i - run;
    run = i + 1;
    if (b == kFormFeed) {
      memcpy(out + len, "\x1b[2J", 4);
      len += 4;
    }
  }
  memcpy(out + len, block + run, n - run);
  return len + (n - run);
}

bool display_process_block(uint8_t* block, size_t n, uint8_t* display) {
  SharedState& s = shared();
  for (size_t i = 0; i < n; ++i)
    if (block[i] == 0 || block[i] == kTab) block[i] = ' ';
  block[n] = 0;
  append_received_line(block, n);

  // One pass over the block with the match counts and the ring position in
  // locals; they are stored back once, at the end of the block.
  int zm = zmodem_matched.load(std::memory_order_relaxed);
  int id = ident_matched.load(std::memory_order_relaxed);
  uint16_t pos = s.scrollback_pos.load(std::memory_order_relaxed);
  uint8_t* ring = s.scrollback;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = block[i];
    uint8_t folded = fold(byte);

    zm = folded == kZmodemTrigger[zm] ? zm + 1 : 0;
    if (zm == static_cast<int>(sizeof kZmodemTrigger)) {
      zmodem_matched = 0;
      ident_matched = id;
      s.scrollback_pos = pos;
      s.auto_zmodem_pending = 1;
      // A board announces its send ("Sending FILE, press Ctrl-X to
      // abort") and starts its sender at once: on a slow line both come in
      // one read. What came before the start sequence is the board's text
      // and is shown and captured like any other; the sequence is not.
      const size_t start = i + 1 >= sizeof kZmodemTrigger ? i + 1 - sizeof kZmodemTrigger : 0;
      show_block(block, start, display);
      return true;
    }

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

    ring[pos] = byte;
    pos = static_cast<uint16_t>((pos + 1) % kScrollbackSize);
  }
  zmodem_matched.store(zm, std::memory_order_relaxed);
  ident_matched.store(id, std::memory_order_relaxed);
  s.scrollback_pos = pos;

  show_block(block, n, display);
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// The carrier step: a dialled connection that lost its carrier is reported
// to the matcher once.
void carrier_step() {
  SharedState& s = shared();
  if (s.carrier_present != 0 || !s.connected) return;
  snprintf(s.received_line, kReceivedLineSize, "%s", "NO CARRIER");
  run_matcher();
  // A rule for NO CARRIER may have dialled again and connected: that
  // connection is not the one that was lost.
  if (s.carrier_present == 0) s.connected = 0;
}

// A matcher run on an empty text changes nothing: it is left out.
void run_matcher_if_useful() {
  if (shared().received_line[0] != 0) run_matcher();
}

}  // namespace

void com_to_display() {
  SharedState& s = shared();
  std::unique_ptr<uint8_t[]> block(new uint8_t[kDisplayBufferSize]);
  std::unique_ptr<uint8_t[]> display(new uint8_t[kDisplayBufferSize]);
  s.received_line[0] = 0;
  // When the matcher is due: a spell of quiet after the last data or the
  // last run.
  Clock::time_point match_at = Clock::now() + std::chrono::milliseconds(kMatcherQuietMs);

  for (;;) {
    // The flags are looked at before every read: once one is set, no read
    // starts, and the borrower is told that the line is free.
    if (!display_may_read()) {
      if (s.uucp_requested) return;
      display_wait_line_returned();
      continue;
    }

    // Bytes a borrower read and handed back came before what the line
    // holds now.
    if (std::string back = take_handed_back_bytes(); !back.empty()) {
      for (size_t at = 0; at < back.size(); at += kDisplayBlockLimit) {
        const size_t n = std::min(kDisplayBlockLimit, back.size() - at);
        std::memcpy(block.get(), back.data() + at, n);
        if (!s.discard_received && display_process_block(block.get(), n, display.get())) {
          display_step_aside();
          return;
        }
      }
      match_at = Clock::now() + std::chrono::milliseconds(kMatcherQuietMs);
      continue;
    }

    uint16_t handle = s.com_handle;
    platform::QueueCount queue{};
    if (platform::serial_get_receive_queue(handle, &queue) == 0 && queue.waiting != 0) {
      size_t want = std::min<size_t>(queue.waiting, kDisplayBlockLimit);
      size_t got = 0;
      int rc = platform::serial_read(handle, block.get(), want, &got);
      if (rc != 0 && got == 0) {
        // A failed read counts as an idle step.
        display_step_aside();
        platform::sleep_ms(kIdlePauseMs);
        if (Clock::now() >= match_at) {
          match_at = Clock::now() + std::chrono::milliseconds(kMatcherQuietMs);
          run_matcher_if_useful();
        }
        continue;
      }
      // What was read is shown, whatever flag came meanwhile.
      if (got != 0 && !s.discard_received && display_process_block(block.get(), got, display.get())) {
        display_step_aside();
        return;
      }
      match_at = Clock::now() + std::chrono::milliseconds(kMatcherQuietMs);
      continue;
    }

    // Nothing waits: the thread steps aside while it runs the matcher and
    // while it waits for the next byte.
    display_step_aside();
    carrier_step();
    Clock::time_point now = Clock::now();
    if (now >= match_at) {
      match_at = now + std::chrono::milliseconds(kMatcherQuietMs);
      run_matcher_if_useful();
      continue;
    }
    int wait_ms = kLongestWaitMs;
    if (s.received_line[0] != 0)
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(match_at - now).count()) + 1;
    int rc = platform::serial_wait_input(handle, std::min(wait_ms, kLongestWaitMs));
    if (rc != 0 && rc != 1) platform::sleep_ms(kIdlePauseMs);  // no port: an idle step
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
