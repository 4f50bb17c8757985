// The whole way from the program to a person's eyes: a small program draws
// an ANSI/CP437 screen through the process console on its terminal inside
// a real tmux, writes down what its model holds, and the pane tmux shows
// must be the same, cell by cell, colours and cursor included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "tests/serial/temp_dir.h"
#include "tests/terminal/tmux_driver.h"

namespace {

struct Shown {
  uint32_t code_point = ' ';
  int attr = -1;  // -1: colours no PC attribute makes
};

// Reads `capture-pane -p -e -N`: UTF-8 text with SGR sequences, the colour
// state running on from line to line.
std::vector<std::vector<Shown>> parse_capture(const std::string& text) {
  using torvane_test::kAnsiToPc;
  std::vector<std::vector<Shown>> rows(1);
  int fg = -1, bg = -1;
  bool blink = false, other = false;
  torvane_test::walk_capture(
      text, [&] { rows.emplace_back(); },
      [&](const std::vector<int>& values) {
        for (int v : values) {
          if (v == 0) {
            fg = bg = -1;
            blink = other = false;
          } else if (v >= 30 && v <= 37) {
            fg = kAnsiToPc[v - 30];
          } else if (v >= 90 && v <= 97) {
            fg = kAnsiToPc[v - 90] | 8;
          } else if (v >= 40 && v <= 47) {
            bg = kAnsiToPc[v - 40];
          } else if (v == 39) {
            fg = -1;
          } else if (v == 49) {
            bg = -1;
          } else if (v == 5) {
            blink = true;
          } else if (v == 25) {
            blink = false;
          } else {
            other = true;
          }
        }
      },
      [&](const std::string& bytes) {
        unsigned char lead = static_cast<unsigned char>(bytes[0]);
        static constexpr uint32_t kLeadBits[5] = {0, 0xFFu, 0x1Fu, 0x0Fu, 0x07u};
        uint32_t cp = lead & kLeadBits[bytes.size()];
        for (size_t k = 1; k < bytes.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(bytes[k]) & 0x3Fu);
        Shown cell;
        cell.code_point = cp;
        if (fg >= 0 && bg >= 0 && !other) cell.attr = (blink ? 0x80 : 0) | bg << 4 | fg;
        rows.back().push_back(cell);
      });
  return rows;
}

struct Dump {
  std::vector<std::vector<platform::Cell>> rows;
  int cursor_row = -1, cursor_col = -1;
};

bool read_dump(const std::string& path, Dump* dump) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cursor ", 0) == 0) {
      sscanf(line.c_str(), "cursor %d %d", &dump->cursor_row, &dump->cursor_col);
      return true;
    }
    std::vector<platform::Cell> row;
    std::stringstream cells(line);
    std::string cell;
    while (cells >> cell) {
      unsigned value = static_cast<unsigned>(std::stoul(cell, nullptr, 16));
      row.push_back(platform::Cell{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)});
    }
    dump->rows.push_back(row);
  }
  return false;
}

// The first cell where the pane differs from the model, or "".
std::string difference(const Dump& dump, const std::vector<std::vector<Shown>>& pane) {
  for (size_t r = 0; r < dump.rows.size(); ++r)
    for (size_t c = 0; c < dump.rows[r].size(); ++c) {
      platform::Cell want = dump.rows[r][c];
      Shown got;
      if (r < pane.size() && c < pane[r].size()) got = pane[r][c];
      if (got.code_point != platform::cp437_to_unicode(want.ch) || got.attr != want.attr) {
        char buf[160];
        snprintf(buf, sizeof buf, "row %zu col %zu: model %02x/%02x, pane U+%04X/%d", r, c, want.ch, want.attr,
                 got.code_point, got.attr);
        return buf;
      }
    }
  return "";
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!torvane_test::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }

  torvane_test::TempDir dir_;
  torvane_test::Tmux tmux_;
};

TEST_F(TmuxTest, PaneShowsWhatTheModelHolds) {
  const std::string dump_path = dir_.path() + "/model";
  tmux_.start(CONSOLE_DEMO_PATH " " + dump_path);

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(20);
  Dump dump;
  while (!read_dump(dump_path, &dump)) {
    ASSERT_LT(clock::now(), deadline) << "the program wrote no model";
    dump = Dump{};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(dump.rows.size(), 25u);

  // tmux shows the program's output a moment after it was written.
  std::string diff = "nothing captured";
  std::string cursor;
  const std::string want_cursor = std::to_string(dump.cursor_col) + " " + std::to_string(dump.cursor_row);
  while (clock::now() < deadline) {
    diff = difference(dump, parse_capture(tmux_.capture("-e -N")));
    cursor = tmux_.query("#{cursor_x} #{cursor_y}");
    if (diff.empty() && cursor == want_cursor) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(diff, "");
  EXPECT_EQ(cursor, want_cursor);
  // The screen the program drew has every glyph and every colour pair.
  EXPECT_EQ(dump.rows[0][0].ch, 0xBA);     // the box's top row scrolled away
  EXPECT_EQ(dump.rows[3][2].ch, 0x00);     // glyph table
  EXPECT_EQ(dump.rows[8][2].attr, 0x00);   // colour table
}

}  // namespace
