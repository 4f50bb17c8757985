// The send routine: plain text to the port (or the screen during echo) with
// its backslash escapes, handing key macros to the macro runner.
#include "script/send.h"

#include <cstdint>
#include <cstring>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/serial/serial.h"
#include "script/runtime.h"
#include "script/script_text.h"

namespace torvane {

namespace {

constexpr unsigned char kKeyMacroMark = 255;
constexpr int kTildePauseMs = 500;

// One write, whole, to the target; port errors are not reported (a script
// reply to a dead line is simply lost).
void write_target(SendTarget target, const void* data, size_t len) {
  if (len == 0) return;
  if (target == SendTarget::screen) {
    platform::console().write_out(data, len);
    return;
  }
  size_t written = 0;
  platform::serial_write(shared().com_handle.load(), static_cast<const uint8_t*>(data), len,
                         &written);
}

void write_one(SendTarget target, uint8_t byte) { write_target(target, &byte, 1); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each character goes out in a write of its own, as the escapes are decoded.
void send_escaped(const char* text, SendTarget target) {
  for (const char* p = text; *p;) {
    if (*p != '\\') {
      write_one(target, static_cast<uint8_t>(*p++));
      continue;
    }
    ++p;  // the backslash
    if (*p == 0) {
      // A backslash closing the text stands for a zero byte.
      write_one(target, 0);
      break;
    }
    if (is_digit(*p)) {
      int value = 0;
      for (int digits = 0; digits < 3 && is_digit(*p); ++digits) value = value * 10 + (*p++ - '0');
      write_one(target, static_cast<uint8_t>(value & 0xFF));
      continue;
    }
    if (*p == '~') {
      platform::sleep_ms(kTildePauseMs);
      ++p;
      continue;
    }
    write_one(target, static_cast<uint8_t>(*p++));  // "\\" included: one backslash
  }
}

}  // namespace

void send_text(const char* text, SendTarget target) {
  if (text == nullptr || text[0] == 0) return;
  // The text may live in a rule table that a key macro's command replaces
  // (dialing reads the entry's script): work on a copy.
  char copy[kSendCopyCapacity];
  script_text::copy_text(copy, sizeof copy, text);
  if (static_cast<unsigned char>(copy[0]) == kKeyMacroMark) {
    run_key_macro(copy);
    return;
  }
  if (strchr(copy, '\\') == nullptr) {
    write_target(target, copy, strlen(copy));
    return;
  }
  send_escaped(copy, target);
}

void send_script_text(const char* text) {
  send_text(text, shared().echo_to_screen.load() ? SendTarget::screen : SendTarget::port);
}

}  // namespace torvane
