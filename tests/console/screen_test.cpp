/*
 * Checks the screen functions against the emulated console: choosing a row count, saving and
 * restoring the picture, moving the cursor, drawing in the text attribute and showing a timed
 * notice. The functions under test count rows and columns from 1, while the platform console
 * counts from 0, so direct console access here is shifted by one. The text colours outlive a call,
 * so tests that change them set 7 on 0 again at the end. Changing the row count between a save and
 * a restore is what the less obvious restore rules depend on.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/output.h"
#include "console/screen.h"
#include "console_fixture.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"

namespace torvane {
namespace {

using testing::ConsoleTest;
using testing::Tone;

// Both ends are included and the direction follows from their order: 29 to 25 gives 29, 28, 27,
// 26, 25, and equal ends give one number.
std::vector<int> count_range(int from, int to) {
  std::vector<int> out;
  for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1) out.push_back(n);
  return out;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The set offered holds the counts the console will accept, tried is the exact sequence of
// requests that must reach it, and lines is the count recorded at the end.
struct RowsCase {
  const char* name;
  int request;
  std::set<int> offered;
  std::vector<int> tried;
  int lines;
};

// A console that offers chosen row counts; every request is recorded.
TEST_F(ConsoleTest, SetScreenLinesSearchOrder) {
  // The search takes the request itself, then goes up to 100, then from just below the request
  // down to 15, and asks for 25 as a last resort. It stops at the first accepted count: a request
  // for 30 with only 25 offered tries 30, 31 to 100, then 29 to 25. When nothing is accepted, 25
  // is asked twice, once on the way down and once at the end.
  const RowsCase cases[] = {
      {"below 15 sets 25 without trying", 10, {15, 25, 43}, {25}, 25},
      {"14 sets 25", 14, {14, 25}, {25}, 25},
      {"15 is tried", 15, {15, 25}, {15}, 15},
      {"offered at once", 43, {25, 43, 50}, {43}, 43},
      {"upwards first", 43, {25, 50}, count_range(43, 50), 50},
      {"then downwards", 30, {25}, join({{30}, count_range(31, 100), count_range(29, 25)}), 25},
      // The console refuses counts above 100 itself, before its policy sees them.
      {"above 100: 99 down, 100 not tried", 150, {20}, count_range(99, 20), 20},
      {"100 then downwards", 100, {60}, count_range(100, 60), 60},
      {"nothing offered: 25 asked last", 150, {}, join({count_range(99, 15), {25}}), 25},
      {"nothing offered from 50", 50, {}, join({{50}, count_range(51, 100), count_range(49, 15), {25}}), 25},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console().reset(25);
    std::vector<int> tried;
    // The policy both logs the request and answers it, so the log shows the order of the search as
    // well as its outcome.
    platform::console().set_row_policy([&](int rows) {
      tried.push_back(rows);
      return c.offered.count(rows) != 0;
    });
    // Zero is a value no case expects, so a match proves that the call stored the count.
    shared().screen_lines = 0;
    set_screen_lines(c.request);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(shared().screen_lines, c.lines);
    if (!c.offered.empty()) {
      EXPECT_EQ(platform::console().rows(), c.lines);
    }
  }
}

// A mode of 40 rows, set before the refusing policy goes in, keeps the two values apart: the
// recorded count falls back to 25 while the console itself stays at 40.
TEST_F(ConsoleTest, RefusedEverywhereKeepsTheModeAndRecords25) {
  platform::console().set_rows(40);
  platform::console().set_row_policy([](int) { return false; });
  set_screen_lines(60);
  EXPECT_EQ(shared().screen_lines, 25);
  EXPECT_EQ(platform::console().rows(), 40);
}

// Letters repeat every 26 rows, but attributes run through 1 to 127, and 80 columns a row never
// bring that cycle back to the same place within 100 rows. A picture restored at the wrong row
// therefore cannot pass. For example, 26 rows further down the letters agree while the attributes
// are 2080 modulo 127 = 48 steps on.
void fill_pattern(int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 80; ++c)
      platform::console().write_cells(
          r, c, platform::Cell{static_cast<uint8_t>('A' + (r + c) % 26), static_cast<uint8_t>(1 + (r * 80 + c) % 127)},
          1);
}

// Recomputes the pattern from the position, so it also serves for the top part of a taller filled
// screen. ASSERT_EQ leaves only this helper at the first wrong cell, which avoids thousands of
// failure messages.
void expect_pattern(int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 80; ++c) {
      const platform::Cell want{static_cast<uint8_t>('A' + (r + c) % 26), static_cast<uint8_t>(1 + (r * 80 + c) % 127)};
      ASSERT_EQ(platform::console().read_cell(r, c), want) << "row " << r + 1 << " column " << c + 1;
    }
}

TEST_F(ConsoleTest, SaveClearRestoreBringsBackCellsAndCursor) {
  fill_pattern(25);
  set_cursor(10, 20);
  // Saving must come before clearing, since the clear wipes the cells and also sends the cursor to
  // row 1, column 1.
  save_screen_and_clear();
  for (int r = 1; r <= 25; ++r) ASSERT_EQ(row(r), std::string(80, ' ')) << "row " << r;
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
  // A menu and some received text over it.
  show_message("Menu line\r\nmore\r\n");
  put_text(20, 1, "received over the menu");
  restore_screen();
  expect_pattern(25);
  EXPECT_EQ(cursor(), std::make_pair(10, 20));
}

TEST_F(ConsoleTest, RestoreAfterGrowingShowsSavedRowsAndBlankCellsBelow) {
  fill_pattern(25);
  set_cursor(25, 80);
  save_screen();
  set_screen_lines(50);
  ASSERT_EQ(platform::console().rows(), 50);
  // Two bytes a cell: 50 rows of 80 columns make 8000, twice what the saved 25 rows need.
  ASSERT_EQ(platform::console().buffer_length(), 8000);
  restore_screen();
  expect_pattern(25);
  for (int r = 25; r < 50; ++r)
    for (int c = 0; c < 80; ++c) {
      const platform::Cell cell = platform::console().read_cell(r, c);
      // Either a zero or a space counts as blank, but the attribute has to be 7 in both cases.
      ASSERT_TRUE(cell.ch == 0 || cell.ch == ' ') << "row " << r + 1 << " column " << c + 1;
      ASSERT_EQ(cell.attr, 7) << "row " << r + 1 << " column " << c + 1;
    }
  EXPECT_EQ(cursor(), std::make_pair(25, 80));
}

TEST_F(ConsoleTest, RestoreAfterShrinkingShowsTheTopRows) {
  set_screen_lines(50);
  fill_pattern(50);
  // Row 12 still exists on a 25-row screen, so nothing has to be moved up and the top rows are
  // kept.
  set_cursor(12, 3);
  save_screen();
  set_screen_lines(25);
  restore_screen();
  expect_pattern(25);
  EXPECT_EQ(cursor(), std::make_pair(12, 3));
}

// The cursor below the shorter screen's end: the rows above it go, so that
// the cursor's row is the bottom row and keeps its text.
TEST_F(ConsoleTest, RestoreAfterShrinkingBelowTheCursorKeepsTheCursorsRowAtTheBottom) {
  set_screen_lines(50);
  fill_pattern(50);
  set_cursor(40, 7);
  save_screen_and_clear();
  set_screen_lines(25);
  restore_screen();
  EXPECT_EQ(cursor(), std::make_pair(25, 7));
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      // The cursor was on row 40 and the screen now has 25, so 40 - 25 = 15 rows are dropped from
      // the top. Screen row 0 shows saved row 15, and the bottom row 24 shows saved row 39, which
      // is row 40 counted from 1.
      const int was = r + 15;
      const platform::Cell want{static_cast<uint8_t>('A' + (was + c) % 26),
                                static_cast<uint8_t>(1 + (was * 80 + c) % 127)};
      ASSERT_EQ(platform::console().read_cell(r, c), want) << "row " << r + 1 << " column " << c + 1;
    }
}

// At 100 rows, the highest count the search accepts, the image is 100 x 80 x 2 = 16000 bytes. The
// save storage must hold all of it, and a cursor on the very last row must come back too.
TEST_F(ConsoleTest, SaveAtTheLargestScreenFitsTheImage) {
  set_screen_lines(100);
  ASSERT_EQ(platform::console().buffer_length(), 16000);
  fill_pattern(100);
  set_cursor(100, 1);
  save_screen_and_clear();
  restore_screen();
  expect_pattern(100);
  EXPECT_EQ(cursor(), std::make_pair(100, 1));
}

TEST_F(ConsoleTest, CursorIsOneBased) {
  set_cursor(1, 1);
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
  int r = 0;
  int c = 0;
  // The console's own cursor counts from 0, whereas the unqualified get_cursor below counts from
  // 1.
  platform::console().get_cursor(&r, &c);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c, 0);
  set_cursor(25, 80);
  get_cursor(&r, &c);
  EXPECT_EQ(r, 25);
  EXPECT_EQ(c, 80);
  // Requests outside the screen leave the cursor where it was.
  set_cursor(26, 1);
  set_cursor(0, 5);
  set_cursor(3, 81);
  get_cursor(&r, &c);
  EXPECT_EQ(r, 25);
  EXPECT_EQ(c, 80);
}

TEST_F(ConsoleTest, CellsAreReadAndWrittenAtOneBasedPositions) {
  set_cursor(4, 9);
  write_cell('Q', 0x1E);
  EXPECT_EQ(cursor(), std::make_pair(4, 9));  // the cursor stays
  EXPECT_EQ(read_cell_char(4, 9), 'Q');
  EXPECT_EQ(read_cell_attr(4, 9), 0x1E);
  EXPECT_EQ(platform::console().read_cell(3, 8).ch, 'Q');
  // Outside the screen: a space in attribute 7.
  put_text(1, 1, "x", 0x4F);
  EXPECT_EQ(read_cell_char(0, 1), ' ');
  EXPECT_EQ(read_cell_attr(0, 1), 7);
  EXPECT_EQ(read_cell_char(26, 1), ' ');
  EXPECT_EQ(read_cell_char(1, 81), ' ');
  EXPECT_EQ(read_cell_attr(1, 81), 7);
}

struct TextColourCase {
  int fg;
  int bg;
  uint8_t attr;
};

TEST(TextColours, Attribute) {
  // The value is background x 16, plus the low four bits of the foreground, plus 0x80 if the
  // foreground is 16 or more. For 20 on 2: 0x20 + 0x04 + 0x80 = 0xA4.
  const TextColourCase cases[] = {
      {7, 0, 0x07}, {15, 0, 0x0F}, {7, 1, 0x17}, {12, 4, 0x4C},
      {16, 0, 0x80}, {20, 2, 0xA4}, {31, 7, 0xFF}, {0, 7, 0x70},
  };
  for (const TextColourCase& c : cases) {
    set_text_colours(c.fg, c.bg, 0);
    EXPECT_EQ(text_attribute(), c.attr) << c.fg << " on " << c.bg;
  }
  set_text_colours(7, 0, 0);
}

TEST_F(ConsoleTest, PutAttrCharAtTheBottomRightScrolls) {
  put_text(1, 1, "top line");
  put_text(2, 1, "second line");
  set_text_colours(14, 1, 0);
  set_cursor(25, 80);
  // The character is drawn first and the wrap then scrolls the screen, so Z ends up one row
  // higher, at the end of row 24, and the first line is lost.
  put_attr_char('Z');
  EXPECT_EQ(row(1).substr(0, 11), "second line");
  EXPECT_EQ(read_cell_char(24, 80), 'Z');
  EXPECT_EQ(read_cell_attr(24, 80), 0x1E);
  EXPECT_EQ(row(25), std::string(80, ' '));
  EXPECT_EQ(read_cell_attr(25, 1), 0x1E);  // the new line in the text attribute
  EXPECT_EQ(cursor(), std::make_pair(25, 1));
  set_text_colours(7, 0, 0);
}

// Here draws tells whether the starting cell receives the character, and scrolls whether the whole
// picture moves up one row.
struct PutCase {
  const char* name;
  int row, column;
  uint8_t ch;
  int want_row, want_column;
  bool draws;
  bool scrolls;
};

TEST_F(ConsoleTest, PutAttrCharMoves) {
  const PutCase cases[] = {
      {"ordinary", 5, 10, 'a', 5, 11, true, false},
      {"last column wraps", 5, 80, 'a', 6, 1, true, false},
      {"CR", 5, 10, 13, 5, 1, false, false},
      {"LF", 5, 10, 10, 6, 10, false, false},
      {"LF on the last row scrolls", 25, 10, 10, 25, 10, false, true},
      {"BEL draws nothing", 5, 10, 7, 5, 10, false, false},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console().reset(25);
    tones_.clear();
    // Row 1 is the first to go in a scroll, so the marker's presence or absence tells whether one
    // happened.
    put_text(1, 1, "marker");
    set_text_colours(10, 0, 0);
    set_cursor(c.row, c.column);
    put_attr_char(c.ch);
    EXPECT_EQ(cursor(), std::make_pair(c.want_row, c.want_column));
    // After a scroll the starting cell is found one row higher: for a line feed on row 25, the
    // cell to inspect is on row 24.
    const int drawn_row = c.scrolls ? c.row - 1 : c.row;
    EXPECT_EQ(read_cell_char(drawn_row, c.column), c.draws ? c.ch : ' ');
    if (c.draws) {
      EXPECT_EQ(read_cell_attr(drawn_row, c.column), 0x0A);
    }
    EXPECT_EQ(row(1).substr(0, 6), c.scrolls ? std::string(6, ' ') : "marker");
    const std::vector<Tone> bel = {{440, 333}};
    EXPECT_EQ(tones_, c.ch == 7 ? bel : std::vector<Tone>{});
  }
  set_text_colours(7, 0, 0);
}

TEST_F(ConsoleTest, PrintAttrBetweenLineBreaks) {
  set_text_colours(11, 0, 0);
  set_cursor(5, 10);
  // From row 5, column 10, the leading CR and LF lead to row 6, column 1, and the trailing pair to
  // row 7, column 1. Row 5 stays blank because neither control character draws anything.
  print_attr("\r\n%s %d\r\n", "Busy", 3);
  EXPECT_EQ(row(6).substr(0, 7), "Busy 3 ");
  EXPECT_EQ(read_cell_attr(6, 1), 0x0B);
  EXPECT_EQ(row(5), std::string(80, ' '));
  EXPECT_EQ(cursor(), std::make_pair(7, 1));
  set_text_colours(7, 0, 0);
}

TEST_F(ConsoleTest, PrintAttrKeepsAtMost150Characters) {
  const std::string text(200, 'p');
  set_cursor(1, 1);
  print_attr("%s", text.c_str());
  // The 150 characters kept are 80 on row 1 and 70 on row 2.
  EXPECT_EQ(row(2), std::string(70, 'p') + std::string(10, ' '));
  EXPECT_EQ(cursor(), std::make_pair(2, 71));
}

// Unlike beep, this one ignores the bell flag, so both calls must be recorded.
TEST_F(ConsoleTest, ErrorBeepSoundsWhateverTheBell) {
  shared().bell_enabled = 0;
  error_beep();
  shared().bell_enabled = 1;
  error_beep();
  const std::vector<Tone> expected = {{440, 333}, {440, 333}};
  EXPECT_EQ(tones_, expected);
}

// Looks at the screen while the notice waits.
class SnapshotClock : public platform::FastClock {
 public:
  SnapshotClock() : FastClock(1000) {}
  void sleep_ms(int ms) override {
    sleeps.push_back(ms);
    // The bottom row is copied before the base class sleeps, while the notice is still up; once
    // show_notice returns it has been wiped.
    bottom_rows.push_back(platform::console().row_text(platform::console().rows() - 1));
    FastClock::sleep_ms(ms);
  }
  std::vector<int> sleeps;
  std::vector<std::string> bottom_rows;
};

TEST_F(ConsoleTest, NoticeShowsOnTheBottomLineAndLeavesItBlank) {
  // Two heights show that the notice follows the current bottom line and is not tied to row 25.
  for (int lines : {25, 43}) {
    SCOPED_TRACE(lines);
    set_screen_lines(lines);
    ASSERT_EQ(shared().screen_lines, lines);
    SnapshotClock snapshot;
    platform::set_clock(&snapshot);
    // This text is longer than the notice, so leftovers would show if only the notice's own 13
    // columns were overwritten.
    put_text(lines, 1, "old bottom text that the notice covers");
    put_text(lines - 1, 1, "the row above");
    set_cursor(5, 7);
    show_notice("Local Echo ON");
    // The fixture's clock goes back in before the snapshot clock is destroyed at the end of the
    // pass; otherwise the platform would keep a pointer to a dead object.
    platform::set_clock(&clock_);
    // Being an ASSERT, this also guarantees that the first entry of bottom_rows exists before it
    // is read.
    ASSERT_EQ(snapshot.sleeps, std::vector<int>{800});
    EXPECT_EQ(snapshot.bottom_rows[0], "Local Echo ON" + std::string(67, ' '));
    EXPECT_EQ(row(lines), std::string(80, ' '));
    EXPECT_EQ(row(lines - 1).substr(0, 13), "the row above");
    EXPECT_EQ(cursor(), std::make_pair(5, 7));
  }
}

}  // namespace
}  // namespace torvane
