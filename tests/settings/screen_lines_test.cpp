// The screen-lines command: the answers, the row count the console settles
// on, the notice, and the terminal screen coming back on the new screen.
#include <cstring>
#include <functional>
#include <set>

#include "console/output.h"
#include "terminal/settings.h"
#include "tests/settings/fixture.h"

namespace torvane {
namespace {

// One answer and its outcome. The count in lines must match both the stored setting and the
// console's own rows, and notice is looked for anywhere in the output.
struct LinesCase {
  const char* answer;
  std::set<int> offered;  // empty: every count 15..100
  int lines;
  const char* notice;
};

// Rows added by a taller screen hold empty cells, which show as blanks.
bool blank_or_empty(int r) {
  for (char ch : platform::console().row_text(r))
    if (ch != ' ' && ch != 0) return false;
  return true;
}

class ScreenLinesTest : public SettingsTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(ScreenLinesTest, AnswerGivesRowsAndNotice) {
  const LinesCase& c = GetParam();
  if (!c.offered.empty()) {
    // The policy outlives this block, so the lambda owns a copy of the set instead of referring to
    // the local one.
    std::set<int> offered = c.offered;
    platform::console().set_row_policy([offered](int rows) { return offered.count(rows) > 0; });
  }
  // An empty answer is typed: an empty queue means no queued answer.
  if (c.answer[0] == 0)
    keys_.push_text("\r");
  else
    strcpy(shared().pending_input, c.answer);
  capture_stdout();
  set_lines();
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("Current Lines/ScreenPage = 25\r\nNew Lines/ScreenPage (15-100) => "), std::string::npos);
  EXPECT_NE(out.find(c.notice), std::string::npos) << out;
  // A rejected answer has to leave both numbers at the starting 25.
  EXPECT_EQ(shared().screen_lines, c.lines);
  EXPECT_EQ(platform::console().rows(), c.lines);
}

// With 25, 43 and 50 offered, 30 settles on 43, the nearest count above it, while 60 has none
// above and falls back to 50. 43x passes as 43, so text after the digits is ignored. 14 and 101
// lie just outside the limits.
INSTANTIATE_TEST_SUITE_P(
    , ScreenLinesTest,
    ::testing::Values(LinesCase{"50", {}, 50, "Screen lines set to 50"},
                      LinesCase{"15", {}, 15, "Screen lines set to 15"},
                      LinesCase{"100", {}, 100, "Screen lines set to 100"},
                      LinesCase{"43x", {}, 43, "Screen lines set to 43"},
                      LinesCase{"50", {25, 43, 50}, 50, "Screen lines set to 50"},
                      LinesCase{"30", {25, 43, 50}, 43, "Screen lines set to 43"},   // the next larger
                      LinesCase{"60", {25, 43, 50}, 50, "Screen lines set to 50"},   // then smaller
                      LinesCase{"60", {25}, 25, "Screen lines set to 25"},
                      LinesCase{"14", {}, 25, "Invalid Value"},
                      LinesCase{"101", {}, 25, "Invalid Value"},
                      LinesCase{"", {}, 25, "Invalid Value"},
                      LinesCase{"abc", {}, 25, "Invalid Value"},
                      LinesCase{"-50", {}, 25, "Invalid Value"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class ScreenLinesScreenTest : public SettingsTest {};

TEST_F(ScreenLinesScreenTest, TallerScreenGetsTheOldRowsAndBlanksBelow) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  strcpy(shared().pending_input, "50");
  set_lines();
  ASSERT_EQ(platform::console().rows(), 50);
  const Snapshot after = snapshot();
  ASSERT_EQ(after.cells.size(), 50u * 80u);
  // Cells lie row after row, so the first 25 x 80 = 2000 indexes mean the same place before and
  // after.
  for (size_t i = 0; i < before.cells.size(); ++i) ASSERT_EQ(after.cells[i], before.cells[i]) << i;
  for (int r = 25; r < 50; ++r) EXPECT_EQ(blank_or_empty(r), true) << r;
  EXPECT_EQ(after.row, before.row);
  EXPECT_EQ(after.column, before.column);
}

TEST_F(ScreenLinesScreenTest, NoticeIsOnTheBottomLineOfTheNewScreen) {
  strcpy(shared().pending_input, "40");
  platform::FastClock slow(1);  // the notice stays its whole 800 ms
  platform::set_clock(&slow);
  // The notice is on show while the command still runs, so the command gets its own thread and the
  // test watches row 39, the last of 40, before joining it.
  std::thread command([] { set_lines(); });
  EXPECT_TRUE(row_shows(39, "Screen lines set to 40"));
  command.join();
  EXPECT_TRUE(blank_or_empty(39));
}

TEST_F(ScreenLinesScreenTest, TypedAnswerOnThePromptLine) {
  // Here the answer is typed at the live prompt, not queued, so the test waits for row 1 before it
  // reads row 0 and pushes keys.
  std::thread command([] { set_lines(); });
  ASSERT_TRUE(row_shows(1, "New Lines/ScreenPage (15-100) => "));
  EXPECT_EQ(row(0), padded("Current Lines/ScreenPage = 25"));
  keys_.push_text("30\r");
  command.join();
  EXPECT_EQ(shared().screen_lines, 30);
}

}  // namespace
}  // namespace torvane
