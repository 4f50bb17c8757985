/*
 * Feeds scripted key presses to the field editor and checks the answer returned, the cells drawn,
 * the cursor and the tones sounded. A list of keys goes through edit, which queues it on the
 * fixture's keyboard, runs the editor and requires that no key is left over. Some later tests fill
 * shared().pending_input first, because queued answers are taken field by field before the
 * keyboard is read. Cells and tones carry over from one edit to the next within a test, so the
 * table of editing cases resets both before each case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "console_fixture.h"
#include "core/shared_state.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"

namespace torvane {
namespace {

using platform::KeyPress;
using testing::ConsoleTest;
using testing::Tone;

// Keys as KbdCharIn reports them: the cursor block with 224, the keypad and
// function keys with 0.
constexpr KeyPress kHome{224, 71};
constexpr KeyPress kLeft{224, 75};
constexpr KeyPress kRight{224, 77};
constexpr KeyPress kEnd{224, 79};
constexpr KeyPress kIns{224, 82};
constexpr KeyPress kDel{224, 83};
constexpr KeyPress kUp{224, 72};
constexpr KeyPress kDown{224, 80};
constexpr KeyPress kPadHome{0, 71};
constexpr KeyPress kPadLeft{0, 75};
constexpr KeyPress kF1{0, 59};
constexpr KeyPress kF2{0, 60};
constexpr KeyPress kPgUp{224, 73};
constexpr KeyPress kEnter{13, 28};
constexpr KeyPress kEsc{27, 1};
constexpr KeyPress kBs{8, 14};
constexpr KeyPress kTab{9, 15};
// Shares scan code 28 with Enter, so only the character byte tells the two apart: 13 ends the
// edit, 10 is ignored.
constexpr KeyPress kLf{10, 28};

using KeyItem = std::variant<KeyPress, std::string>;

// Flattens the list in order: a KeyPress goes in as it is, a string becomes one press per
// character with scan code 0. {"abc", kEnter} gives four presses.
std::vector<KeyPress> keys(std::initializer_list<KeyItem> items) {
  std::vector<KeyPress> out;
  for (const KeyItem& item : items) {
    if (const KeyPress* k = std::get_if<KeyPress>(&item)) {
      out.push_back(*k);
    } else {
      for (char ch : std::get<std::string>(item)) out.push_back(KeyPress{static_cast<uint8_t>(ch), 0});
    }
  }
  return out;
}

class EditorTest : public ConsoleTest {
 protected:
  // Runs the editor over the keys; every key must be used up.
  std::string edit(int row, int column, int length, const std::vector<KeyPress>& typed) {
    for (const KeyPress& k : typed) keys_.push(k);
    // One byte more than the field, for the terminator. The '#' filling makes a cell the editor
    // failed to write show up in the answer.
    std::vector<char> answer(static_cast<size_t>(length) + 1, '#');
    edit_field(answer.data(), row, column, length);
    EXPECT_EQ(keys_.queued(), 0u) << "keys left over";
    // An edited answer has the full field length, blanks included, however little was typed.
    EXPECT_EQ(strlen(answer.data()), static_cast<size_t>(length));
    return std::string(answer.data());
  }
  // A refused key sounds one tone of 440 Hz for 330 ms, so n refusals are n equal entries.
  std::vector<Tone> refusals(int n) { return std::vector<Tone>(static_cast<size_t>(n), Tone{440, 330}); }
};

// The text must not be longer than length: the unsigned subtraction would wrap to a huge count.
// pad("abc", 10) adds seven blanks.
std::string pad(const std::string& text, int length) {
  return text + std::string(static_cast<size_t>(length) - text.size(), ' ');
}

struct EditCase {
  const char* name;
  int length;
  std::vector<KeyPress> typed;
  std::string answer;
  int refusals;
};

// In "backspace pulls the rest left" two Lefts after abcd put the cursor on c, Backspace removes
// the b and leaves acd with the cursor still on c, and X replaces it: aXd. Overwriting at the last
// cell keeps the cursor there, so e, f and g each replace the d of abcd without a tone, while
// inserting into a full field is refused.
TEST_F(EditorTest, Keys) {
  const EditCase cases[] = {
      {"typing and Enter", 10, keys({"abc", kEnter}), pad("abc", 10), 0},
      {"overwrite after Home", 10, keys({"abc", kHome, "x", kEnter}), pad("xbc", 10), 0},
      {"insert after Home", 10, keys({kIns, "abc", kHome, "x", kEnter}), pad("xabc", 10), 0},
      {"insert in the middle", 10, keys({"abc", kLeft, kLeft, kIns, "X", kEnter}), pad("aXbc", 10), 0},
      {"insert into a full field beeps", 4, keys({"abcd", kIns, kHome, "x", kEnter}), "abcd", 1},
      {"insert until the field is full", 4, keys({kIns, "abcdef", kEnter}), "abcd", 2},
      {"Insert twice is overwrite", 10, keys({kIns, kIns, "ab", kHome, "x", kEnter}), pad("xb", 10), 0},
      {"typing past the end replaces the last", 4, keys({"abcdefg", kEnter}), "abcg", 0},
      {"backspace at the first cell", 4, keys({"ab", kHome, kBs, kEnter}), "ab  ", 0},
      {"backspace pulls the rest left", 10, keys({"abcd", kLeft, kLeft, kBs, "X", kEnter}), pad("aXd", 10), 0},
      {"backspace at the end", 10, keys({"abc", kBs, kBs, "z", kEnter}), pad("az", 10), 0},
      {"delete at the last cell blanks it", 4, keys({"abcd", kEnd, kDel, kEnter}), "abc ", 0},
      {"delete pulls the rest left", 6, keys({"abcd", kHome, kDel, kEnter}), pad("bcd", 6), 0},
      {"End goes to the last cell", 6, keys({"ab", kHome, kEnd, "z", kEnter}), "ab   z", 0},
      {"Left stops at the first cell", 5, keys({"ab", kHome, kLeft, kLeft, "x", kEnter}), pad("xb", 5), 0},
      {"Right stops at the last cell", 3, keys({kRight, kRight, kRight, kRight, "x", kEnter}), "  x", 0},
      {"keypad keys with 0", 5, keys({"ab", kPadHome, "c", kPadLeft, "d", kEnter}), pad("db", 5), 0},
      {"Esc keeps the text", 5, keys({"abc", kEsc}), pad("abc", 5), 0},
      {"F1 ends", 5, keys({"ab", kF1}), pad("ab", 5), 0},
      {"Up ends", 5, keys({"ab", kUp}), pad("ab", 5), 0},
      {"Down ends", 5, keys({"ab", kDown}), pad("ab", 5), 0},
      {"tab and line feed ignored", 5, keys({"a", kTab, "b", kLf, "c", kEnter}), pad("abc", 5), 0},
      {"other keys ignored", 5, keys({"a", kF2, kPgUp, "b", kEnter}), pad("ab", 5), 0},
      {"one-cell field", 1, keys({"abc", kEnter}), "c", 0},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The editor starts from what the cells already hold, so the text of the case before would
    // become part of this answer.
    platform::console().reset(25);
    tones_.clear();
    EXPECT_EQ(edit(5, 20, c.length, c.typed), c.answer);
    EXPECT_EQ(tones_, refusals(c.refusals));
    // The field's cells show the answer; the rest of the row is untouched.
    EXPECT_EQ(row(5).substr(19, static_cast<size_t>(c.length)), c.answer);
    EXPECT_EQ(row(5).substr(0, 19), std::string(19, ' '));
    // Column 20 is index 19, and 80 - 19 leaves 61 cells from there on. A field of 10 is therefore
    // followed by 51 blanks.
    EXPECT_EQ(row(5).substr(19 + static_cast<size_t>(c.length)), std::string(61 - static_cast<size_t>(c.length), ' '));
  }
}

// Keys as typed, with the remote's text written to the screen (as the
// display thread does) before the key of a chosen number is read.
class KeyboardWithOutput : public platform::Keyboard {
 public:
  // output_before counts from 0: with 3, the text appears after the third key was handled and
  // before the fourth is handed over.
  KeyboardWithOutput(std::vector<KeyPress> keys, size_t output_before, std::string output)
      : keys_(std::move(keys)), output_before_(output_before), output_(std::move(output)) {}
  bool read_key(KeyPress* out, bool) override {
    if (next_ >= keys_.size()) return false;
    // Each successful read moves next_ on, so the text is written once only.
    if (next_ == output_before_) write_stdout(output_.data(), output_.size());
    *out = keys_[next_++];
    return true;
  }

 private:
  std::vector<KeyPress> keys_;
  size_t next_ = 0;
  size_t output_before_;
  std::string output_;
};

// Text written over the field and a cursor moved by it while the user
// types: the answer is what was typed and edited, and the typing goes on
// where it was.
TEST_F(EditorTest, OutputOfAnotherThreadChangesNeitherTheAnswerNorThePlaceOfTyping) {
  // After three keys the cursor is at column 12, inside the field of columns 9 to 20. The remote
  // text covers field cells there and its line ends take the cursor to lower rows, so an answer
  // read back from the screen, or typing resumed at the screen's cursor, would fail.
  struct Case {
    const char* name;
    std::vector<KeyPress> typed;
    std::string answer;
  };
  const Case cases[] = {
      {"overwrite", keys({"cap", "ture", kEnter}), pad("capture", 12)},
      {"insert", keys({kIns, "cap", "ture", kEnter}), pad("capture", 12)},
      {"after Left", keys({"cpt", kLeft, kLeft, kIns, "a", kEnter}), pad("capt", 12)},
      {"backspace", keys({"capx", kBs, "t", kEnter}), pad("capt", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console().reset(25);
    put_text(5, 1, "Name => ");
    set_cursor(5, 9);
    KeyboardWithOutput keyboard(c.typed, 3, "remote text\r\nmore remote text\r\n");
    platform::set_keyboard(&keyboard);
    char answer[13] = {};
    edit_field(answer, 5, 9, 12);
    // The local keyboard is destroyed at the end of this pass, so the fixture's own is put back
    // before the pointer can dangle.
    platform::set_keyboard(&keys_);
    EXPECT_EQ(std::string(answer), c.answer);
  }
}

TEST_F(EditorTest, TypedCharactersAreBrightWhite) {
  put_text(8, 1, "Prompt => ");
  EXPECT_EQ(edit(8, 11, 10, keys({"ok", kEnter})), pad("ok", 10));
  EXPECT_EQ(read_cell_attr(8, 11), 0x0F);
  EXPECT_EQ(read_cell_attr(8, 12), 0x0F);
  EXPECT_EQ(read_cell_attr(8, 13), 0x07);
  EXPECT_EQ(text_attribute(), 0x0F);  // stays for later attribute output
  // The edit leaves its attribute in force, so the colours are set again before the test ends.
  set_text_colours(7, 0, 0);
}

// Text already in the cells is the starting answer: Enter alone returns hello, and typing J over
// its first letter gives Jello.
TEST_F(EditorTest, TheFieldIsNotClearedFirst) {
  put_text(3, 10, "hello", 0x1F);
  EXPECT_EQ(edit(3, 10, 8, keys({kEnter})), pad("hello", 8));
  EXPECT_EQ(edit(3, 10, 8, keys({"J", kEnter})), pad("Jello", 8));
  // Delete keeps each cell's attribute with its character; the freed last
  // cell keeps its own.
  put_text(3, 10, "abc", 0x1F);
  // Column 17 is the eighth and last cell of the field that starts at column 10.
  put_text(3, 17, " ", 0x4F);
  // Writing abc over Jello left abclo; Delete at the first cell takes the a and pulls the rest
  // left to bclo.
  EXPECT_EQ(edit(3, 10, 8, keys({kDel, kEnter})), pad("bclo", 8));
  EXPECT_EQ(read_cell_attr(3, 10), 0x1F);
  EXPECT_EQ(read_cell_attr(3, 17), 0x4F);
}

// The cursor is put elsewhere first, to show that the editor moves to the field itself. Typing abc
// from column 30 reaches 33, and one Left makes it 32.
TEST_F(EditorTest, StartsAtTheFieldAndLeavesTheCursorInIt) {
  set_cursor(20, 1);
  EXPECT_EQ(edit(6, 30, 10, keys({"abc", kLeft, kEnter})), pad("abc", 10));
  EXPECT_EQ(cursor(), std::make_pair(6, 32));
}

// A field starting at column 45 with length 60 runs off the screen: typing
// stops left of column 79 and the answer still has 60 characters.
TEST_F(EditorTest, FieldPastTheScreenEdgeOverwrite) {
  const std::string typed(36, 'w');  // columns 45..80
  const std::string answer = edit(10, 45, 60, keys({typed, kEnter}));
  EXPECT_EQ(answer, pad(std::string(34, 'w'), 60));  // columns 45..78
  // 36 keys were typed and 34 fit in columns 45 to 78, so the last two are refused.
  EXPECT_EQ(tones_, refusals(2));
  EXPECT_EQ(read_cell_char(10, 78), 'w');
  EXPECT_EQ(read_cell_char(10, 79), ' ');
  EXPECT_EQ(read_cell_char(10, 80), ' ');
  EXPECT_EQ(row(11), std::string(80, ' '));  // nothing wrapped
}

// Inserting stops one column earlier than overwriting: 33 of the 35 letters fit and two are
// refused.
TEST_F(EditorTest, FieldPastTheScreenEdgeInsert) {
  const std::string answer = edit(10, 45, 60, keys({kIns, std::string(35, 'i'), kEnter}));
  EXPECT_EQ(answer, pad(std::string(33, 'i'), 60));  // columns 45..77
  EXPECT_EQ(tones_, refusals(2));
  EXPECT_EQ(read_cell_char(10, 78), ' ');
}

TEST_F(EditorTest, LastTwoColumnsAreNeverTypedInto) {
  // End reaches the field's last cell, column 80, but nothing is drawn there.
  EXPECT_EQ(edit(10, 45, 60, keys({kEnd, "z", kLeft, "y", kLeft, "x", kEnter})), pad(std::string(33, ' ') + "x", 60));
  // The z at column 80 and the y at column 79 are refused. The second Left reaches column 78,
  // where x is accepted as the 34th cell, behind 33 blanks.
  EXPECT_EQ(tones_, refusals(2));
  EXPECT_EQ(read_cell_char(10, 78), 'x');
  EXPECT_EQ(cursor().first, 10);
}

// At the screen edge the surplus 8 and 9 are refused with a tone, unlike in a field that ends
// further left, where they would replace the last character.
TEST_F(EditorTest, FieldEndingAtTheLastColumn) {
  // Cells 71..80; typing reaches column 78.
  EXPECT_EQ(edit(2, 71, 10, keys({"0123456789", kEnter})), "01234567  ");
  EXPECT_EQ(tones_, refusals(2));
}

// Row 26 lies below the 25 rows and column 81 beyond the 80 columns. No key is queued, so the
// editor has to return its blanks without an Enter.
TEST_F(EditorTest, FieldOutsideTheScreenReadsBlank) {
  EXPECT_EQ(edit(26, 1, 5, {}), "     ");
  EXPECT_EQ(edit(3, 81, 5, {}), "     ");
}

TEST_F(EditorTest, CursorShapes) {
  platform::console().set_cursor_shape(platform::CursorShape{6, 7, true});
  EXPECT_EQ(edit(5, 10, 10, keys({kIns, "a", kEnter})), pad("a", 10));
  platform::CursorShape shape = platform::console().cursor_shape();
  EXPECT_EQ(shape.start_line, 3);  // 5 lines for inserting
  EXPECT_EQ(shape.end_line, 7);
  EXPECT_TRUE(shape.visible);

  // The next call starts in overwrite mode with the insert shape still shown.
  EXPECT_EQ(edit(5, 10, 10, keys({"b", kEnter})), pad("b", 10));
  // The mode does not carry over between calls but the shape does: b replaced the a, yet the tall
  // insert cursor is still shown.
  EXPECT_EQ(platform::console().cursor_shape().start_line, 3);
  // Its first Insert is insert mode again, with the 5-line shape.
  EXPECT_EQ(edit(5, 10, 10, keys({kIns, "c", kEnter})), pad("cb", 10));
  EXPECT_EQ(platform::console().cursor_shape().start_line, 3);
  EXPECT_EQ(edit(5, 10, 10, keys({kIns, kIns, kEnter})), pad("cb", 10));
  EXPECT_EQ(platform::console().cursor_shape().start_line, 6);  // 2 lines for overwriting

  // The end line is whatever the console has; a hidden cursor is shown.
  platform::console().set_cursor_shape(platform::CursorShape{0, 13, false});
  EXPECT_EQ(edit(5, 10, 10, keys({kIns, kEnter})), pad("cb", 10));
  shape = platform::console().cursor_shape();
  EXPECT_EQ(shape.start_line, 9);
  EXPECT_EQ(shape.end_line, 13);
  EXPECT_TRUE(shape.visible);
}

// A code 0 passed on as it is would end the answer string early, and counted as text it would make
// the field look full to insert mode.
TEST_F(EditorTest, EmptyCellsReadAsSpaces) {
  // After a restore onto a taller screen the cells below hold code 0.
  set_screen_lines(50);
  for (int c = 0; c < 80; ++c) platform::console().write_cells(40 - 1, c, platform::Cell{0, 7}, 1);
  EXPECT_EQ(edit(40, 1, 6, keys({kIns, "ab", kEnter})), pad("ab", 6));
}

// pending is the queue before the call, left is what must remain of it for the next question.
struct PendingCase {
  const char* name;
  const char* pending;
  int max_length;
  const char* answer;
  const char* left;
};

// A field ends at its semicolon, which is removed with it. With a limit of 4, abcdefghijkl;next
// gives abcd, drops efghijkl and keeps next. An empty field is an answer too and does not fall
// back to the keyboard. Queued answers are not padded with blanks as edited ones are.
TEST_F(EditorTest, InputLineTakesQueuedAnswers) {
  const PendingCase cases[] = {
      {"first field", "2,0;Y;", 10, "2,0", "Y;"},
      {"no semicolon, cut", "abcdefghijklmnopqrstuvwxyz0123", 10, "abcdefghij", ""},
      {"field cut, rest kept", "abcdefghijkl;next", 4, "abcd", "next"},
      {"empty field", ";abc", 10, "", "abc"},
      {"last field", "d", 60, "d", ""},
      {"zero length", "abc;d", 0, "", "d"},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console().reset(25);
    strcpy(shared().pending_input, c.pending);
    set_cursor(9, 4);
    keys_.push(kEnter);  // must not be read
    char answer[81];
    memset(answer, '#', sizeof answer);
    input_line(answer, 5, 10, c.max_length);
    EXPECT_STREQ(answer, c.answer);
    EXPECT_STREQ(shared().pending_input, c.left);
    // Nothing drawn, nothing read, the cursor where it was.
    EXPECT_EQ(row(5), std::string(80, ' '));
    EXPECT_EQ(cursor(), std::make_pair(9, 4));
    EXPECT_EQ(keys_.queued(), 1u);
    platform::KeyPress drop;
    // Takes the unread Enter off again; left there, the next case would count two queued keys
    // instead of one.
    keys_.read_key(&drop, false);
  }
}

// Both readers share one queue, so a line and then a single key can be answered in advance. Once
// it is empty, input_key goes to the keyboard.
TEST_F(EditorTest, QueuedLineThenQueuedKey) {
  strcpy(shared().pending_input, "2,0;Y;");
  char answer[11];
  input_line(answer, 5, 10, 10);
  EXPECT_STREQ(answer, "2,0");
  EXPECT_EQ(input_key(), 'Y');
  EXPECT_STREQ(shared().pending_input, "");
  // Now the user types.
  keys_.push_text("n");
  EXPECT_EQ(input_key(), 'n');
}

TEST_F(EditorTest, InputKeyTakesTheFirstCharacterOfAField) {
  strcpy(shared().pending_input, "yes;no");
  // The whole field yes is used up for its first letter; otherwise e would answer the next
  // question.
  EXPECT_EQ(input_key(), 'y');
  EXPECT_STREQ(shared().pending_input, "no");
  EXPECT_EQ(input_key(), 'n');
  EXPECT_STREQ(shared().pending_input, "");
  EXPECT_EQ(keys_.queued(), 0u);
}

TEST_F(EditorTest, InputLineWithoutQueueEdits) {
  char answer[11];
  keys_.push_text("hi");
  keys_.push(kEnter);
  input_line(answer, 5, 10, 10);
  // The editor fills the answer to 10 characters, so callers that need the bare text have to strip
  // the blanks.
  EXPECT_STREQ(answer, "hi        ");
  EXPECT_EQ(row(5).substr(9, 2), "hi");
}

struct KeyCase {
  KeyPress key;
  uint8_t ch;
};

TEST_F(EditorTest, InputKeyFromTheKeyboard) {
  // Only the character byte comes back, so F1 reads as 0 and Up as 224 without their scan codes.
  // 0xE1 must return as 225, not as a negative number.
  const KeyCase cases[] = {{kF1, 0}, {kUp, 224}, {KeyPress{'a', 30}, 'a'}, {kEsc, 27}, {KeyPress{0xE1, 0}, 0xE1}};
  for (const KeyCase& c : cases) {
    keys_.push(c.key);
    EXPECT_EQ(input_key(), c.ch);
  }
}

// Unlike input_key, this keeps the scan code, without which F1 could not be told from other keys
// whose character is 0.
TEST_F(EditorTest, ReadKeyGivesCharacterAndScanCode) {
  keys_.push(kF1);
  keys_.push(KeyPress{'q', 16});
  KeyCode k = read_key();
  EXPECT_EQ(k.ch, 0);
  EXPECT_EQ(k.scan, 59);
  k = read_key();
  EXPECT_EQ(k.ch, 'q');
  EXPECT_EQ(k.scan, 16);
}

}  // namespace
}  // namespace torvane
