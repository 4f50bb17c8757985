// The dialer of the whole program in real tmux, read from the virtual
// modem's line trace: the exact dial commands, the blank that gives up a
// call on Esc and on Space, and a busy number redialled until it answers.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

using torvane_e2e::Session;

class Dialer : public ProgramTest {
 protected:
  // What the program sent from the first occurrence of `from` on.
  std::string sent_from(const std::string& from) {
    std::string sent = session_.trace().sent;
    size_t at = sent.find(from);
    return at == std::string::npos ? std::string() : sent.substr(at);
  }

  // Picks entry n with D (tone) or P (pulse) in the directory.
  void dial(int n, char key) {
    open_directory();
    answer(std::to_string(n));
    ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
    ASSERT_TRUE(session_.type(std::string(1, key)));
  }
};

struct DialCase {
  const char* name;
  const char* phone;
  const char* script;  // torvane.4, or nullptr for none
  char key;
  const char* command;
};

const DialCase kDialCases[] = {
    {"Tone", "(555) 123-4567,,22", nullptr, 'd', "ATDT5551234567,,22\r"},
    {"ToneWithPrefixAndSuffix", "(555) 123-4567,,22", "set dialprefix *70,\nset dialsuffix ;\n", 'd',
     "ATDT*70,5551234567,,22;\r"},
    {"Pulse", "(555) 123-4567,,22", nullptr, 'p', "ATDP5551234567,,22\r"},
    {"PulseWithKeypadLetters", "1-555-GETHELP", "set dialprefix *70,\nset dialsuffix ;\n", 'p',
     "ATDP*70,15554384357;\r"},
};

class DialCommand : public Dialer, public ::testing::WithParamInterface<DialCase> {};

// The dial command's bytes on the line are exact; Esc then gives up with
// one blank and returns to the terminal, where typing reaches the modem.
TEST_P(DialCommand, BytesOnTheLineAreExactAndEscAbortsWithOneBlank) {
  const DialCase& c = GetParam();
  std::map<std::string, std::string> files = {
      {"torvane.pho", phone_file({{4, phone_entry("Pauses and codes", c.phone)}})},
      {"vmodem.book", "555123456722 connect-after 30\n15554384357 connect-after 30\n"}};
  if (c.script) files["torvane.4"] = c.script;
  start(files);
  dial(4, c.key);
  ASSERT_TRUE(wait_for_sent(c.command)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Press SpaceBar to recycle, ESC to abort")) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();
  ASSERT_TRUE(session_.type("ATI0"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(wait_for_sent("ATI0\r")) << session_.describe();
  EXPECT_EQ(sent_from(c.command), std::string(c.command) + " ATI0\r") << session_.describe();
  // The blank gave the ringing call up; with the suffix ';' the modem was
  // back in command mode already, and the blank went to it.
  if (!c.script) {
    EXPECT_TRUE(session_.wait_for_trace_note("call abandoned")) << session_.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, DialCommand, ::testing::ValuesIn(kDialCases),
                         [](const ::testing::TestParamInfo<DialCase>& info) { return std::string(info.param.name); });

TEST_F(Dialer, SpaceGivesUpTheCallWithTwoBlanksAndRedials) {
  start({{"torvane.pho", phone_file({{9, phone_entry("Rings and rings", "555-0142")}})},
         {"vmodem.book", "5550142 connect-after 30\n"}});
  dial(9, 'd');
  ASSERT_TRUE(session_.wait_for_trace_note("dialling 5550142")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Press SpaceBar to recycle, ESC to abort")) << session_.describe();
  ASSERT_TRUE(session_.keys({"Space"}));
  ASSERT_TRUE(session_.wait_for_text("Redial attempt # 1")) << session_.describe();
  ASSERT_TRUE(wait_for_notes("dialling 5550142", 2)) << session_.describe();
  // One blank at the key, one when the pass has ended, then the dial again.
  EXPECT_EQ(sent_from("ATDT5550142\r"), "ATDT5550142\r  ATDT5550142\r") << session_.describe();
  EXPECT_GE(count_notes("call abandoned"), 1) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();
}

// The modem of README's example, whose BUSY comes 800 ms after the dial,
// within the dialer's first second: the BUSY ends the attempt, instead of
// being emptied out with the echo while the attempt waits out the carrier
// time.
TEST_F(Dialer, ABusyWithinTheFirstSecondIsSeenAndRedialled) {
  start({{"torvane.pho", phone_file({{3, phone_entry("Busy board", "555-0110")}})}, {"vmodem.book", "5550110 busy\n"}},
        {}, nullptr, 800);
  dial(3, 'd');
  ASSERT_TRUE(wait_for_notes("result BUSY", 1)) << session_.describe();
  // Far less than the thirty seconds of the carrier wait.
  ASSERT_TRUE(session_.wait_for_text("Redial attempt # 1", 15000)) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("BUSY")) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();
}

struct CommandLineDial {
  const char* name;
  const char* entry;     // the #N argument
  const char* digits;    // the number as the modem sees it
  const char* wait_for;  // on the screen before Esc is pressed
};

class EscOnACommandLineDial : public Dialer, public ::testing::WithParamInterface<CommandLineDial> {};

// A dial started by the #N option runs on the main thread, beside the
// keyboard thread: Esc on a busy or a ringing number still reaches the
// dialer, which gives the call up with its blank and stops redialling,
// instead of going to the modem as a typed key.
TEST_P(EscOnACommandLineDial, StopsTheDialAndTheRedial) {
  const CommandLineDial& c = GetParam();
  start({{"torvane.pho", phone_file({{3, phone_entry("Busy board", "555-0110")}, {6, phone_entry("Rings", "555-0140")}})},
         {"vmodem.book", "5550110 busy\n5550140 connect-after 30\n"}},
        {c.entry}, nullptr, 800);
  ASSERT_TRUE(session_.wait_for_text(c.wait_for, 15000)) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();
  EXPECT_EQ(session_.trace().sent.find('\x1b'), std::string::npos) << session_.describe();
  // The terminal is back: typing reaches the modem, and no dial follows.
  const std::string dialling = std::string("dialling ") + c.digits;
  const int dials = count_notes(dialling);
  ASSERT_TRUE(session_.type("ATI0"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_received("TORVANE VMODEM")) << session_.describe();
  EXPECT_EQ(count_notes(dialling), dials) << session_.describe();
}

INSTANTIATE_TEST_SUITE_P(Numbers, EscOnACommandLineDial,
                         ::testing::Values(CommandLineDial{"Busy", "#3", "5550110", "Redial attempt # 1"},
                                           CommandLineDial{"Ringing", "#6", "5550140", "Press SpaceBar to recycle"}),
                         [](const ::testing::TestParamInfo<CommandLineDial>& info) { return std::string(info.param.name); });

struct RedialLimit {
  const char* name;
  const char* script;  // torvane.3
  int redials;         // the redials made before the dial gives up
  int exit_code;       // -1: the program goes on
};

class RedialCount : public Dialer, public ::testing::WithParamInterface<RedialLimit> {};

// The script's redial count ends the dial of a number that stays busy:
// with an exit code (an unattended call, started with #N) the program ends
// with that code, without one the terminal is the user's again.
TEST_P(RedialCount, EndsTheDialOfABusyNumber) {
  const RedialLimit& c = GetParam();
  start({{"torvane.pho", phone_file({{3, phone_entry("Busy board", "555-0110")}})},
         {"torvane.3", c.script},
         {"vmodem.book", "5550110 busy\n"}},
        {"#3"}, nullptr, 800);
  if (c.exit_code >= 0) {
    int code = -1;
    ASSERT_TRUE(session_.wait_for_exit(&code, 60000)) << session_.describe();
    EXPECT_EQ(code, c.exit_code) << session_.describe();
  } else {
    ASSERT_TRUE(session_.wait_for_text("Redial count of " + std::to_string(c.redials) + " reached", 60000))
        << session_.describe();
    ASSERT_TRUE(session_.type("ATI0"));
    ASSERT_TRUE(session_.keys({"Enter"}));
    ASSERT_TRUE(session_.wait_for_received("TORVANE VMODEM")) << session_.describe();
    EXPECT_FALSE(session_.exited()) << session_.describe();
  }
  EXPECT_EQ(count_notes("dialling 5550110"), c.redials + 1) << session_.describe();
  EXPECT_EQ(count_notes("result BUSY"), c.redials + 1) << session_.describe();
}

INSTANTIATE_TEST_SUITE_P(Scripts, RedialCount,
                         ::testing::Values(RedialLimit{"ExitCode", "set redialct 2 exit 3\n", 2, 3},
                                           RedialLimit{"ExitWithoutCode", "set redialct 1 exit\n", 1, 1},
                                           RedialLimit{"NoExit", "set redialct 2\n", 2, -1}),
                         [](const ::testing::TestParamInfo<RedialLimit>& info) { return std::string(info.param.name); });

TEST_F(Dialer, BusyNumberIsRedialledUntilItAnswersAndTheScriptLogsIn) {
  std::string demo = torvane_e2e::demo_host_binary();
  if (demo.empty()) GTEST_SKIP() << "the demo host is not built";
  start({{"torvane.pho", phone_file({{3, phone_entry("Busy board", "555-0110")}})},
         {"torvane.3", source_file("tools/run_template/torvane.1")},
         {"vmodem.book", "5550110 busy\n"}},
        {"#3"}, nullptr, kModemLikeDelayMs);
  ASSERT_TRUE(session_.wait_for_text("Redial attempt # 2")) << session_.describe();
  ASSERT_TRUE(wait_for_notes("result BUSY", 3)) << session_.describe();
  // The line is free now: the modem reads its book at every dial.
  write_file("vmodem.book", "5550110 exec " + demo + "\n");
  ASSERT_TRUE(session_.wait_for_received("End of bulletins. Press Enter.", 30000)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Main menu")) << session_.describe();

  int busy = count_notes("result BUSY");
  EXPECT_GE(busy, 3);
  EXPECT_EQ(count_notes("result CONNECT"), 1);
  // Each busy attempt was given up with one blank before the next dial.
  std::string expected;
  for (int i = 0; i < busy; ++i) expected += "ATDT5550110\r ";
  expected += "ATDT5550110\rguest\rdemo\r\rBYY\r";
  EXPECT_EQ(sent_from("ATDT5550110\r"), expected) << session_.describe();
}

}  // namespace
}  // namespace torvane_e2e_program
