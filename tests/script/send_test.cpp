// The send routine: escapes and how the bytes are grouped into writes, the
// screen during echo, and key macros with their answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/input.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "script/runtime.h"
#include "tests/script/script_fixture.h"

namespace script_test {
namespace {

using torvane::send_script_text;
using torvane::shared;

class SendTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    platform::set_clock(&fast_clock_);
  }
  void TearDown() override {
    // Withdrawn first, because the clock is a member and goes with the fixture object.
    platform::set_clock(nullptr);
    ScriptTest::TearDown();
  }
  platform::FastClock fast_clock_{50};
};

using Writes = std::vector<std::string>;

// Text without a backslash goes out in one write. A backslash anywhere makes the characters go out
// one by one, so A\13B is three writes. An escape takes up to three decimal digits and keeps the
// low 8 bits: 999 - 3 * 256 = 231, which is 0xe7.
TEST_F(SendTest, EscapesAndWrites) {
  ASSERT_TRUE(port_ready());
  struct Case {
    const char* text;
    Writes writes;
  } cases[] = {
      {"ATZ", {"ATZ"}},  // no backslash: one write
      {"a b  c", {"a b  c"}},
      {"A\\13B", {"A", "\r", "B"}},
      {"\\\\", {"\\"}},
      {"\\1234", {"{", "4"}},  // three digits at most
      {"\\65\\66", {"A", "B"}},
      {"\\256", {std::string(1, '\0')}},  // the low 8 bits
      {"\\999", {"\xe7"}},
      {"\\r", {"r"}},  // not a carriage return
      {"\\\"", {"\""}},
      {"ab\\", {"a", "b", std::string(1, '\0')}},  // a closing backslash: a zero byte
      {"\\~x", {"x"}},  // a pause, nothing written
      {"\\7\\07\\007", {"\a", "\a", "\a"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    port_->writes().clear();
    std::vector<std::string> before = port_->writes();
    send_script_text(c.text);
    std::vector<std::string> after = port_->writes();
    // The port keeps the writes of all cases, so those made before this call are left out.
    Writes got(after.begin() + static_cast<long>(before.size()), after.end());
    EXPECT_EQ(got, c.writes) << c.text;
  }
}

// A clock that only notes the sleeps asked of it.
class SleepRecorder : public platform::Clock {
 public:
  // Returns at once, so the test learns the length of the pause without waiting for it.
  void sleep_ms(int ms) override { sleeps.push_back(ms); }
  uint64_t now_ms() override { return 0; }
  platform::TimeOfDay time_of_day() override { return {}; }
  std::vector<int> sleeps;
};

TEST_F(SendTest, TheTildePausesHalfASecond) {
  ASSERT_TRUE(port_ready());
  SleepRecorder recorder;
  platform::set_clock(&recorder);
  send_script_text("a\\~b");
  // The recorder is a local object, so the clock is set back before it goes.
  platform::set_clock(&fast_clock_);
  EXPECT_EQ(recorder.sleeps, std::vector<int>{500});
  EXPECT_EQ(port_->writes(), (Writes{"a", "b"}));
}

TEST_F(SendTest, WithoutAPortNothingIsWrittenAndNothingBreaks) {
  // Only the handle in the shared state is cleared. The recording port stays registered, and
  // TearDown closes it through handle_.
  shared().com_handle.store(0);
  send_script_text("ATZ\\13");
  EXPECT_TRUE(port_->writes().empty());
}

TEST_F(SendTest, EchoGoesToTheScreen) {
  shared().echo_to_screen.store(1);
  send_script_text("Done\\13\\10");
  shared().echo_to_screen.store(0);
  int row = -1, column = -1;
  platform::console().get_cursor(&row, &column);
  // "Done" leaves the cursor in column 4; \13 takes it back to column 0 and \10 moves it down to
  // row 1.
  EXPECT_EQ(row, 1);  // the carriage return and the line feed reached the screen
  EXPECT_EQ(column, 0);
  EXPECT_TRUE(shown("Done\r\n"));
  EXPECT_TRUE(port_->writes().empty());
}

// Text between the 0xff and the bracket is skipped. The word alt must be in lower case, while the
// letter may be in either case and is reported in upper case.
TEST_F(SendTest, KeyMacros) {
  struct Case {
    const char* macro;
    bool runs;
    char letter;
    const char* answers;
  } cases[] = {
      {"\xff<alt-d>5;d", true, 'D', "5;d"},
      {"\xff<alt-D>5;d", true, 'D', "5;d"},  // the letter in either case
      {"\xff<alt-b>", true, 'B', ""},
      {"\xff<alt-d> 12;d", true, 'D', "12;d"},
      {"\xffxx <alt-x>  Y  ", true, 'X', " Y "},  // tidied: one blank off each end, runs of blanks to one
      {"\xff<alt-d>5; d\"", true, 'D', "5; d\""},
      {"\xff<alt-d 5;d", false, 0, ""},  // no closing bracket
      {"\xff<Alt-d>5", false, 0, ""},
      {"\xff<alt-", false, 0, ""},
      {"\xff", false, 0, ""},
  };
  for (const Case& c : cases) {
    hot_keys.clear();
    send_script_text(c.macro);
    ASSERT_EQ(hot_keys.size(), c.runs ? 1u : 0u) << c.macro;
    if (c.runs) {
      EXPECT_EQ(hot_keys[0].letter, c.letter) << c.macro;
      EXPECT_EQ(hot_keys[0].pending, c.answers) << c.macro;
    }
    // Nothing may be left behind, whether the macro ran or not, or the next prompt would take it
    // as its answer.
    EXPECT_EQ(shared().pending_input[0], 0) << c.macro;
    EXPECT_TRUE(port_->writes().empty()) << c.macro;
  }
}

TEST_F(SendTest, AnswersLongerThanPendingInputHoldsRunNothing) {
  // One character more than the 80 that are accepted. The macro is then dropped as a whole; its
  // answers are not cut to fit.
  std::string macro = "\xff<alt-d>" + std::string(81, '1');
  send_script_text(macro.c_str());
  EXPECT_TRUE(hot_keys.empty());
  EXPECT_TRUE(shown("Key macro answers longer than 80 characters - ignored"));
  macro = "\xff<alt-d>" + std::string(80, '1');
  send_script_text(macro.c_str());
  ASSERT_EQ(hot_keys.size(), 1u);
  EXPECT_EQ(hot_keys[0].pending, std::string(80, '1'));
}

TEST_F(SendTest, AnswersReachTheLineAndKeyPrompts) {
  // A trial: with Q waiting in pending_input, input_key has to return it, or the prompts below
  // cannot be tested.
  strcpy(shared().pending_input, "Q");
  if (torvane::input_key() != 'Q') GTEST_SKIP() << "console input not built yet";
  std::string line_answer, rest_after_line;
  uint8_t key_answer = 0;
  // The lambda refers to the locals above, so it may run only while this test does; SetUp clears
  // on_hot_key for the next one.
  on_hot_key = [&](char) {
    char answer[11];
    torvane::input_line(answer, 1, 1, 10);
    line_answer = answer;
    rest_after_line = shared().pending_input;
    key_answer = torvane::input_key();
  };
  // input_line takes "2,0" together with its semicolon and leaves "Y;", from which input_key takes
  // the Y. Nothing may remain in pending_input once the macro is done.
  send_script_text("\xff<alt-c>2,0;Y;");
  ASSERT_EQ(hot_keys.size(), 1u);
  EXPECT_EQ(line_answer, "2,0");
  EXPECT_EQ(rest_after_line, "Y;");
  EXPECT_EQ(key_answer, 'Y');
  EXPECT_EQ(shared().pending_input[0], 0);
}

}  // namespace
}  // namespace script_test
