// Common set-up of the review and ASCII transfer tests: the headless
// console of the console tests, an in-memory port, and a temporary working
// directory for the files the commands write.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"
#include "terminal/display_thread.h"
#include "tests/console/console_fixture.h"
#include "tests/serial/temp_dir.h"

namespace torvane::testing {

// Bytes as the display thread stores them in the scroll-back ring.
inline void store_received(const std::string& bytes) {
  SharedState& s = shared();
  for (char c : bytes) {
    uint16_t pos = s.scrollback_pos;
    s.scrollback[pos] = static_cast<uint8_t>(c);
    s.scrollback_pos = static_cast<uint16_t>((pos + 1) % kScrollbackSize);
  }
}

class ReviewAsciiTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    reset_display_match_state();
    port_ = std::make_shared<platform::SerialDouble>();
    shared().com_handle = platform::serial_register(port_);
    capture_stdout();
  }
  void TearDown() override {
    captured_stdout();
    if (shared().capture_handle >= 0) ::close(shared().capture_handle);
    shared().capture_active = 0;
    shared().capture_handle = -1;
    platform::serial_close(shared().com_handle);
    ConsoleTest::TearDown();
  }

  static void receive(const std::string& bytes) { store_received(bytes); }

  // Answers for the prompts, as a key macro leaves them.
  static void answer(const char* text) {
    snprintf(shared().pending_input, sizeof shared().pending_input, "%s", text);
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  torvane_test::TempDir dir_;
  std::shared_ptr<platform::SerialDouble> port_;
};

}  // namespace torvane::testing
