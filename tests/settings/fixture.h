// A headless console of 25 rows, scripted keys and a fast clock for the
// help, priority, shell and screen-lines commands.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "tests/platform_serial/pty_pair.h"

namespace torvane {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::console().reset(25);
    platform::console().mute_stderr(true);
    platform::set_keyboard(&keys_);
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    platform::set_keyboard(nullptr);
    platform::set_clock(nullptr);
  }
  static std::string row(int r) { return platform::console().row_text(r); }
  static uint8_t attr(int r, int c) { return platform::console().read_cell(r, c).attr; }
  static std::string padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }
  // Fills the screen with a recognisable terminal screen.
  static void draw_terminal_screen() {
    platform::Console& con = platform::console();
    for (int r = 0; r < con.rows(); ++r) {
      con.set_cursor(r, 0);
      con.write_out("\x1b[1;33mline " + std::to_string(r) + "\x1b[0m");
    }
    con.set_cursor(6, 9);
  }
  struct Snapshot {
    std::vector<platform::Cell> cells;
    int row = 0, column = 0;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot snapshot() {
    platform::Console& con = platform::console();
    Snapshot s;
    for (int r = 0; r < con.rows(); ++r)
      for (int c = 0; c < 80; ++c) s.cells.push_back(con.read_cell(r, c));
    con.get_cursor(&s.row, &s.column);
    return s;
  }
  // Waits until a row of the screen starts with text.
  static bool row_shows(int r, const std::string& text) {
    return eventually([&] { return row(r).compare(0, text.size(), text) == 0; });
  }

  platform::ScriptedKeyboard keys_;
  platform::FastClock clock_{100};
};

}  // namespace torvane
