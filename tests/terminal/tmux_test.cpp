// The program in a real tmux, as a person sees it: the start-up screen,
// text from the line in colour, keys reaching the line, the hot-key notices
// and the exit dialogue, and the terminal given back afterwards.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"
#include "tests/terminal/tmux_driver.h"

namespace {

using torvane_test::glyph_at;
using torvane_test::Pane;
using torvane_test::TempDir;
using torvane_test::Tmux;

class TerminalInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(pty_.ok());
    torvane_test::write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\nINIT1: ATZ\r\nRESET:\r\n");
    // The program's exit code and the terminal's state after it are written
    // down by the shell that started it. Should the test itself be killed,
    // nothing started here outlives it by more than two minutes.
    tmux_.start("cd " + dir_.path() + " && TORVANE_LOCK_DIR=" + dir_.path() + " timeout --foreground 100 " TORVANE_BINARY +
                arguments() + "; echo $? > exit_code.txt; stty -a > stty.txt; sleep 20");
    ASSERT_TRUE(eventually([&] { return tmux_.text().find("Press your F1 key for help") != std::string::npos; },
                           10000))
        << tmux_.text();
    // The modem strings went out: the program is in its terminal loop.
    ASSERT_EQ(pty_.receive(12), "ATZ\rATS7=30\r");
  }
  virtual std::string arguments() const { return ""; }
  bool bottom_line_shows(const std::string& text) {
    return eventually([&] {
      auto lines = tmux_.lines();
      return lines.size() >= 25 && lines[24].find(text) != std::string::npos;
    });
  }
  bool bottom_line_blank() {
    return eventually([&] {
      auto lines = tmux_.lines();
      return lines.size() < 25 || lines[24].find_first_not_of(' ') == std::string::npos;
    });
  }
  TempDir dir_;
  PtyPair pty_;
  Tmux tmux_;
};

TEST_F(TerminalInTmux, StartUpScreen) {
  Pane pane = tmux_.cells();
  ASSERT_GE(pane.size(), 8u);
  for (size_t row = 0; row < 5; ++row) {
    EXPECT_EQ(glyph_at(pane, row, 31), "\u2502") << "row " << row + 1;
    EXPECT_EQ(pane[row][31].fg, 6) << "row " << row + 1;
  }
  // The separator: light horizontal lines with the upward T under the bar.
  for (size_t col = 0; col < 79; ++col)
    EXPECT_EQ(glyph_at(pane, 5, col), col == 31 ? "\u2534" : "\u2500") << "column " << col + 1;
  EXPECT_EQ(pane[5][0].fg, 6);
  // The logo in bright yellow, its right column in bright magenta.
  EXPECT_EQ(glyph_at(pane, 0, 1), "\u2550");
  EXPECT_EQ(pane[0][1].fg, 14);
  EXPECT_EQ(pane[0][33].fg, 13);
  // The name rows in bright cyan, the labels bright red, the numbers white.
  std::string row4, row5;
  for (size_t col = 0; col < pane[3].size(); ++col) row4 += pane[3][col].glyph;
  for (size_t col = 0; col < pane[4].size(); ++col) row5 += pane[4][col].glyph;
  EXPECT_EQ(row4.substr(0, 30), " Pelnor OS/2 UUCP Interface   ");
  EXPECT_EQ(row5.substr(0, 30), " & Terminal Program - v3.00D  ");
  EXPECT_EQ(pane[3][1].fg, 11);
  EXPECT_EQ(pane[4][1].fg, 11);
  size_t voice = row4.find("Voice:");
  ASSERT_NE(voice, std::string::npos);
  EXPECT_EQ(pane[3][voice].fg, 12);
  // The hint in bright green, and the text after it back in colour 7.
  auto lines = tmux_.lines();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[6], "Press your F1 key for help");
  EXPECT_EQ(pane[6][0].fg, 10);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Initializing Modem...");
  EXPECT_EQ(pane[8][0].fg, 7);
}

TEST_F(TerminalInTmux, TextFromTheLineInColourWithBoxCharacters) {
  pty_.send("\x1b[1;36m\xC9\xCD\xCD\xBB\x1b[0;32m OK\r\n");
  ASSERT_TRUE(eventually([&] { return tmux_.text().find("\u2554\u2550\u2550\u2557 OK") != std::string::npos; }))
      << tmux_.text();
  Pane pane = tmux_.cells();
  for (size_t row = 0; row < pane.size(); ++row) {
    if (glyph_at(pane, row, 0) != "\u2554") continue;
    EXPECT_EQ(pane[row][0].fg, 11);
    EXPECT_EQ(pane[row][5].fg, 2);
    return;
  }
  ADD_FAILURE() << "box not found";
}

TEST_F(TerminalInTmux, KeysAndCursorKeysReachTheLine) {
  tmux_.send_literal("hello");
  EXPECT_EQ(pty_.receive(5), "hello");
  tmux_.send_keys("Up");
  EXPECT_EQ(pty_.receive(3), "\x1b[A");
  tmux_.send_keys("Left Enter");
  EXPECT_EQ(pty_.receive(4), "\x1b[D\r");
  tmux_.send_keys("C-c");
  EXPECT_EQ(pty_.receive(1), "\x03");
}

TEST_F(TerminalInTmux, BellAndEchoNoticesVanish) {
  tmux_.send_keys("M-b");
  EXPECT_TRUE(bottom_line_shows("BELL is now ON"));
  EXPECT_TRUE(bottom_line_blank());
  tmux_.send_keys("M-e");
  EXPECT_TRUE(bottom_line_shows("Echo is now ON (half duplex)"));
  EXPECT_TRUE(bottom_line_blank());
}

TEST_F(TerminalInTmux, ExitAnsweredNoThenYes) {
  tmux_.send_keys("M-x");
  EXPECT_TRUE(bottom_line_shows("Exit Program? (Y/N) =>"));
  tmux_.send_keys("n");
  EXPECT_TRUE(bottom_line_blank());
  EXPECT_EQ(tmux_.query("#{alternate_on}"), "1");

  tmux_.send_keys("M-x");
  EXPECT_TRUE(bottom_line_shows("Exit Program? (Y/N) =>"));
  tmux_.send_keys("y");
  ASSERT_TRUE(eventually([&] { return !torvane_test::read_file("stty.txt").empty(); }, 10000));
  EXPECT_EQ(torvane_test::read_file("exit_code.txt"), "0\n");
  // The terminal is the user's again: cooked mode, main screen.
  std::string stty = torvane_test::read_file("stty.txt");
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
  EXPECT_EQ(tmux_.query("#{alternate_on}"), "0");
}

class TerminalInTmuxWithOptions : public TerminalInTmux {
 protected:
  std::string arguments() const override { return " -d-y -d"; }
};

TEST_F(TerminalInTmuxWithOptions, EachDebugLetterShowsItsNoticeAfterTheModemStrings) {
  ASSERT_TRUE(eventually([&] {
    std::string text = tmux_.text();
    size_t first = text.find(" DeBug ON");
    return first != std::string::npos && text.find(" DeBug ON", first + 1) != std::string::npos;
  })) << tmux_.text();
  Pane pane = tmux_.cells();
  auto lines = tmux_.lines();
  size_t modem = 0, debug = 0;
  for (size_t row = 0; row < lines.size(); ++row) {
    if (lines[row].rfind("Initializing Modem...", 0) == 0) modem = row;
    if (lines[row] == " DeBug ON" && debug == 0) debug = row;
  }
  EXPECT_GT(debug, modem);
  EXPECT_EQ(pane[debug][1].fg, 12);
}

}  // namespace
