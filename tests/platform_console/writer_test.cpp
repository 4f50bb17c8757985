// The ANSI.SYS writer on a headless console.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "tests/platform_console/console_test_util.h"

namespace {

using console_test::picture;
using console_test::trimmed_row;
using platform::Cell;
using platform::Console;

struct Cursor {
  // Zero-based, unlike the one-based parameters of the escape sequences: ESC[10;20H is row 9, col
  // 19 here.
  int row, col;
};

Cursor cursor_of(const Console& c) {
  Cursor at{};
  c.get_cursor(&at.row, &at.col);
  return at;
}

// gtest builds a new fixture, and so a new console, for each test. Tests that loop over cases
// share one console and must call con.reset() before each case.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { con.mute_stderr(true); }
  // A char pointer passed here becomes a std::string that ends at the first NUL, so input with
  // NULs in it has to come as a string built with its length.
  void write(const std::string& s) { con.write_out(s); }
  Console con;
};

TEST_F(WriterTest, ClearScreenClearsAndHomes) {
  // Leaves text on two rows and the cursor away from the corner, so that both the clearing and the
  // homing have something to change.
  write("some text\r\nmore\x1b[10;20H");
  write("\x1b[2J");
  for (int r = 0; r < 25; ++r) EXPECT_EQ(trimmed_row(con, r), "") << r;
  EXPECT_EQ(cursor_of(con).row, 0);
  EXPECT_EQ(cursor_of(con).col, 0);
  write("X");
  EXPECT_EQ(trimmed_row(con, 0), "X");
}

// A cleared cell is a space in the current attribute, not in the default one. 37;44 is white (7)
// on blue (PC colour 1), which gives 0x17; the far corner is checked to show that the fill reaches
// the end of the screen.
TEST_F(WriterTest, ClearScreenUsesTheCurrentColour) {
  write("\x1b[0;37;44m\x1b[2J");
  EXPECT_EQ(con.read_cell(24, 79), (Cell{' ', 0x17}));
}

// The wrap isn't held back until the next character: after 80 characters the cursor is already at
// row 1, col 0.
TEST_F(WriterTest, WrapsAsSoonAsTheLastColumnIsWritten) {
  write(std::string(80, 'x'));
  EXPECT_EQ(con.row_text(0), std::string(80, 'x'));
  EXPECT_EQ(cursor_of(con).row, 1);
  EXPECT_EQ(cursor_of(con).col, 0);
  write("y");
  EXPECT_EQ(trimmed_row(con, 1), "y");
}

TEST_F(WriterTest, WithoutWrapTheLastColumnTakesEveryCharacter) {
  // The 79 letters fill cols 0 to 78; then b, c and Z each land on col 79 in turn, and the last
  // one stays.
  write("\x1b[=7l" + std::string(79, 'a') + "bcZ");
  EXPECT_EQ(con.row_text(0), std::string(79, 'a') + "Z");
  EXPECT_EQ(cursor_of(con).row, 0);
  EXPECT_EQ(cursor_of(con).col, 79);
  EXPECT_EQ(trimmed_row(con, 1), "");
  write("\x1b[=7h\rq");
  EXPECT_EQ(con.row_text(0)[0], 'q');
  // The ? form switches wrapping off just as the = form does. From col 78, x stays there, y goes
  // to col 79 and z overwrites it, which leaves "xz".
  write("\x1b[?7l\x1b[1;79Hxyz");
  EXPECT_EQ(con.row_text(0).substr(78), "xz");
}

TEST_F(WriterTest, WritingTheBottomRightCellScrolls) {
  // The 80th character wraps from the bottom row, which has no row below it, so the screen moves
  // up by one: the full row ends at row 23 and the cursor at the start of an empty row 24.
  write("top line\x1b[25;1H" + std::string(79, 'b') + "!");
  EXPECT_EQ(trimmed_row(con, 0), "");  // scrolled away
  EXPECT_EQ(con.row_text(23), std::string(79, 'b') + "!");
  EXPECT_EQ(trimmed_row(con, 24), "");
  EXPECT_EQ(cursor_of(con).row, 24);
  EXPECT_EQ(cursor_of(con).col, 0);
}

TEST_F(WriterTest, LineFeedOnTheBottomRowScrollsAndKeepsTheColumn) {
  // LF implies no CR: "last" starts at col 4, the cursor after it is at col 8, and it stays there
  // while the text moves up to row 23.
  write("first\x1b[25;5Hlast\n");
  EXPECT_EQ(trimmed_row(con, 23), "    last");
  EXPECT_EQ(cursor_of(con).row, 24);
  EXPECT_EQ(cursor_of(con).col, 8);
}

TEST_F(WriterTest, ControlCodes) {
  struct Case {
    const char* input;
    const char* row0;
    int col;
  };
  const Case cases[] = {
      {"abc\rX", "Xbc", 1},
      {"abc\b\bY", "aYc", 2},
      {"\b\bZ", "Z", 1},          // BS stops at the left edge
      {"a\tb", "a       b", 9},  // tab stops every 8 columns
      {"ab\acd", "abcd", 4},  // BEL is no cell
  };
  for (const Case& c : cases) {
    con.reset();
    write(c.input);
    EXPECT_EQ(trimmed_row(con, 0), c.row0) << c.input;
    EXPECT_EQ(cursor_of(con).col, c.col) << c.input;
  }
  // A tab never leaves the screen: from the last stop it goes to the last
  // column.
  con.reset();
  // Col 74 is past the last tab stop, 72; the next would be 80, off the screen. The tab therefore
  // ends at col 79 and the c is written there.
  write("\x1b[1;75H\tc");
  EXPECT_EQ(con.row_text(0), std::string(79, ' ') + "c");
}

TEST_F(WriterTest, ControlCodesWithoutMeaningAreGlyphs) {
  std::string all;
  // Starts at 1 because NUL is padding, and leaves out BEL, BS, tab, LF, CR and ESC, which act.
  // 0x18 and 0x1A are glyphs here, though inside a sequence they cancel it.
  for (int b = 1; b < 0x20; ++b)
    if (b != 7 && b != 8 && b != 9 && b != 10 && b != 13 && b != 27) all.push_back(static_cast<char>(b));
  all += "\x7f\x80\xff";
  write(all);
  EXPECT_EQ(con.row_text(0).substr(0, all.size()), all);
}

// Inputs count from one, expected positions from zero. A missing or zero parameter counts as 1, so
// ESC[0A from row 9 goes to row 8. The longest number doesn't fit in 64 bits and must still stop
// at the edge instead of wrapping round to a small or negative move.
TEST_F(WriterTest, CursorMovesStopAtTheEdges) {
  struct Case {
    const char* input;
    int row, col;
  };
  const Case cases[] = {
      {"\x1b[5;10H", 4, 9},   {"\x1b[5;10f", 4, 9},      {"\x1b[H", 0, 0},
      {"\x1b[;7H", 0, 6},     {"\x1b[3H", 2, 0},         {"\x1b[0;0H", 0, 0},
      {"\x1b[10;10H\x1b[3A", 6, 9}, {"\x1b[10;10H\x1b[A", 8, 9}, {"\x1b[10;10H\x1b[0A", 8, 9},
      {"\x1b[10;10H\x1b[3B", 12, 9}, {"\x1b[10;10H\x1b[3C", 9, 12}, {"\x1b[10;10H\x1b[3D", 9, 6},
      {"\x1b[99A", 0, 0},     {"\x1b[99B", 24, 0},       {"\x1b[99C", 0, 79},
      {"\x1b[5;5H\x1b[99D", 4, 0}, {"\x1b[200;200H", 24, 79}, {"\x1b[99999999A", 0, 0},
      {"\x1b[99999999;99999999H", 24, 79}, {"\x1b[99999999999999999999999999B", 24, 0},
      {"\x1b[5;5H\x1b[s\x1b[20;30H\x1b[u", 4, 4}, {"\x1b[5;5H\x1b" "7\x1b[H\x1b" "8", 4, 4},
  };
  for (const Case& c : cases) {
    con.reset();
    write(c.input);
    Cursor at = cursor_of(con);
    // The + 1 skips the leading ESC, so that a terminal showing the failure message prints the
    // start of the sequence rather than acting on it.
    EXPECT_EQ(at.row, c.row) << c.input + 1;
    EXPECT_EQ(at.col, c.col) << c.input + 1;
  }
}

TEST_F(WriterTest, SaveAndRestoreKeepTheText) {
  // The position saved after "one" is row 2, col 5, so "three" continues there after the detour to
  // row 9.
  write("\x1b[3;3Hone\x1b[s\x1b[10;1Htwo\x1b[uthree");
  EXPECT_EQ(trimmed_row(con, 2), "  onethree");
  EXPECT_EQ(trimmed_row(con, 9), "two");
}

// The cursor is on col 2, the c. Mode 0, also the default, erases from the cursor to the end; mode
// 1 erases from the start through the cursor's own cell, so c goes too; mode 2 erases the whole
// row. None of them moves the cursor.
TEST_F(WriterTest, EraseInLine) {
  struct Case {
    const char* input;
    const char* row0;
  };
  const Case cases[] = {
      {"abcdef\x1b[1;3H\x1b[K", "ab"},
      {"abcdef\x1b[1;3H\x1b[0K", "ab"},
      {"abcdef\x1b[1;3H\x1b[1K", "   def"},
      {"abcdef\x1b[1;3H\x1b[2K", ""},
  };
  for (const Case& c : cases) {
    con.reset();
    write(c.input);
    EXPECT_EQ(trimmed_row(con, 0), c.row0) << c.input;
    EXPECT_EQ(cursor_of(con).col, 2) << c.input;
  }
}

// The low nibble is the foreground with bold as 0x08, the high nibble the background with blink as
// 0x80. Red and blue swap bits between the two numberings: 31 is PC colour 4, 34 is 1. So
// 1;5;31;46 gives 4+8 = C and 3+8 = B, 0xBC. Reverse swaps the colours but leaves bold in place
// (0x78), and hidden text takes the background colour (0x11). The numbers after 38 and 48 belong
// to them: the 5 in 38;5;5 must not switch blink on.
TEST_F(WriterTest, GraphicRenditionMakesThePcAttribute) {
  struct Case {
    const char* sgr;
    uint8_t attr;
  };
  const Case cases[] = {
      {"\x1b[0m", 0x07},          {"\x1b[m", 0x07},          {"\x1b[0m\x1b[37;40m", 0x07},
      {"\x1b[1m", 0x0F},          {"\x1b[0m\x1b[1m\x1b[33;40m", 0x0E},
      {"\x1b[31m", 0x04},         {"\x1b[34m", 0x01},        {"\x1b[32m", 0x02},
      {"\x1b[36m", 0x03},         {"\x1b[35m", 0x05},        {"\x1b[33m", 0x06},
      {"\x1b[30;47m", 0x70},      {"\x1b[37;44m", 0x17},     {"\x1b[41m", 0x47},
      {"\x1b[5m", 0x87},          {"\x1b[5m\x1b[1m\x1b[37;40m", 0x8F},
      {"\x1b[7m", 0x70},          {"\x1b[1;7m", 0x78},       {"\x1b[31;42;7m", 0x42},
      {"\x1b[8m", 0x00},          {"\x1b[33;44;8m", 0x11},   {"\x1b[1;5;31;46m", 0xBC},
      {"\x1b[1;31m\x1b[0;32m", 0x02}, {"\x1b[1;31;22m", 0x04}, {"\x1b[5;25m", 0x07},
      {"\x1b[91m", 0x0C},         {"\x1b[38;5;5m", 0x07},    {"\x1b[48;2;1;5;7m", 0x07},
      {"\x1b[31;39m", 0x07},      {"\x1b[44;49m", 0x07},     {"\x1b[99999m", 0x07},
  };
  for (const Case& c : cases) {
    con.reset();
    write(std::string(c.sgr) + "A");
    EXPECT_EQ(con.read_cell(0, 0), (Cell{'A', c.attr})) << c.sgr + 1;
    EXPECT_EQ(con.text_attribute(), c.attr) << c.sgr + 1;
  }
}

// Sequences that mean nothing here: each is consumed whole and the text
// after it lands at the top left.
const char* const kUnknownSequences[] = {
    "\x1b[?25l",      "\x1b[?1049h",  "\x1b[>c",          "\x1b[1;2;3z",   "\x1b[6n",
    "\x1b[=3h",       "\x1b[ q",      "\x1b[1 q",         "\x1b[1:2m",     "\x1b[!p",
    "\x1b]0;title\a", "\x1b]2;t\x1b\\", "\x1bP1$r\x1b\\", "\x1b_apc\x1b\\", "\x1b(B",
    "\x1b)0",         "\x1b=",        "\x1b>",            "\x1b" "c",      "\x1b[\x80\x81m",
    "\x1b[1;2\x18",   "\x1b[12\x1a",  "\x1b\x18",         "\x1b[?=1h",
    "\x1b[1?h",       "\x1b[r",       "\x1b[1;10r",       "\x1b[4h",       "\x1b[2*x",
};

TEST_F(WriterTest, UnknownSequencesAreConsumed) {
  for (const char* seq : kUnknownSequences) {
    con.reset();
    // XY follows at once, so both mistakes show: a sequence ended too early leaves its tail in
    // front of X, one ended too late swallows X.
    write(std::string(seq) + "XY");
    EXPECT_EQ(trimmed_row(con, 0), "XY") << seq + 1;
    for (int r = 1; r < 25; ++r) EXPECT_EQ(trimmed_row(con, r), "") << seq + 1;
  }
}

// An ESC and a string's introducer made by line noise in plain text: the
// string it starts ends with its line, and the lines after it are shown.
TEST_F(WriterTest, AStringEndsWithItsLine) {
  for (const char* start : {"\x1bP", "\x1bX", "\x1b]", "\x1b^", "\x1b_"}) {
    con.reset();
    // The CR and LF that end the string still act, or "line two" wouldn't start at the left of row
    // 1.
    write(std::string("before") + start + "noise\r\nline two\r\n");
    EXPECT_EQ(trimmed_row(con, 0), "before") << start + 1;
    EXPECT_EQ(trimmed_row(con, 1), "line two") << start + 1;
  }
}

TEST_F(WriterTest, NulIsPaddingNotACell) {
  // The length is given because the constructor would otherwise stop at the first NUL, and the
  // literal is split so that \0 and 1 don't merge into one octal escape. With the NULs ignored
  // even inside the sequence, it reads 1;4H, the cell right after "abc".
  write(std::string("ab\0\0c\x1b[\0" "1;4\0H*", 14));
  EXPECT_EQ(trimmed_row(con, 0), "abc*");
}

TEST_F(WriterTest, StrayTextAfterEscapeIsShown) {
  // ESC followed by a control code that starts nothing is dropped alone; the code itself is drawn
  // as a glyph.
  write("a\x1b\x01" "b");
  EXPECT_EQ(trimmed_row(con, 0), "a\x01" "b");
}

TEST_F(WriterTest, ControlsInsideASequenceStillAct) {
  // The CR goes to col 0 first, then the finished 1;5H goes to col 4, which leaves col 3 blank.
  write("abc\x1b[\r1;5HX");  // the CR acts, the sequence goes on
  EXPECT_EQ(trimmed_row(con, 0), "abc X");
}

TEST_F(WriterTest, SequenceCutAcrossWritesContinues) {
  // The cuts fall inside the number 31, right after an ESC and between parameters. The red set by
  // the first sequence also holds for B.
  write("\x1b[0;");
  write("3");
  write("1mA\x1b");
  write("[5");
  write(";5HB");
  EXPECT_EQ(con.read_cell(0, 0), (Cell{'A', 0x04}));
  EXPECT_EQ(con.read_cell(4, 4), (Cell{'B', 0x04}));
}

TEST_F(WriterTest, HugeAndEndlessParametersEndQuickly) {
  write("\x1b[" + std::string(1 << 20, '9') + "C!");
  EXPECT_EQ(con.read_cell(0, 79).ch, '!');
  con.reset();
  std::string many = "\x1b[";
  for (int i = 0; i < 100000; ++i) many += "1;";
  // The sixteen parameters kept are all 1, so the result is bold on the default colours, 0x0F; had
  // the 31 counted, it would be 0x0C.
  write(many + "31mR");  // parameters past the sixteenth are dropped
  EXPECT_EQ(con.read_cell(0, 0), (Cell{'R', 0x0F}));
  con.reset();
  write("\x1b[" + std::string(100000, ';') + "H*");
  EXPECT_EQ(con.read_cell(0, 0).ch, '*');
  con.reset();
  write("\x1b]" + std::string(1 << 20, 'x'));  // an endless string: consumed
  write("\a" "ok");
  EXPECT_EQ(trimmed_row(con, 0), "ok");
}

TEST_F(WriterTest, NothingOutsideTheScreenIsTouched) {
  con.set_rows(15);
  // On 15 rows the position is clamped to row 14, col 79 before it is saved. The 500 letters wrap
  // and scroll, the restore returns to that corner, and erasing up to the cursor leaves it there.
  write("\x1b[200;200H\x1b[s\x1b[99B\x1b[K" + std::string(500, 'z') + "\x1b[u\x1b[1J");
  EXPECT_EQ(con.rows(), 15);
  Cursor at = cursor_of(con);
  EXPECT_EQ(at.row, 14);
  EXPECT_EQ(at.col, 79);
}

// Screens written whole, then in every possible two pieces and byte by
// byte: the parser's state carries over, so the result is the same.
const char* const kSplitCases[] = {
    "\x1b[2J\x1b[1;1H\x1b[0;1;33;44mHello\x1b[0m world\r\n",
    "\x1b[5;10H\x1b[s\x1b[31mred\x1b[u\x1b[7mrev\x1b[0m",
    "\x1b[=7lno wrap here " "........................................................................end\x1b[=7h",
    "\x1b]0;title\a\x1b[?25lX\x1b(B\x1b[>0cY\x1b[1:2mZ",
    "\x1b[99999999A\x1b[99999999;99999999H\x1b[3D\x1b[2K\x1b[1K\x1b[0J\x01\x02\x03",
    "tab\there\bback\x1b[3Cfwd\x1b[2Bdown\x1b[1Aup\a",
    "\x1b[25;1H\x1b[44m" "bottom row that is written to the very last column and so it scrolls the screen!",
    "\x1b" "7saved\x1b[10;10H\x1b" "8back\x1b[38;5;196mext\x1b[48;2;1;2;3mrgb",
};

TEST_F(WriterTest, SplitAtEveryPositionGivesTheSameScreen) {
  for (const char* input : kSplitCases) {
    const std::string text = input;
    con.reset();
    write(text);
    const std::string whole = picture(con);

    con.reset();
    for (char ch : text) write(std::string(1, ch));
    EXPECT_EQ(picture(con), whole) << "byte by byte: " << text;

    // A cut at 0 or at the full length would be the whole write again, so both are left out.
    for (size_t cut = 1; cut < text.size(); ++cut) {
      con.reset();
      write(text.substr(0, cut));
      write(text.substr(cut));
      ASSERT_EQ(picture(con), whole) << "cut at " << cut << ": " << text;
    }
  }
}

TEST_F(WriterTest, OneWriteIsNeverSplitByAnotherThread) {
  // Each message puts the cursor on a row of its own and fills it with the
  // thread's letter; were a message split, a row would mix two letters.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const char letter = static_cast<char>('A' + t);
      for (int i = 0; i < 2000; ++i) {
        // 24 is a multiple of kThreads, so each row belongs to one thread: thread 0 writes rows 1,
        // 5, 9 and so on up to 21. The 79 letters stop short of the last column, so no message
        // wraps or scrolls.
        int row = 1 + (i * kThreads + t) % 24;
        std::string msg = "\x1b[" + std::to_string(row) + ";1H" + std::string(79, letter);
        con.write_out(msg);
      }
    });
  }
  // The rows are read after the join, when no message is still being written.
  for (std::thread& th : threads) th.join();
  for (int r = 0; r < 24; ++r) {
    std::string row = con.row_text(r).substr(0, 79);
    EXPECT_EQ(row, std::string(79, row[0])) << r;
  }
}

}  // namespace
