// The video operations of the console: rows, cursor, cells, scrolling and
// the logical video buffer.
#include <gtest/gtest.h>

#include <vector>

#include "platform/console/console.h"
#include "tests/platform_console/console_test_util.h"

namespace {

using console_test::trimmed_row;
using platform::Cell;
using platform::Console;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { con.mute_stderr(true); }
  Console con;
};

TEST_F(ModelTest, StartsBlankWithTwentyFiveRows) {
  EXPECT_EQ(con.rows(), 25);
  EXPECT_EQ(con.buffer_length(), 4000);
  EXPECT_EQ(con.read_cell(0, 0), (Cell{' ', 7}));
  int row = -1, col = -1;
  con.get_cursor(&row, &col);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
  EXPECT_FALSE(con.attached());
}

TEST_F(ModelTest, RowCountsFifteenToHundredByDefault) {
  struct Case {
    int rows;
    int result;
  };
  const Case cases[] = {{14, 1}, {15, 0}, {43, 0}, {50, 0}, {100, 0}, {101, 1}, {0, 1}, {-3, 1}};
  for (const Case& c : cases) {
    con.reset();
    EXPECT_EQ(con.set_rows(c.rows), c.result) << c.rows;
    EXPECT_EQ(con.rows(), c.result == 0 ? c.rows : 25) << c.rows;
  }
}

TEST_F(ModelTest, RowPolicyDecides) {
  std::vector<int> asked;
  con.set_row_policy([&asked](int rows) {
    asked.push_back(rows);
    return rows == 25 || rows == 50;
  });
  EXPECT_NE(con.set_rows(43), 0);
  EXPECT_EQ(con.rows(), 25);
  EXPECT_EQ(con.set_rows(50), 0);
  EXPECT_EQ(con.rows(), 50);
  EXPECT_EQ(asked, (std::vector<int>{43, 50}));
  con.reset();
  EXPECT_EQ(con.set_rows(43), 0);  // reset brings the default back
}

TEST_F(ModelTest, ResizeKeepsCellsAndBlanksNewRows) {
  con.write_out("\x1b[25;1Hbottom\x1b[1;1Htop");
  ASSERT_EQ(con.set_rows(50), 0);
  EXPECT_EQ(trimmed_row(con, 0), "top");
  EXPECT_EQ(trimmed_row(con, 24), "bottom");
  EXPECT_EQ(trimmed_row(con, 49), "");
  con.write_out("\x1b[40;1Hgone");
  ASSERT_EQ(con.set_rows(25), 0);
  ASSERT_EQ(con.set_rows(50), 0);
  EXPECT_EQ(trimmed_row(con, 39), "");  // no leftovers of the taller screen
  con.write_out("\x1b[50;1H");
  ASSERT_EQ(con.set_rows(20), 0);
  int row = 0, col = 0;
  con.get_cursor(&row, &col);
  EXPECT_EQ(row, 19);
}

TEST_F(ModelTest, CursorOutsideTheScreenIsRefused) {
  EXPECT_EQ(con.set_cursor(3, 7), 0);
  const int bad[][2] = {{-1, 0}, {0, -1}, {25, 0}, {0, 80}, {100, 100}};
  for (const auto& p : bad) EXPECT_NE(con.set_cursor(p[0], p[1]), 0);
  int row = 0, col = 0;
  con.get_cursor(&row, &col);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(col, 7);
  con.write_out("W");
  EXPECT_EQ(con.read_cell(3, 7).ch, 'W');
}

TEST_F(ModelTest, CursorShapeIsKept) {
  EXPECT_EQ(con.cursor_shape().start_line, 6);
  con.set_cursor_shape(platform::CursorShape{0, 7, false});
  EXPECT_EQ(con.cursor_shape().start_line, 0);
  EXPECT_FALSE(con.cursor_shape().visible);
}

TEST_F(ModelTest, CellsReadOutsideTheScreenAreBlank) {
  con.write_cells(0, 0, Cell{'#', 0x1F}, 2000);
  EXPECT_EQ(con.read_cell(-1, 0), (Cell{' ', 7}));
  EXPECT_EQ(con.read_cell(25, 0), (Cell{' ', 7}));
  EXPECT_EQ(con.read_cell(0, 80), (Cell{' ', 7}));
}

TEST_F(ModelTest, WriteCellsRunsOnAndStopsAtTheEnd) {
  con.set_cursor(5, 5);
  con.write_cells(0, 78, Cell{'x', 0x4E}, 4);
  EXPECT_EQ(con.read_cell(0, 78), (Cell{'x', 0x4E}));
  EXPECT_EQ(con.read_cell(0, 79), (Cell{'x', 0x4E}));
  EXPECT_EQ(con.read_cell(1, 0), (Cell{'x', 0x4E}));
  EXPECT_EQ(con.read_cell(1, 1), (Cell{'x', 0x4E}));
  EXPECT_EQ(con.read_cell(1, 2), (Cell{' ', 7}));
  con.write_cells(24, 78, Cell{'y', 7}, 1000);
  EXPECT_EQ(con.row_text(24).substr(78), "yy");
  EXPECT_EQ(trimmed_row(con, 0), std::string(78, ' ') + "xx");  // nothing wrapped round
  con.write_cells(25, 0, Cell{'z', 7}, 5);
  con.write_cells(0, -1, Cell{'z', 7}, 5);
  EXPECT_EQ(con.read_cell(0, 0).ch, ' ');
  int row = 0, col = 0;
  con.get_cursor(&row, &col);
  EXPECT_EQ(row, 5);
  EXPECT_EQ(col, 5);
}

TEST_F(ModelTest, ScrollUpMovesARegion) {
  for (int r = 0; r < 25; ++r) con.write_cells(r, 0, Cell{static_cast<uint8_t>('a' + r), 7}, 1);
  con.scroll_up(2, 5, 1, Cell{'-', 0x70});
  EXPECT_EQ(con.read_cell(1, 0).ch, 'b');
  EXPECT_EQ(con.read_cell(2, 0).ch, 'd');
  EXPECT_EQ(con.read_cell(4, 0).ch, 'f');
  EXPECT_EQ(con.read_cell(5, 0), (Cell{'-', 0x70}));
  EXPECT_EQ(con.read_cell(6, 0).ch, 'g');
  con.scroll_up(0, 24, 100, Cell{' ', 0x17});  // more lines than rows: cleared
  for (int r = 0; r < 25; ++r) EXPECT_EQ(con.read_cell(r, 79), (Cell{' ', 0x17}));
  con.scroll_up(20, 99, -1, Cell{'c', 7});  // clamped to the screen
  EXPECT_EQ(con.read_cell(24, 0).ch, 'c');
  EXPECT_EQ(con.read_cell(19, 0).ch, ' ');
}

TEST_F(ModelTest, VideoBufferRoundTrip) {
  con.write_out("\x1b[1;33;44mHi\x1b[0m");
  std::vector<uint8_t> saved(16384, 0);
  con.read_buffer(saved.data(), con.buffer_length());
  EXPECT_EQ(saved[0], 'H');
  EXPECT_EQ(saved[1], 0x1E);
  EXPECT_EQ(saved[2], 'i');
  EXPECT_EQ(saved[4], ' ');
  EXPECT_EQ(saved[5], 7);
  // Saved on 25 rows, shown on 50: the 25 rows on top, the padding below.
  for (size_t i = 4000; i < saved.size(); i += 2) saved[i + 1] = 7;
  con.write_out("\x1b[2J");
  ASSERT_EQ(con.set_rows(50), 0);
  con.show_buffer(saved.data(), con.buffer_length());
  EXPECT_EQ(con.read_cell(0, 0), (Cell{'H', 0x1E}));
  EXPECT_EQ(con.read_cell(30, 0), (Cell{0, 7}));
  con.show_buffer(saved.data(), 100000);  // no further than the screen
  con.read_buffer(saved.data(), 3);
  EXPECT_EQ(saved[2], 'i');
}

TEST_F(ModelTest, ResetBlanksEverything) {
  con.write_out("\x1b[31;44mtext\x1b[=7l\x1b[5;5H");
  con.reset(30);
  EXPECT_EQ(con.rows(), 30);
  EXPECT_EQ(trimmed_row(con, 0), "");
  EXPECT_EQ(con.text_attribute(), 7);
  con.write_out(std::string(81, 'w'));
  EXPECT_EQ(trimmed_row(con, 1), "w");  // wrap is on again
}

TEST_F(ModelTest, ErrorsAreRememberedAndWrittenToStandardError) {
  con.write_err("first failure", 13);
  con.write_err("second\r\n", 8);
  EXPECT_EQ(con.recent_errors(), "first failure\nsecond\r\n");
  for (int i = 0; i < 100; ++i) con.write_err("x", 1);
  EXPECT_LE(con.recent_errors().size(), 64u);
  // Headless, error text never reaches the screen.
  EXPECT_EQ(trimmed_row(con, 0), "");
}

}  // namespace

namespace {

// A whole-screen scroll turns the model's ring of rows instead of moving the
// cells: everything that reads or writes rows sees them in screen order,
// after any number of turns.
TEST(ModelRingTest, RowsStayInScreenOrderAfterManyScrolls) {
  Console con;
  con.mute_stderr(true);
  for (int i = 0; i < 57; ++i) con.write_out("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(trimmed_row(con, 0), "line 33");
  EXPECT_EQ(trimmed_row(con, 23), "line 56");
  EXPECT_EQ(trimmed_row(con, 24), "");
  // The video buffer reads and writes rows in screen order.
  std::vector<uint8_t> buffer(static_cast<size_t>(con.buffer_length()));
  con.read_buffer(buffer.data(), con.buffer_length());
  EXPECT_EQ(buffer[0], 'l');
  EXPECT_EQ(buffer[23 * 160 + 12], '6');
  buffer[24 * 160] = 'Z';
  con.show_buffer(buffer.data(), con.buffer_length());
  EXPECT_EQ(trimmed_row(con, 24), "Z");
  // A fill that runs over the end of a row goes on at the next screen row.
  con.write_cells(3, 78, Cell{'#', 7}, 4);
  EXPECT_EQ(con.row_text(3).substr(78), "##");
  EXPECT_EQ(con.row_text(4).substr(0, 3), "##n");
  // A scroll of part of the screen, after the turns.
  con.scroll_up(1, 3, 1, Cell{' ', 7});
  EXPECT_EQ(trimmed_row(con, 1), "line 35");
  EXPECT_EQ(trimmed_row(con, 3), "");
  EXPECT_EQ(trimmed_row(con, 4).substr(0, 2), "##");
  // A new row count keeps the rows where they were.
  ASSERT_EQ(con.set_rows(30), 0);
  EXPECT_EQ(trimmed_row(con, 0), "line 33");
  EXPECT_EQ(trimmed_row(con, 24), "Z");
  EXPECT_EQ(trimmed_row(con, 29), "");
}

}  // namespace
