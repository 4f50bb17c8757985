// Entry scripts of the whole program in real tmux: the script of make run's
// demo BBS entry logs in and answers the "More?" prompts by itself, chosen
// with Alt-D or dialled with #N at start-up; a whenever rule for NO CARRIER
// redials through the directory.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_dialing/net_modem.h"
#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

class EntryScript : public ProgramTest {
 protected:
  // make run's directory entry 1 and its script, the demo BBS behind the
  // virtual modem.
  void start_with_demo_board(std::vector<std::string> args = {}) {
    std::string demo = torvane_e2e::demo_host_binary();
    if (demo.empty()) GTEST_SKIP() << "the demo host is not built";
    start({{"torvane.pho", phone_file({{1, phone_entry("Torvane demo BBS", "555-0100")}})},
           {"torvane.1", source_file("tools/run_template/torvane.1")},
           {"vmodem.book", "5550100 exec " + demo + "\n"}},
          args);
  }

  // The script has logged in, read all bulletins (a "More?" prompt answered
  // for each further page) and is back at the main menu.
  void expect_logged_in_and_bulletins_read() {
    ASSERT_TRUE(wait_for_received_count("More? (Y/n)", 2)) << session_.describe();
    ASSERT_TRUE(session_.wait_for_received("End of bulletins. Press Enter.")) << session_.describe();
    ASSERT_TRUE(wait_for_received_count("Your choice: ", 2)) << session_.describe();
    ASSERT_TRUE(session_.wait_for_text("Main menu")) << session_.describe();
    torvane_e2e::LineTrace t = session_.trace();
    size_t dial = t.sent.find("ATDT5550100\r");
    ASSERT_NE(dial, std::string::npos) << session_.describe();
    // What the script sent after the dial, and nothing else: name,
    // password, Enter for the menu, B, a Y for each More?, Enter.
    EXPECT_EQ(t.sent.substr(dial + 12), "guest\rdemo\r\rBYY\r") << session_.describe();
    EXPECT_NE(t.received.find("Welcome, guest!"), std::string::npos);
  }

  bool wait_for_received_count(const std::string& text, int count) {
    return torvane_e2e::wait_until(
        [&] {
          std::string r = session_.trace().received;
          int n = 0;
          for (size_t at = r.find(text); at != std::string::npos; at = r.find(text, at + 1)) ++n;
          return n >= count;
        },
        20000);
  }
};

TEST_F(EntryScript, AltDEntryAndDLogsInToTheDemoBoardAndAnswersMore) {
  start_with_demo_board();
  open_directory();
  answer("1");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Torvane demo BBS\"")) << session_.describe();
  expect_logged_in_and_bulletins_read();
}

TEST_F(EntryScript, HashNOnTheCommandLineDialsAndLogsInWithNoKeyTyped) {
  start_with_demo_board({"#1"});
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Torvane demo BBS\"")) << session_.describe();
  expect_logged_in_and_bulletins_read();
}

// A script paused with Alt-L belongs to the script it paused: the dial
// reads the entry's own script, which answers its log-in as ever.
TEST_F(EntryScript, ADialAfterAPauseRunsTheEntrysScript) {
  start_with_demo_board();
  ASSERT_TRUE(session_.wait_for_text("torvane.0")) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-l"}));
  ASSERT_TRUE(session_.wait_for_text("ScriptFile (L,U,P) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("P"));
  ASSERT_TRUE(session_.wait_for_text("Script is now PAUSED")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_no_text("Script is now PAUSED")) << session_.describe();
  open_directory();
  answer("1");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Torvane demo BBS\"")) << session_.describe();
  expect_logged_in_and_bulletins_read();
}

// The remote ends every call at once; the entry's whenever rule for NO
// CARRIER opens the directory with answers and dials the entry again.
TEST_F(EntryScript, WheneverNoCarrierCallsAltDWithAnswersAndRedials) {
  start({{"torvane.pho", phone_file({{12, phone_entry("Short calls", "555-0177")}})},
         {"torvane.12", "; dial again whenever the line drops\nwhenever \"NO CARRIER\" call <alt-d> 12;d\n"},
         {"short_call.sh", "printf 'Hello from a short call\\r\\n'\nsleep 4\n"},
         {"vmodem.book", "5550177 exec sh short_call.sh\n"}},
        {"#12"}, nullptr, kModemLikeDelayMs);
  ASSERT_TRUE(wait_for_notes("result CONNECT", 3, 40000)) << session_.describe();
  EXPECT_GE(count_notes("dialling 5550177"), 3);
  std::string sent = session_.trace().sent;
  EXPECT_EQ(sent.substr(sent.find("ATDT5550177\r")).rfind("ATDT5550177\rATDT5550177\rATDT5550177\r", 0), 0u)
      << session_.describe();
  ASSERT_TRUE(wait_for_received_count("Hello from a short call", 3)) << session_.describe();
}

// A host that dresses its prompt the way a Linux login or a door does:
// a colour, then tput sgr0 (ESC ( B ESC [ m) between the word and its
// colon. The entry's script answers it as it would a plain prompt.
TEST_F(EntryScript, AWaitforRuleAnswersAPromptWithTheCharacterSetChosenInside) {
  start({{"torvane.pho", phone_file({{3, phone_entry("Dressed prompt", "555-0133")}})},
         {"torvane.3", "waitfor \"Password:\" send \"demo\\13\"\n"},
         {"dressed.sh",
          "stty sane -echo\n"
          "printf '\\033[1;32mPassword\\033(B\\033[m: '\n"
          "IFS= read -r answer\n"
          "printf '\\r\\nThe script answered [%s]\\r\\n' \"$answer\"\n"
          "read -r rest\n"},
         {"vmodem.book", "5550133 exec sh dressed.sh\n"}},
        {"#3"});
  ASSERT_TRUE(session_.wait_for_text("The script answered [demo")) << session_.describe();
  std::string sent = session_.trace().sent;
  EXPECT_EQ(sent.substr(sent.find("ATDT5550133\r") + 12), "demo\r") << session_.describe();
}

// A modem behind a port server: the TCP connection stays up when the board
// hangs up, and the modem's NO CARRIER is all the line says of it. The
// entry's rule for NO CARRIER redials as it does on a serial line.
TEST_F(EntryScript, WheneverNoCarrierRedialsThroughAModemOnATcpLine) {
  NetModem modem("Welcome to the board\r\nlogin: ", "guest\r", 1);
  ASSERT_TRUE(modem.listen());
  std::string config = kModemConfig;
  config.replace(config.find("VMODEM"), 6, modem.url());
  torvane_e2e::SessionOptions o;
  o.files = {{"torvane.dat", config},
             {"torvane.pho", phone_file({{12, phone_entry("Board on a network modem", "555-0177")}})},
             {"torvane.12",
              "waitfor \"login:\" send \"guest\\13\"\n"
              "whenever \"NO CARRIER\" call <alt-d> 12;d\n"}};
  o.args = {"#12"};
  ASSERT_TRUE(session_.start(o)) << session_.describe();
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return modem.hang_ups() == 1; }, 20000))
      << session_.describe() << modem.received();
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return modem.dials() == 2; }, 20000))
      << session_.describe() << modem.received();
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Board on a network modem\"")) << session_.describe();
}

// A rule's key macro opens the dialing directory without answers: the
// directory is the user's to answer, on the screen as if Alt-D was pressed.
// Every key typed goes to its prompts, in its order, none past them to the
// board; keys typed one by one as a person types, or pasted at once.
class MacroPrompt : public EntryScript, public ::testing::WithParamInterface<bool> {};

TEST_P(MacroPrompt, GetsTheKeysTheUserTypes) {
  const bool at_once = GetParam();
  std::string demo = torvane_e2e::demo_host_binary();
  if (demo.empty()) GTEST_SKIP() << "the demo host is not built";
  start({{"torvane.pho", phone_file({{1, phone_entry("Torvane demo BBS", "555-0100")}})},
         {"torvane.1", "waitfor \"login:\" call <alt-d>\n"},
         {"vmodem.book", "5550100 exec " + demo + "\n"}},
        {"#1"});
  ASSERT_TRUE(session_.wait_for_received("login: ")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Enter Record# (Range: 1 to 20,")) << session_.describe();
  if (at_once) {
    ASSERT_TRUE(session_.type("01\r"));
  } else {
    ASSERT_TRUE(session_.type("0"));
    ASSERT_TRUE(session_.wait_for_text("0 or blank to quit) => 0")) << session_.describe();
    ASSERT_TRUE(session_.type("1"));
    ASSERT_TRUE(session_.wait_for_text("0 or blank to quit) => 01")) << session_.describe();
    ASSERT_TRUE(session_.keys({"Enter"}));
  }
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("q"));
  ASSERT_TRUE(session_.wait_for_no_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  // Typed at the terminal now, the keys go to the board again.
  ASSERT_TRUE(session_.type("x"));
  ASSERT_TRUE(wait_for_sent("x")) << session_.describe();
  std::string sent = session_.trace().sent;
  EXPECT_EQ(sent.substr(sent.find("ATDT5550100\r") + 12), "x") << session_.describe();
}

INSTANTIATE_TEST_SUITE_P(Typing, MacroPrompt, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PastedAtOnce" : "KeyByKey";
                         });

}  // namespace
}  // namespace torvane_e2e_program
