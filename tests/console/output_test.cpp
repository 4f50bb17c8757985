/*
 * Exercises the text output functions and checks their results as exact bytes, as cells of the
 * emulated console, as recorded tones or as captured standard output and error. The plain tests
 * call pure string helpers; the fixture tests rely on starting with a blank 25 by 80 screen and
 * the cursor at row 1, column 1. Colour and message calls share the cursor and the current colour,
 * so their order within a test matters. The bell flag in the shared state decides whether the bell
 * and tone calls do anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "console/output.h"
#include "console/screen.h"
#include "console_fixture.h"
#include "core/shared_state.h"
#include "platform/console/console.h"

namespace torvane {
namespace {

using testing::ConsoleTest;
using testing::Tone;

struct ColourCase {
  int fg;
  int bg;
  const char* bytes;
};

// A foreground is a sum: 16 for blink, 8 for bold, and a PC colour 0 to 7 whose lowest and highest
// bits trade places in ANSI. So 12 is 8 + 4, giving bold and 31. A background of 20 is 20 modulo 8
// = 4, giving 41.
TEST(ColourSequence, ExactBytes) {
  const ColourCase cases[] = {
      {7, 0, "\x1b[0m\x1b[37;40m"},            // the normal colour: reset, then the pair
      {0, 0, "\x1b[0m\x1b[30;40m"},
      {1, 0, "\x1b[0m\x1b[34;40m"},            // PC blue is ANSI 34
      {4, 0, "\x1b[0m\x1b[31;40m"},            // PC red is ANSI 31
      {3, 0, "\x1b[0m\x1b[36;40m"},
      {6, 0, "\x1b[0m\x1b[33;40m"},
      {12, 0, "\x1b[0m\x1b[1m\x1b[31;40m"},    // bright red: reset, bold
      {14, 0, "\x1b[0m\x1b[1m\x1b[33;40m"},
      {15, 0, "\x1b[0m\x1b[1m\x1b[37;40m"},
      {17, 0, "\x1b[0m\x1b[5m\x1b[34;40m"},    // blink alone keeps the reset
      {24, 0, "\x1b[5m\x1b[1m\x1b[30;40m"},    // blink and bold: no reset
      {31, 0, "\x1b[5m\x1b[1m\x1b[37;40m"},
      {7, 1, "\x1b[0m\x1b[37;44m"},
      {7, 4, "\x1b[0m\x1b[37;41m"},
      {2, 6, "\x1b[0m\x1b[32;43m"},
      {7, 8, "\x1b[0m\x1b[37;40m"},            // backgrounds are taken modulo 8
      {7, 15, "\x1b[0m\x1b[37;47m"},
      {7, 20, "\x1b[0m\x1b[37;41m"},
      {7, 31, "\x1b[0m\x1b[37;47m"},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fg << " on " << c.bg);
    const char* got = colour_sequence(c.fg, c.bg);
    // Both sides are made strings because EXPECT_EQ on two char pointers would compare addresses,
    // not text.
    EXPECT_EQ(std::string(got), std::string(c.bytes));
    // The longest form is two 4-byte codes and the 8-byte colour pair, 16 in all; the terminating
    // zero comes on top of that.
    EXPECT_LE(strlen(got), 16u);
  }
}

TEST(ColourSequence, OverwrittenByTheNextCall) {
  const char* first = colour_sequence(7, 0);
  const char* second = colour_sequence(12, 0);
  // The same address comes back both times, so a caller must use or copy one result before asking
  // for the next.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "\x1b[0m\x1b[1m\x1b[31;40m");
}

struct AttributeCase {
  int fg;
  int bg;
  uint8_t attr;
};

// set_colour goes through the console's ANSI writer: what follows is drawn
// in the PC attribute of the colour.
TEST_F(ConsoleTest, SetColourColoursTheTextThatFollows) {
  // The attribute holds blink in bit 7, the background in bits 4 to 6 and bold plus colour below.
  // For 28 on 2: 28 is 16 + 8 + 4, so 0x80 + 0x20 + 0x0C = 0xAC. The closing 7 on 0 follows a
  // blinking case and shows that blink does not linger.
  const AttributeCase cases[] = {
      {7, 0, 0x07}, {12, 0, 0x0C}, {14, 1, 0x1E}, {1, 7, 0x71}, {28, 2, 0xAC}, {16, 0, 0x80}, {7, 0, 0x07},
  };
  // The cursor is not set between cases, so the nth X must land in column n; a sequence that drew
  // anything itself would shift it.
  int column = 1;
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fg << " on " << c.bg);
    set_colour(c.fg, c.bg);
    show_message("X");
    EXPECT_EQ(read_cell_attr(1, column), c.attr);
    EXPECT_EQ(read_cell_char(1, column), 'X');
    ++column;
  }
}

TEST_F(ConsoleTest, ShowMessageFormatsAndWritesAtTheCursor) {
  set_cursor(3, 5);
  show_message("Port %s at %d baud%c", "COM1", 2400, '!');
  EXPECT_EQ(row(3).substr(4, 23), "Port COM1 at 2400 baud!");
  // The text is 23 characters long and starts in column 5, so the cursor ends in column 28.
  EXPECT_EQ(cursor(), std::make_pair(3, 28));
}

TEST_F(ConsoleTest, ShowMessageKeepsAtMost150Characters) {
  const std::string long_text(200, 'x');
  show_message("%s", long_text.c_str());
  EXPECT_EQ(row(1), std::string(80, 'x'));
  // Of 200 characters 150 survive: 80 fill row 1 and 70 go to row 2, leaving the cursor in column
  // 71.
  EXPECT_EQ(row(2), std::string(70, 'x') + std::string(10, ' '));
  EXPECT_EQ(row(3), std::string(80, ' '));
  EXPECT_EQ(cursor(), std::make_pair(2, 71));
}

// Each message is one piece: two threads writing whole 80-column lines never
// mix within a line.
TEST_F(ConsoleTest, MessagesFromTwoThreadsStayWhole) {
  auto writer = [](char letter) {
    const std::string line(80, letter);
    // A line is exactly as wide as the screen, so no line break is needed and any mixing shows up
    // as a row with both letters.
    for (int i = 0; i < 200; ++i) show_message("%s", line.c_str());
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  for (int r = 1; r <= 24; ++r) {
    const std::string text = row(r);
    EXPECT_TRUE(text == std::string(80, 'a') || text == std::string(80, 'b')) << "row " << r << ": " << text;
  }
}

struct ErrorLineCase {
  const char* name;
  std::string message;
  std::string written;
};

// The text ends at the first CR or after 79 characters, whichever comes first, and is padded with
// spaces to 79. A line feed counts as a character: "\nError 5" is 8 long, so 71 spaces follow.
TEST_F(ConsoleTest, PrintErrorLineWritesExactly79Columns) {
  const std::string hundred(100, 'e');
  const ErrorLineCase cases[] = {
      {"long message cut", hundred, hundred.substr(0, 79)},
      {"cut at the first CR", "abc\r\ndef", "abc" + std::string(76, ' ')},
      {"empty", "", std::string(79, ' ')},
      {"exactly 79", std::string(79, 'q'), std::string(79, 'q')},
      {"line feed kept, CR cuts", "\nError 5\r\n", "\nError 5" + std::string(71, ' ')},
      {"CR first", "\rabc", std::string(79, ' ')},
  };
  // Standard error has to be unmuted for the capture to receive the bytes; it is muted again after
  // the last case.
  platform::console().mute_stderr(false);
  for (const ErrorLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_cursor(7, 12);
    ::testing::internal::CaptureStderr();
    print_error_line("%s", c.message.c_str());
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(cursor(), std::make_pair(7, 12));
  }
  platform::console().mute_stderr(true);
}

TEST_F(ConsoleTest, PrintErrorLineFormatsItsArguments) {
  platform::console().mute_stderr(false);
  ::testing::internal::CaptureStderr();
  print_error_line("Error %d starting thread \"com_to_display\"\r\n", -1);
  const std::string written = ::testing::internal::GetCapturedStderr();
  platform::console().mute_stderr(true);
  const std::string text = "Error -1 starting thread \"com_to_display\"";
  // The text is 41 characters without its CR and LF, so 38 spaces are expected after it.
  EXPECT_EQ(written, text + std::string(79 - text.size(), ' '));
  // Standard error is not the screen: nothing was drawn.
  EXPECT_EQ(row(1), std::string(80, ' '));
}

TEST_F(ConsoleTest, ClearScreenBlanksAndHomes) {
  put_text(4, 10, "some text");
  set_cursor(12, 40);
  clear_screen();
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(r), std::string(80, ' ')) << "row " << r;
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
}

TEST_F(ConsoleTest, BellAndTonesOnlyWhenTheBellIsOn) {
  shared().bell_enabled = 0;
  ring_bell();
  beep(1000, 50);
  transfer_done_signal();
  EXPECT_TRUE(tones_.empty());
  EXPECT_EQ(row(1), std::string(80, ' '));

  shared().bell_enabled = 1;
  beep(1000, 50);
  transfer_done_signal();
  // The finished-transfer signal is the pair 3600 and 1800 played twice. The list is compared
  // before ring_bell is called, so a tone caused by the BEL itself plays no part here.
  const std::vector<Tone> expected = {{1000, 50}, {3600, 100}, {1800, 100}, {3600, 100}, {1800, 100}};
  EXPECT_EQ(tones_, expected);
  ring_bell();  // a BEL draws nothing
  EXPECT_EQ(row(1), std::string(80, ' '));
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
}

TEST_F(ConsoleTest, WhatIsWrittenToStandardOutput) {
  shared().bell_enabled = 0;
  capture_stdout();
  ring_bell();
  set_colour(14, 0);
  show_message("hi %d", 5);
  clear_screen();
  shared().bell_enabled = 1;
  ring_bell();
  save_screen_and_clear();
  restore_screen();
  // The first ring_bell adds nothing because the bell is off. Clearing, saving with a clear, and
  // restoring each put out one erase sequence, and the BEL falls between the first two.
  EXPECT_EQ(captured_stdout(), "\x1b[0m\x1b[1m\x1b[33;40mhi 5\x1b[2J\a\x1b[2J\x1b[2J");
  show_message("not captured");
  // Reading the capture also ends it, so later output is not collected.
  EXPECT_EQ(captured_stdout(), "");
}

TEST(UpperCase, OnlyTheLettersAToZ) {
  // The array must be writable, since the change is made in place. The characters `, {, @ and [
  // are the direct neighbours of the two letter ranges and catch a bound that is off by one. The
  // space after \x94 matters: without it the e of "end" would be read as another hex digit.
  char text[] = "abc xyz AZ {`@[} 09 \x84\x94 end";
  char* result = upper_case(text);
  EXPECT_EQ(result, text);
  EXPECT_STREQ(text, "ABC XYZ AZ {`@[} 09 \x84\x94 END");
}

struct FindCase {
  int start;
  const char* text;
  const char* pattern;
  int expected;
};

TEST(FindText, Rules) {
  // After a partial match the scan resumes one place after where that match began, not where it
  // failed. For "aab" in "aaab", the try at 0 fails on the third letter and the try at 1 succeeds.
  const FindCase cases[] = {
      {0, "abcabd", "abd", 3},
      {4, "abcabd", "abd", -1},         // too little text left
      {0, "ab", "abc", -1},             // pattern longer than the text
      {0, "abc", "", -1},               // empty pattern
      {2, "xxab", "ab", 2},             // index from the start of the text
      {0, "xxab", "ab", 2},
      {3, "xxab", "ab", -1},
      {0, "aab", "ab", 1},              // the scan goes on after a failed partial match
      {0, "aaab", "aab", 1},
      {0, "abcab", "abd", -1},          // the text ends inside a partial match
      {0, "abc", "abc", 0},
      {0, "CONNECT 2400", "connect", -1},  // case counts
      {0, "CONNECT 2400", "2400", 8},
      {0, "", "a", -1},
      {10, "abc", "a", -1},             // a start past the end
      {3, "abc", "c", -1},
      {-1, "abc", "a", -1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "find \"" << c.pattern << "\" in \"" << c.text << "\" from " << c.start);
    EXPECT_EQ(find_text(c.start, c.text, c.pattern), c.expected);
  }
}

}  // namespace
}  // namespace torvane
