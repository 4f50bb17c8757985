// The matcher: the UUCP greeting, && and ||, the CONNECT and NO CARRIER
// gating, escape stripping, trimming and the order of the waitfor rules.
// Rule actions here are key macros whose answer names the rule, so that the
// hot-key recorder shows which rules fired.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/output.h"
#include "core/shared_state.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "tests/script/script_fixture.h"

namespace script_test {
namespace {

using torvane::run_matcher;
using torvane::shared;

class MatcherTest : public ScriptTest {
 protected:
  static void add(torvane::ScriptEntry* table, std::atomic<uint16_t>& count, const char* pattern,
                  const std::string& tag) {
    torvane::ScriptEntry& e = table[count.load()];
    strcpy(e.pattern, pattern);
    strcpy(e.action, tag.empty() ? "" : ("\xff<alt-z>" + tag).c_str());
    count.store(static_cast<uint16_t>(count.load() + 1));
  }
  static void whenever(const char* pattern, const std::string& tag) {
    add(shared().whenever_table, shared().whenever_count, pattern, tag);
  }
  static void waitfor(const char* pattern, const std::string& tag) {
    add(shared().waitfor_table, shared().waitfor_count, pattern, tag);
  }
  static void receive(const std::string& text) { strcpy(shared().received_line, text.c_str()); }
  static void append(const std::string& text) { strcat(shared().received_line, text.c_str()); }
  static std::string line() { return shared().received_line; }
  // The tags of the rules that fired, in order.
  static std::string fired() {
    std::string tags;
    for (const HotKeyCall& call : hot_keys) tags += (tags.empty() ? "" : ",") + call.pending;
    hot_keys.clear();
    return tags;
  }
  static void match(const std::string& text) {
    receive(text);
    run_matcher();
  }
};

TEST_F(MatcherTest, ColouredPromptLosesItsEscapeSequenceAndFires) {
  whenever("login:", "login");
  match("\x1b[1;33m login:");
  EXPECT_EQ(fired(), "login");
  EXPECT_EQ(line(), "");
}

TEST_F(MatcherTest, EscapeSequencesAreRemovedUpToTheirLetter) {
  whenever("zzz", "never");  // keeps the matcher working on the text
  match("a\x1b[0mb\x1b[1;31;40mc\x1b[2Jd");
  EXPECT_EQ(line(), "abcd");
  EXPECT_EQ(fired(), "");
}

TEST_F(MatcherTest, ASequenceCutAtTheEndOfABlockWaitsForItsRest) {
  whenever("login:", "login");
  match("abc\x1b[1;3");
  EXPECT_EQ(line(), "abc\x1b[1;3");
  EXPECT_EQ(fired(), "");
  append("3mlogin:");
  run_matcher();
  EXPECT_EQ(fired(), "login");
}

// Prompts as boards and hosts send them: colours changed inside the word,
// the character set chosen back (tput sgr0 sends ESC ( B ESC [ m), the
// cursor saved and restored, hidden, moved, the keypad mode set, a title
// set, characters inserted. Whatever the screen control, the prompt's text
// is what the rule sees.
TEST_F(MatcherTest, PromptsWithScreenControlInsideOrAroundThemFire) {
  struct Case {
    const char* text;
  } cases[] = {
      {"\x1b[1;33mPassword:"},
      {"Pass\x1b[1;33mword:"},
      {"\x1b[1;32mPassword\x1b(B\x1b[m: "},
      {"\x1b" "7\x1b[25;1HPassword:\x1b" "8"},
      {"\x1b" "7Password:"},
      {"Pass\x1b" "7word:"},
      {"\x1b" "8Password:"},
      {"\x1b=Password:"},
      {"\x1b>Password:"},
      {"\x1b(BPassword:"},
      {"\x1b)0Password:"},
      {"\x1b[?25lPassword:\x1b[?25h"},
      {"\x1b[2@Password:"},
      {"\x1b[1;5~Password:"},
      {"\x1b]0;The Board\x07Password:"},
      {"\x1b]2;The Board\x1b\\Password:"},
      {"\x1b" "cPassword:"},
      {"\x1b[0m\r\x1b[KPassword:"},
  };
  for (const Case& c : cases) {
    shared().whenever_count.store(0);
    whenever("Password:", "hit");
    match(c.text);
    EXPECT_EQ(fired(), "hit") << testing::PrintToString(std::string(c.text));
  }
}

TEST_F(MatcherTest, BothHalvesOrEitherHalf) {
  struct Case {
    const char* pattern;
    const char* text;
    bool fires;
  } cases[] = {
      {"Name&&Menu", "Menu: ... Name?", true},
      {"Name&&Menu", "Name? only", false},
      {"Yes||OK", "OK", true},
      {"Yes||OK", "Yes", true},
      {"Yes||OK", "No", false},
      {"&&x", "x", false},       // an empty half is never found
      {"a||", "a", true},
      {"||", "anything", false},
      {"a&&b||c", "a b||c", true},  // split at the "&&"
      {"a&&b||c", "a c", false},
  };
  for (const Case& c : cases) {
    shared().whenever_count.store(0);
    whenever(c.pattern, "hit");
    match(c.text);
    EXPECT_EQ(fired(), c.fires ? "hit" : "") << c.pattern << " / " << c.text;
    EXPECT_STREQ(shared().whenever_table[0].pattern, c.pattern);  // the test leaves it whole
  }
}

TEST_F(MatcherTest, ConnectRulesFireOnlyForTheDialler) {
  whenever("CONNECT", "connect");
  match("CONNECT 2400");  // the modem's own text on the display
  EXPECT_EQ(fired(), "");
  EXPECT_EQ(line(), "");  // emptied all the same
  shared().carrier_present.store(0x80);
  shared().connected.store(1);
  match("CONNECT");
  EXPECT_EQ(fired(), "");  // not handed over by the dialler
  shared().connect_by_dialer.store(1);
  match("CONNECT");
  EXPECT_EQ(fired(), "connect");
}

TEST_F(MatcherTest, NoCarrierRulesFireWhenADialledConnectionIsLost) {
  whenever("NO CARRIER", "lost");
  struct Case {
    uint8_t carrier, connected;
    bool fires;
  } cases[] = {{0, 1, true}, {0x80, 1, false}, {0, 0, false}, {0x80, 0, false}};
  for (const Case& c : cases) {
    shared().carrier_present.store(c.carrier);
    shared().connected.store(c.connected);
    match("NO CARRIER");
    EXPECT_EQ(fired(), c.fires ? "lost" : "") << int(c.carrier) << " " << int(c.connected);
    EXPECT_EQ(line(), "");
  }
}

// A modem behind a port server: the connection is the line's carrier and
// stays up when the call ends, so the modem's NO CARRIER result, on a line
// of its own, is the lost carrier of the call. The same words inside a
// line of the board's text are not.
class ConnectionCarrierPort : public RecordingPort {
 public:
  bool carrier_is_connection() override { return true; }
};

TEST_F(MatcherTest, TheModemsNoCarrierEndsACallOnALineWhoseCarrierIsTheConnection) {
  struct Case {
    const char* text;
    bool network;
    uint8_t connected;
    bool fires;
  } cases[] = {
      {"\r\nNO CARRIER\r\n", true, 1, true},
      {"login: \r\nNO CARRIER\r\n", true, 1, true},
      {"\r\nNO CARRIER", true, 1, true},  // its line end still on the way
      {"NO CARRIER", true, 1, true},
      {"\r\nNO CARRIER\r\n", true, 0, false},  // no dialled call to lose
      {"Say NO CARRIER to hang up\r\n", true, 1, false},
      {"\r\nNO CARRIERS here\r\n", true, 1, false},
      {"\r\nNO CARRIER\r\n", false, 1, false},  // a serial line has its carrier signal
  };
  const uint16_t plain = shared().com_handle.load();
  const uint16_t network = platform::serial_register(std::make_shared<ConnectionCarrierPort>());
  whenever("NO CARRIER", "lost");
  for (const Case& c : cases) {
    shared().com_handle.store(c.network ? network : plain);
    shared().carrier_present.store(0x80);
    shared().connected.store(c.connected);
    match(c.text);
    EXPECT_EQ(fired(), c.fires ? "lost" : "") << testing::PrintToString(std::string(c.text)) << c.network;
    EXPECT_EQ(line(), "");
    // Once told, the call is over: the same words again need a new call.
    if (c.fires) {
      EXPECT_EQ(shared().connected.load(), 0);
      match(c.text);
      EXPECT_EQ(fired(), "");
    }
  }
  shared().com_handle.store(plain);
  platform::serial_close(network);
}

TEST_F(MatcherTest, SplitRulesAndWaitforRulesAreNeverGated) {
  whenever("CONNECT||RING", "split");
  match("CONNECT 9600");
  EXPECT_EQ(fired(), "split");
  shared().whenever_count.store(0);
  waitfor("CONNECT", "waitfor");
  match("CONNECT 9600");
  EXPECT_EQ(fired(), "waitfor");
}

TEST_F(MatcherTest, WaitforRulesFireInTheirOrderOnePerCall) {
  waitfor("Name?", "first");
  waitfor("Menu:", "second");
  match("Menu: Name?");
  EXPECT_EQ(fired(), "first");
  EXPECT_EQ(shared().waitfor_cursor.load(), 1);
  match("Name?");
  EXPECT_EQ(fired(), "");
  match("Main Menu:");
  EXPECT_EQ(fired(), "second");
  EXPECT_EQ(shared().waitfor_cursor.load(), 2);
  // All done and no whenever rules: the text is simply emptied.
  match("Menu:");
  EXPECT_EQ(fired(), "");
  EXPECT_EQ(line(), "");
}

TEST_F(MatcherTest, AWheneverRuleTakesTheTextBeforeTheWaitforRule) {
  whenever("More?", "more");
  waitfor("More?", "waitfor");
  match("More?");
  EXPECT_EQ(fired(), "more");
  EXPECT_EQ(shared().waitfor_cursor.load(), 0);
}

TEST_F(MatcherTest, AFiringRuleUsesUpTheText) {
  whenever("login: guest", "long");
  whenever("login:", "short");
  match("login: guest");
  EXPECT_EQ(fired(), "long");
}

TEST_F(MatcherTest, ARuleWithoutActionStillTakesItsTurn) {
  waitfor("one", "");
  waitfor("two", "two");
  match("one two");
  EXPECT_EQ(fired(), "");
  EXPECT_EQ(shared().waitfor_cursor.load(), 1);
  EXPECT_EQ(line(), "");
}

TEST_F(MatcherTest, CaseIndependentMatchingFoldsTheReceivedText) {
  write_file("torvane.0", "set case independent\nwhenever \"login:\" call <alt-z>hit\n");
  torvane::read_script(0);
  match("Login:");
  EXPECT_EQ(fired(), "hit");
}

TEST_F(MatcherTest, TrimmingBeforeAndAfterMatching) {
  whenever("never seen", "never");
  match(std::string(120, 'a'));
  EXPECT_EQ(line().size(), 70u);
  // 350 characters: 50 go before matching, and of the 300 left 128 go after.
  match(std::string(350, 'b'));
  EXPECT_EQ(line().size(), 172u);
  match(std::string(100, 'c'));
  EXPECT_EQ(line().size(), 100u);
}

TEST_F(MatcherTest, NothingToMatchEmptiesTheText) {
  match("login:");
  EXPECT_EQ(line(), "");
}

TEST_F(MatcherTest, TheExpectedSystemsGreetingAsksForTheConversation) {
  strcpy(shared().called_hostname, "remote");
  // The display thread has turned the greeting's zero byte into a blank.
  match("CONNECT 2400\r\nlogin: uucp\r\n\x10Shere=remote \r\n");
  EXPECT_STREQ(shared().called_hostname, "remote");
  EXPECT_EQ(shared().uucp_requested.load(), 1);
  EXPECT_EQ(line(), "Shere=remote \r\n");
}

// The conversation sends the outgoing mail: only the system the script of
// this call names gets it. Every other greeting is a notice, and the
// terminal goes on.
TEST_F(MatcherTest, UucpGreetingForms) {
  struct Case {
    const char* text;
    const char* expected;  // called_hostname, as the script set it
    bool requested;
    const char* notice;    // the name in the notice, or null for none
  } cases[] = {
      {"\x10Shere=remote ", "remote", true, nullptr},
      {"\x10Shere= remote ", "remote", true, nullptr},
      {"\x10Shere=remote \x10Shere=remote ", "remote", true, nullptr},
      {"\x10Shere=other ", "remote", false, "other"},
      {"\x10Shere=remote ", "", false, "remote"},  // no UUCP names set
      {"\x10Shere=remotex ", "remote", false, "remotex"},
      {"\x10Shere=Remote ", "remote", false, "Remote"},
      {"\x10Shere=rem ", "remote", false, "rem"},
      {"\x10Shere", "remote", false, ""},  // the older greeting has no name
      {"\x10Shere ", "", false, ""},
      {"\x10Shere=other \x10Shere=remote ", "remote", true, "other"},
      {"\x10Shere=aaaaaaaaaabbbbbbbbbbccccccccccdddd", "aaaaaaaaaabbbbbbbbbbcccccccccc", false,
       "aaaaaaaaaabbbbbbbbbbccccccccccdddd"},
      {"Shere=remote ", "remote", false, nullptr},  // without its DLE it is only text
      {"\x10Sh", "remote", false, nullptr},
  };
  for (const Case& c : cases) {
    strcpy(shared().called_hostname, c.expected);
    shared().uucp_requested.store(0);
    torvane::capture_stdout();
    match(c.text);
    std::string out = torvane::captured_stdout();
    EXPECT_STREQ(shared().called_hostname, c.expected) << c.text;
    EXPECT_EQ(shared().uucp_requested.load(), c.requested ? 1 : 0) << c.text;
    if (c.notice == nullptr) {
      EXPECT_EQ(out.find("UUCP greeting"), std::string::npos) << c.text << out;
    } else {
      EXPECT_NE(out.find("\r\n UUCP greeting from \"" + std::string(c.notice) +
                         "\" ignored: no UUCP system expected under that name\r\n"),
                std::string::npos)
          << c.text << out;
    }
  }
}

TEST_F(MatcherTest, AnUnexpectedGreetingLeavesTheRestToTheRules) {
  strcpy(shared().called_hostname, "mailhost");
  whenever("login:", "login");
  torvane::capture_stdout();
  match("Welcome \x10Shere=bbs login:");
  torvane::captured_stdout();
  EXPECT_EQ(shared().uucp_requested.load(), 0);
  EXPECT_EQ(fired(), "login");
  // Shown once: the greeting is gone from the text.
  whenever("zzz", "never");
  match("Welcome \x10Shere=bbs menu");
  EXPECT_EQ(line(), "menu");
  torvane::capture_stdout();
  run_matcher();
  EXPECT_EQ(torvane::captured_stdout().find("UUCP greeting"), std::string::npos);
}

TEST_F(MatcherTest, GreetingComesBeforeTheRules) {
  strcpy(shared().called_hostname, "remote");
  whenever("Shere", "rule");
  match("\x10Shere=remote ");
  EXPECT_EQ(fired(), "");
  EXPECT_EQ(shared().uucp_requested.load(), 1);
}

TEST_F(MatcherTest, APausedMatcherOnlyEmptiesTheText) {
  whenever("login:", "login");
  torvane::set_matcher_paused(true);
  match("\x10Shere=remote login:");
  EXPECT_EQ(line(), "");
  EXPECT_EQ(shared().uucp_requested.load(), 0);
  EXPECT_EQ(fired(), "");
  torvane::set_matcher_paused(false);
  match("login:");
  EXPECT_EQ(fired(), "login");
}

TEST_F(MatcherTest, AWaitforActionThatReadsAnotherScriptStartsItAtItsFirstRule) {
  write_file("next.scr", "waitfor \"a\"\nwaitfor \"b\"\n");
  waitfor("go", "load");
  on_hot_key = [](char) { torvane::read_script_file("next.scr"); };
  match("go");
  EXPECT_EQ(fired(), "load");
  EXPECT_EQ(shared().waitfor_count.load(), 2);
  EXPECT_EQ(shared().waitfor_cursor.load(), 0);
}

}  // namespace
}  // namespace script_test
