// Common set-up of the console tests: a fresh headless console of 25 rows,
// fresh shared state, a fast clock, a scripted keyboard, and a record of the
// tones sounded.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"

namespace torvane::testing {

struct Tone {
  int hz;
  int ms;
  bool operator==(const Tone&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Tone& t) { return os << t.hz << "Hz/" << t.ms << "ms"; }

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::console().set_row_policy([](int rows) { return rows >= 15 && rows <= 100; });
    platform::console().reset(25);
    platform::console().mute_stderr(true);
    platform::set_clock(&clock_);
    platform::set_keyboard(&keys_);
    set_tone_observer([this](int hz, int ms) { tones_.push_back(Tone{hz, ms}); });
  }

  void TearDown() override {
    set_tone_observer({});
    platform::set_keyboard(nullptr);
    platform::set_clock(nullptr);
    platform::console().set_row_policy([](int rows) { return rows >= 15 && rows <= 100; });
    platform::console().reset(25);
  }

  // Cells of a row (1-based) as text.
  static std::string row(int r) { return platform::console().row_text(r - 1); }
  static std::pair<int, int> cursor() {
    int r = 0;
    int c = 0;
    platform::console().get_cursor(&r, &c);
    return {r + 1, c + 1};
  }
  // Writes text into cells from a 1-based position without going through
  // the ANSI writer.
  static void put_text(int r, int c, const std::string& text, uint8_t attr = 7) {
    for (size_t i = 0; i < text.size(); ++i)
      platform::console().write_cells(r - 1, c - 1 + static_cast<int>(i),
                                      platform::Cell{static_cast<uint8_t>(text[i]), attr}, 1);
  }

  platform::FastClock clock_{1000};
  platform::ScriptedKeyboard keys_;
  std::vector<Tone> tones_;
};

}  // namespace torvane::testing
