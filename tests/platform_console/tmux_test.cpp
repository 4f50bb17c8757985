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

#include "platform/console.h"

namespace {

struct Shown {
  uint32_t code_point = ' ';
  int attr = -1;  // -1: colours no PC attribute makes
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Reads `capture-pane -p -e -N`: UTF-8 text with SGR sequences, the colour
// state running on from line to line.
std::vector<std::vector<Shown>> parse_capture(const std::string& text) {
  static constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::vector<std::vector<Shown>> rows(1);
  int fg = -1, bg = -1;
  bool blink = false, other = false;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    if (ch == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::stringstream params(text.substr(i + 2, end - i - 2));
        std::string item;
        std::vector<int> values;
        while (std::getline(params, item, ';')) values.push_back(item.empty() ? 0 : atoi(item.c_str()));
        if (values.empty()) values.push_back(0);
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
      }
      i = end + 1;
      continue;
    }
    uint32_t cp = ch;
    size_t len = 1;
    if (ch >= 0xF0) {
      cp = ch & 0x07u;
      len = 4;
    } else if (ch >= 0xE0) {
      cp = ch & 0x0Fu;
      len = 3;
    } else if (ch >= 0xC0) {
      cp = ch & 0x1Fu;
      len = 2;
    }
    for (size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    Shown cell;
    cell.code_point = cp;
    if (fg >= 0 && bg >= 0 && !other) cell.attr = (blink ? 0x80 : 0) | bg << 4 | fg;
    rows.back().push_back(cell);
  }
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
    char dir[] = "/tmp/torvane-console-tmux-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = "torvane-console-" + std::to_string(getpid());
  }
  void TearDown() override {
    run(tmux() + " kill-server 2>/dev/null");
    run("rm -rf '" + dir_ + "'");
  }
  std::string tmux() const { return "TERM=xterm tmux -L " + socket_ + " -f /dev/null"; }

  std::string dir_;
  std::string socket_;
};

TEST_F(TmuxTest, PaneShowsWhatTheModelHolds) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string dump_path = dir_ + "/model";
  run(tmux() + " new-session -d -x 80 -y 25 '" CONSOLE_DEMO_PATH " " + dump_path + "'");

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
  const std::string want_cursor = std::to_string(dump.cursor_col) + " " + std::to_string(dump.cursor_row) + "\n";
  while (clock::now() < deadline) {
    diff = difference(dump, parse_capture(run(tmux() + " capture-pane -p -e -N")));
    cursor = run(tmux() + " display -p '#{cursor_x} #{cursor_y}'");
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
