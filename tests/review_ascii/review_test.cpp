// The review buffer: paging over the scroll-back ring, clearing it, and
// saving the whole ring to a file.
#include "terminal/review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "console/screen.h"
#include "tests/review_ascii/review_ascii_fixture.h"

namespace torvane::testing {
namespace {

const std::string kTop = "\r\n             - - - Top of Buffer - - -\r\n";
const std::string kEnd = "\r\n             - - - End of Buffer - - - strike any key...\r\n";
const std::string kMore = "- - - MORE (ESC=exit, S=save, C=clear buffer), any other key to continue - - -";
// Any other key at a page break: back to the line's start and the prompt
// erased, so that the next line takes its place.
const std::string kNextPage = "\r\x1b[K";
const std::string kEmpty = "\a Buffer is empty!\r\n";

std::string numbered_lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += "line" + std::to_string(i) + "\r\n";
  return text;
}

// What a replay of received text gives: line feeds dropped, each carriage
// return followed by a line feed, a backspaced character and the backspace
// dropped, leading blanks and zeros skipped.
std::string replayed(const std::string& received) {
  size_t start = 0;
  while (start < received.size() && (received[start] == ' ' || received[start] == 0)) ++start;
  std::string out;
  for (size_t i = start; i < received.size(); ++i) {
    char c = received[i];
    if (c == '\n') continue;
    if (i + 1 < received.size() && received[i + 1] == '\b') continue;
    if (c == '\b') continue;
    out += c;
    if (c == '\r') out += '\n';
  }
  return out;
}

class ReviewTest : public ReviewAsciiTest {
 protected:
  // A screen to come back to.
  void SetUp() override {
    ReviewAsciiTest::SetUp();
    put_text(5, 3, "terminal text before the review");
    set_cursor(7, 9);
  }
  void expect_screen_restored() {
    EXPECT_EQ(row(5).substr(2, 31), "terminal text before the review");
    EXPECT_EQ(cursor(), (std::pair<int, int>{7, 9}));
  }
};

TEST_F(ReviewTest, AFreshRingShowsTheEmptyMessageAndWaitsForNoKey) {
  keys_.push_text("k");  // must still be there afterwards
  review_buffer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kTop + kEmpty + "\x1b[2J");
  EXPECT_EQ(keys_.queued(), 1u);
  expect_screen_restored();
}

TEST_F(ReviewTest, ARingOfBlanksAndZerosIsEmpty) {
  receive(std::string("   \0  \0", 7));
  review_buffer();
  EXPECT_NE(captured_stdout().find(kEmpty), std::string::npos);
}

TEST_F(ReviewTest, BackspacedCharactersAndLineFeedsAreLeftOut) {
  receive("  a" "b\b" "c\r\n" "x\n\ry\b");
  keys_.push_text(" ");
  review_buffer();
  // y's backspace is the replay's last byte: both go.
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kTop + "ac\r\n" "x\r\n" + kEnd + "\x1b[2J");
  EXPECT_EQ(keys_.queued(), 0u);
  expect_screen_restored();
}

TEST_F(ReviewTest, TheEndOfBufferKeyComesFromTheKeyboardNotFromQueuedAnswers) {
  receive("hello\r\n");
  answer("q");
  keys_.push_text("z");
  review_buffer();
  EXPECT_EQ(keys_.queued(), 0u);
  EXPECT_STREQ(shared().pending_input, "q");
}

struct PagingCase {
  int rows;
  int lines_per_page;
};

class ReviewPagingTest : public ReviewTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(ReviewPagingTest, APageBreakComesAfterAllButTwoRowsOfLines) {
  const PagingCase c = GetParam();
  set_screen_lines(c.rows);
  ASSERT_EQ(shared().screen_lines, c.rows);
  const int total = c.lines_per_page * 2 + 5;
  receive(numbered_lines(1, total));
  keys_.push_text("xx ");  // two page breaks, then the end
  review_buffer();
  const std::string out = captured_stdout();
  const int n = c.lines_per_page;
  const std::string expected = "\x1b[2J" + kTop + numbered_lines(1, n) + kMore + kNextPage + numbered_lines(n + 1, 2 * n) +
                               kMore + kNextPage + numbered_lines(2 * n + 1, total) + kEnd + "\x1b[2J";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(keys_.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReviewPagingTest, ::testing::Values(PagingCase{25, 23}, PagingCase{50, 48}));

TEST_F(ReviewTest, EscAtAPageBreakEndsWithoutTheEndMessage) {
  receive(numbered_lines(1, 40));
  keys_.push(platform::KeyPress{27, 1});
  review_buffer();
  const std::string out = captured_stdout();
  EXPECT_EQ(out, "\x1b[2J" + kTop + numbered_lines(1, 23) + kMore + "\r\n" + "\x1b[2J");
  expect_screen_restored();
}

TEST_F(ReviewTest, ClearEmptiesTheRingAndKeepsThePosition) {
  receive(numbered_lines(1, 30));
  const uint16_t pos = shared().scrollback_pos;
  keys_.push_text("c");  // upper-cased
  review_buffer();
  std::string out = captured_stdout();
  EXPECT_NE(out.find(kMore + "\r\nBuffer Cleared\r\n\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find(kEnd), std::string::npos);
  for (int i = 0; i < kScrollbackSize; ++i) ASSERT_EQ(shared().scrollback[i], 0) << i;
  EXPECT_EQ(shared().scrollback_pos, pos);
  expect_screen_restored();

  // Until new text arrives the ring is empty; new text continues at the
  // unchanged position.
  capture_stdout();
  review_buffer();
  EXPECT_NE(captured_stdout().find(kEmpty), std::string::npos);
  receive("new text\r\n");
  EXPECT_EQ(shared().scrollback[pos], 'n');
  keys_.push_text(" ");
  capture_stdout();
  review_buffer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kTop + "new text\r\n" + kEnd + "\x1b[2J");
}

TEST_F(ReviewTest, SavingOnTheThirdPageWritesTheWholeRingAndReplacesALongerFile) {
  torvane_test::write_file("saved.txt", std::string(20000, 'Z'));
  const std::string received = numbered_lines(1, 80);
  receive("\x1b[1;33m" + received.substr(0, 9) + "x\b" + received.substr(9));
  // Two pages on, then S and a name typed with blanks in it.
  keys_.push_text("  s");
  keys_.push_text("sav ed.txt\r");
  review_buffer();
  const std::string out = captured_stdout();
  EXPECT_EQ(count(out, kMore), 3u);
  EXPECT_NE(out.find(kMore + "\r\nFilename to save to => "), std::string::npos);
  EXPECT_EQ(out.find(kEnd), std::string::npos);  // a save ends the review
  // Headings, page breaks and the screen belong to the screen replay only.
  EXPECT_EQ(torvane_test::read_file("saved.txt"), "\x1b[1;33m" + replayed(received));
  EXPECT_EQ(keys_.queued(), 0u);
  // The inner pass neither saved nor restored the screen: the screen of
  // before the review is back.
  EXPECT_EQ(count(out, "\x1b[2J"), 2u);
  expect_screen_restored();
}

TEST_F(ReviewTest, AKeyMacroCanAnswerThePageBreakAndTheName) {
  receive(numbered_lines(1, 30));
  answer("S;macro.txt");
  review_buffer();
  EXPECT_EQ(torvane_test::read_file("macro.txt"), numbered_lines(1, 30));
  EXPECT_EQ(shared().pending_input[0], 0);
}

TEST_F(ReviewTest, AnEmptyNameGoesOnWithTheReplay) {
  receive(numbered_lines(1, 30));
  keys_.push_text("S   \r");
  keys_.push_text("e");  // the end-of-buffer key
  review_buffer();
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("Filename to save to => \r\n\r" + numbered_lines(24, 30) + kEnd), std::string::npos) << out;
  EXPECT_EQ(keys_.queued(), 0u);
}

TEST_F(ReviewTest, AFileThatWillNotOpenIsReportedAndTheReplayGoesOn) {
  receive(numbered_lines(1, 30));
  keys_.push_text("Sno/such/dir.txt\r");
  keys_.push_text("e");
  review_buffer();
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("\a Error 2 opening file \"no/such/dir.txt\"\r\n\r" + numbered_lines(24, 30) + kEnd),
            std::string::npos)
      << out;
}

// A save into a FIFO nobody reads or into a device could hold the replay
// for good: the name is refused as a file that will not open, and the
// replay goes on.
TEST_F(ReviewTest, ANameThatIsNoRegularFileIsNotSavedTo) {
  struct Case {
    const char* name;
    int (*make)(const char* name);
    const char* report;
  } cases[] = {
      {"fifo", [](const char* n) { return ::mkfifo(n, 0600); },
       "\a Error 19 opening file \"fifo\"\r\n \"fifo\" is not a regular file\r\n"},
      {"null", [](const char* n) { return ::symlink("/dev/null", n); },
       "\a Error 19 opening file \"null\"\r\n \"null\" is not a regular file\r\n"},
      {"dir", [](const char* n) { return ::mkdir(n, 0700); },
       "\a Error 21 opening file \"dir\"\r\n \"dir\" is a directory, not a file\r\n"},
  };
  receive(numbered_lines(1, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(c.name), 0);
    capture_stdout();
    keys_.push_text((std::string("S") + c.name + "\r").c_str());
    keys_.push_text("e");
    review_buffer();
    const std::string out = captured_stdout();
    EXPECT_NE(out.find(std::string("Filename to save to => \r\n") + c.report + "\r" + numbered_lines(24, 30) + kEnd),
              std::string::npos)
        << out;
    EXPECT_EQ(keys_.queued(), 0u);
    struct stat st{};
    EXPECT_EQ(::lstat(c.name, &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

// A keyboard whose first read finds that more text has arrived from the
// line, as the display thread stores it while the prompt waits.
class ArrivingKeyboard : public platform::Keyboard {
 public:
  ArrivingKeyboard(platform::Keyboard* keys, std::string late) : keys_(keys), late_(std::move(late)) {}
  bool read_key(platform::KeyPress* out, bool wait) override {
    if (!late_.empty()) {
      store_received(late_);
      late_.clear();
    }
    return keys_->read_key(out, wait);
  }

 private:
  platform::Keyboard* keys_;
  std::string late_;
};

TEST_F(ReviewTest, TextArrivingDuringTheReplayIsNotReplayedButASaveTakesIt) {
  receive(numbered_lines(1, 30));
  ArrivingKeyboard arriving(&keys_, "late line\r\n");
  platform::set_keyboard(&arriving);
  keys_.push_text(" e");
  review_buffer();
  std::string out = captured_stdout();
  EXPECT_EQ(out, "\x1b[2J" + kTop + numbered_lines(1, 23) + kMore + kNextPage + numbered_lines(24, 30) + kEnd + "\x1b[2J");

  // A save replays the ring as it is when the save starts.
  ArrivingKeyboard again(&keys_, "later line\r\n");
  platform::set_keyboard(&again);
  keys_.push_text("Slate.txt\r");
  review_buffer();
  platform::set_keyboard(&keys_);
  EXPECT_EQ(torvane_test::read_file("late.txt"), numbered_lines(1, 30) + "late line\r\nlater line\r\n");
}

// The ring wrapped: the replay covers the 16383 bytes that follow the write
// position, which is the oldest byte.
class ReviewWrapTest : public ReviewTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReviewWrapTest, TheReplayCoversTheBytesAfterTheWritePosition) {
  const int extra = GetParam();
  std::string received;
  for (int i = 0; received.size() < static_cast<size_t>(kScrollbackSize + extra); ++i)
    received += "L" + std::to_string(i) + (i % 7 == 0 ? "ab\bc" : "") + "\r\n";
  received.resize(kScrollbackSize + extra);
  receive(received);
  ASSERT_EQ(shared().scrollback_pos, extra);
  answer("S;wrap.txt");
  review_buffer();
  const std::string shown = received.substr(received.size() - (kScrollbackSize - 1));
  EXPECT_EQ(torvane_test::read_file("wrap.txt"), replayed(shown));
}

INSTANTIATE_TEST_SUITE_P(Extra, ReviewWrapTest, ::testing::Values(0, 100, 8191));

TEST_F(ReviewTest, ABackspaceAtPositionZeroTakesBackTheByteAtTheRingsEnd) {
  std::string fill;
  while (fill.size() < static_cast<size_t>(kScrollbackSize - 1)) fill += "q\r";
  fill.resize(kScrollbackSize - 1);
  receive(fill);
  receive("z");  // the last position of the ring
  receive("\bw\r");  // from position 0 on
  ASSERT_EQ(shared().scrollback[kScrollbackSize - 1], 'z');
  ASSERT_EQ(shared().scrollback[0], '\b');
  answer("S;edge.txt");
  review_buffer();
  const std::string file = torvane_test::read_file("edge.txt");
  ASSERT_GE(file.size(), 5u);
  EXPECT_EQ(file.find('z'), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 3), "w\r\n");
}

}  // namespace
}  // namespace torvane::testing
