#include "dialing/dialer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "core/line_handover.h"
#include "core/shared_state.h"
#include "fake_modem.h"
#include "platform/system/clock.h"
#include "platform/keyboard/keyboard.h"
#include "tests/serial/temp_dir.h"

namespace torvane {
namespace {

using testing::DialOutcome;
using testing::FakeModem;

struct DialCase {
  char method;
  const char* prefix;
  const char* phone;
  const char* suffix;
  const char* expected;
};

TEST(DialCommand, KeepsOnlyDialableCharacters) {
  const DialCase cases[] = {
      {'T', "", "(555) 123-4567,,22", "", "ATDT5551234567,,22\r"},
      {'T', "*70,", "(555) 123-4567,,22", ";", "ATDT*70,5551234567,,22;\r"},
      {'P', "", "(555) 123-4567,,22", "", "ATDP5551234567,,22\r"},
      {'T', "", "1-555-GETHELP", "", "ATDT15554384357\r"},
      {'T', "", "qz#*./", "", "ATDT#*\r"},
      {'T', "", "", "", "ATDT\r"},
  };
  for (const DialCase& c : cases) {
    char out[151];
    build_dial_command(out, sizeof out, c.method, c.prefix, c.phone, c.suffix);
    EXPECT_STREQ(out, c.expected) << c.phone;
  }
}

TEST(DialCommand, KeypadLetters) {
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  const char* digits = "22233344455566670778889990";
  for (int i = 0; i < 26; ++i) {
    char want = digits[i] == '0' ? 0 : digits[i];
    EXPECT_EQ(keypad_digit(letters[i]), want) << letters[i];
    EXPECT_EQ(keypad_digit(static_cast<char>(letters[i] - 32)), want) << letters[i];
  }
  EXPECT_EQ(keypad_digit('1'), 0);
}

// Runs no real time; counts the one-second pauses of the dial wait.
class CountingClock : public platform::FastClock {
 public:
  CountingClock() : FastClock(1000000) {}
  void sleep_ms(int ms) override {
    if (ms == 1000) ++seconds;
    FastClock::sleep_ms(ms);
  }
  int seconds = 0;
};

class DialWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::set_clock(&fast_clock_);
    platform::set_keyboard(&keys_);
    std::strcpy(shared().current_entry.name, "Test board");
    std::strcpy(shared().current_entry.phone, "(555) 123-4567");
    shared().current_entry.parity = 'N';
    shared().current_entry.data_bits = 8;
    std::strcpy(shared().current_entry.stop_bits, "1");
    shared().current_entry.bit_rate = 2400;
  }
  void TearDown() override {
    platform::set_keyboard(nullptr);
    platform::set_clock(nullptr);
    if (shared().com_handle) platform::serial_close(shared().com_handle);
  }

  std::shared_ptr<FakeModem> install(std::deque<DialOutcome> outcomes) {
    auto modem = std::make_shared<FakeModem>(std::move(outcomes));
    shared().com_handle = platform::serial_register(modem);
    return modem;
  }

  CountingClock fast_clock_;
  platform::ScriptedKeyboard keys_;
};

constexpr char kDial[] = "ATDT5551234567\r";

TEST_F(DialWaitTest, ResultWordsRedialUntilTheCarrierComes) {
  auto modem = install({{"BUSY\r\n"}, {"busy\r\n"}, {"NO CARRIER\r\n"}, {"NO DIALTONE\r\n"}, {"", true}});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 5);
  // Each attempt is given up with one blank before the next dial.
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += std::string(kDial) + " ";
  expected += kDial;
  EXPECT_EQ(modem->written(), expected);
  EXPECT_EQ(shared().connected, 1);
  EXPECT_EQ(shared().dialing, 0);
  EXPECT_EQ(shared().connect_by_dialer, 0);
  // Each word ended its attempt at once: only the pause before the first dial.
  EXPECT_EQ(fast_clock_.seconds, 1);
}

struct EarlyAnswer {
  const char* name;
  bool echo;
  const char* answer;
};

class DialWaitEarlyTest : public DialWaitTest, public ::testing::WithParamInterface<EarlyAnswer> {};

// The modem answers within the dialer's first second, behind its echo of
// the dial command or (E0) without one: the answer ends the attempt as a
// later one would, instead of being emptied out with the echo.
TEST_P(DialWaitEarlyTest, AnAnswerWithinTheFirstSecondEndsTheAttempt) {
  const EarlyAnswer& c = GetParam();
  DialOutcome early{c.answer};
  early.echo = c.echo;
  early.at_once = true;
  auto modem = install({early, {"", true}});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 2);
  EXPECT_EQ(shared().connected, 1);
  // The first pause, and at most a pass per line end before the word;
  // never the thirty passes of a time-out.
  EXPECT_LE(fast_clock_.seconds, 3);
}

INSTANTIATE_TEST_SUITE_P(Answers, DialWaitEarlyTest,
                         ::testing::Values(EarlyAnswer{"BusyBehindTheEcho", true, "\r\nBUSY\r\n"},
                                           EarlyAnswer{"NoDialtoneBehindTheEcho", true, "\r\nNO DIALTONE\r\n"},
                                           EarlyAnswer{"BusyWithoutEcho", false, "\r\nBUSY\r\n"},
                                           EarlyAnswer{"NoCarrierWithoutEcho", false, "NO CARRIER\r\n"}),
                         [](const ::testing::TestParamInfo<EarlyAnswer>& info) { return std::string(info.param.name); });

// What the modem says about the call the dialer gave up (its NO CARRIER
// after the blank) came before the redial: it does not end the new
// attempt, even from a modem that does not echo.
TEST_F(DialWaitTest, TheAnswerToTheCallGivenUpDoesNotEndTheRedial) {
  shared().carrier_wait_seconds = 3;
  DialOutcome busy{"BUSY\r\n"};
  busy.at_once = true;
  auto modem = install({busy, {""}, {"", true}});
  modem->set_abandon_answer("\r\nNO CARRIER\r\n");
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 3);
  EXPECT_EQ(shared().connected, 1);
  // The first pause, then the second attempt's three passes to its time-out.
  EXPECT_EQ(fast_clock_.seconds, 1 + 3);
}

TEST_F(DialWaitTest, NoAnswerRunsToTheTimeOut) {
  shared().carrier_wait_seconds = 3;
  auto modem = install({{"NO ANSWER\r\n"}, {"", true}});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 2);
  EXPECT_EQ(shared().connected, 1);
  EXPECT_EQ(fast_clock_.seconds, 1 + 3);
}

TEST_F(DialWaitTest, CarrierAlreadyPresentConnectsWithoutAPass) {
  auto modem = install({});
  shared().carrier_present = platform::kCarrierDetect;
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->written(), kDial);
  EXPECT_EQ(shared().connected, 1);
}

TEST_F(DialWaitTest, ConnectLineHandsTheRemotesFirstTextToTheTerminal) {
  auto modem = install({{"CONNECT 2400\r\nWelcome to the board\r\n", false, true}});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 1);
  EXPECT_EQ(shared().connected, 1);
  EXPECT_EQ(shared().carrier_present, platform::kCarrierDetect);
  // What followed CONNECT is still waiting for the display thread.
  uint8_t rest[64] = {};
  size_t got = 0;
  ASSERT_EQ(platform::serial_read(shared().com_handle, rest, sizeof rest, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), got), "\nWelcome to the board\r\n");
}

// A modem behind a port server (tcp://, telnet://): the connection is the
// carrier line, so only the modem's CONNECT tells the call is up.
class ModemOnANetworkLine : public FakeModem {
 public:
  using FakeModem::FakeModem;
  bool carrier_is_connection() override { return true; }
  int get_modem_input(uint8_t* signals) override {
    *signals = platform::kCarrierDetect;
    return 0;
  }
};

// The CONNECT and the board's first words come at once, before the attempt
// begins, and are read together with it: the words are the terminal's, not
// the dialer's (they were dropped with the dialer's copy of the answer).
TEST_F(DialWaitTest, TheRemotesFirstWordsReadWithTheConnectGoToTheTerminal) {
  DialOutcome at_once{"\r\nCONNECT 9600\r\nWelcome to the board\r\n"};
  at_once.at_once = true;
  auto modem = std::make_shared<ModemOnANetworkLine>(std::deque<DialOutcome>{at_once});
  shared().com_handle = platform::serial_register(modem);
  shared().carrier_present = platform::kCarrierDetect;
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->dial_count(), 1);
  EXPECT_EQ(shared().connected, 1);
  uint8_t rest[64] = {};
  size_t got = 0;
  ASSERT_EQ(platform::serial_read(shared().com_handle, rest, sizeof rest, &got), 0);
  const std::string for_the_terminal = take_handed_back_bytes() + std::string(reinterpret_cast<char*>(rest), got);
  EXPECT_EQ(for_the_terminal, "\nWelcome to the board\r\n");
}

TEST_F(DialWaitTest, EscAbortsWithOneBlank) {
  auto modem = install({});
  keys_.push(platform::KeyPress{27, 1});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->written(), std::string(kDial) + " ");
  EXPECT_EQ(shared().connected, 0);
  EXPECT_EQ(shared().dialing, 0);
}

// A line that never stops sending (a device streaming text with no
// carrier signal, noise on a line without a modem): the start of each
// attempt empties what was waiting, not the stream without end, so that
// the dial reaches its key check and Esc gives the keyboard back.
class EndlessLine : public FakeModem {
 public:
  EndlessLine() : FakeModem({}) {}
  int read(uint8_t* buffer, size_t n, size_t* got) override {
    size_t k = std::min(n, left);
    std::memset(buffer, 'x', k);
    left -= k;
    taken += k;
    *got = k;
    return 0;
  }
  int get_receive_queue(platform::QueueCount* out) override {
    *out = platform::QueueCount{static_cast<uint16_t>(std::min<size_t>(left, 4096)), 4096};
    return 0;
  }
  size_t left = 20000000;  // far more than any queue holds at once
  size_t taken = 0;
};

TEST_F(DialWaitTest, EscStopsTheDialOfALineThatNeverStopsSending) {
  auto line = std::make_shared<EndlessLine>();
  shared().com_handle = platform::serial_register(line);
  keys_.push(platform::KeyPress{27, 1});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(line->written(), std::string(kDial) + " ");
  EXPECT_EQ(shared().dialing, 0);
  EXPECT_LT(line->taken, 100000u);
}

// On a line that keeps sending without a line end, each pass reads what
// was waiting at its start and moves on: the wait for the carrier ends at
// its time, and Space gives up the attempt, instead of reading for ever.
struct StreamingCase {
  const char* name;
  bool space;        // Space pressed during the first attempt
  int passes_first;  // passes the first attempt runs
};

class DialWaitStreamingTest : public DialWaitTest, public ::testing::WithParamInterface<StreamingCase> {};

TEST_P(DialWaitStreamingTest, TheWaitEndsWhileBytesKeepComing) {
  const StreamingCase& c = GetParam();
  auto line = std::make_shared<EndlessLine>();
  shared().com_handle = platform::serial_register(line);
  shared().carrier_wait_seconds = 3;
  torvane_test::TempDir dir;  // the script is read from the current directory
  {
    std::ofstream script("torvane.7", std::ios::binary);
    script << "set redialct 1\r\n";
  }
  if (c.space) keys_.push(platform::KeyPress{' ', 57});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(shared().dialing, 0);
  const std::string written = line->written();
  // Both attempts went out, the first given up with its blank(s).
  ASSERT_EQ(written.find(kDial), 0u) << written;
  EXPECT_NE(written.find(kDial, 1), std::string::npos) << written;
  // The first pause, the passes of the first attempt, three of the second.
  EXPECT_EQ(fast_clock_.seconds, 1 + c.passes_first + 3);
  EXPECT_LT(line->taken, 100000u);
}

INSTANTIATE_TEST_SUITE_P(Keys, DialWaitStreamingTest,
                         ::testing::Values(StreamingCase{"TimeOut", false, 3}, StreamingCase{"Space", true, 1}),
                         [](const ::testing::TestParamInfo<StreamingCase>& info) { return std::string(info.param.name); });

TEST_F(DialWaitTest, SpaceRecyclesWithTwoBlanks) {
  auto modem = install({{""}, {"", true}});
  keys_.push(platform::KeyPress{' ', 57});
  dial_entry('T', 7, nullptr);
  EXPECT_EQ(modem->written(), std::string(kDial) + "  " + kDial);
  EXPECT_EQ(shared().connected, 1);
}

TEST_F(DialWaitTest, PrefixAndSuffixComeFromTheScriptSettings) {
  auto modem = install({{"", true}});
  torvane_test::TempDir dir;  // the script is read from the current directory
  ASSERT_EQ(std::filesystem::current_path(), dir.path());
  {
    std::ofstream script("torvane.7", std::ios::binary);
    script << "set dialprefix *70,\r\nset dialsuffix ;\r\n";
  }
  std::strcpy(shared().current_entry.phone, "(555) 123-4567,,22");
  dial_entry('P', 7, nullptr);
  EXPECT_EQ(modem->written().substr(0, 25), "ATDP*70,5551234567,,22;\r");
}

// The longest prefix and suffix a script can set around the longest
// number: the whole command goes out, ended by its carriage return,
// instead of a number cut short that the modem would never dial.
TEST_F(DialWaitTest, TheLongestPrefixNumberAndSuffixGoOutWhole) {
  auto modem = install({{"", true}});
  torvane_test::TempDir dir;
  const std::string prefix(80, '9'), suffix(80, ',');
  {
    std::ofstream script("torvane.7", std::ios::binary);
    script << "set dialprefix " << prefix << "\r\nset dialsuffix " << suffix << "\r\n";
  }
  std::strcpy(shared().current_entry.phone, "1234567890123456789012345");
  // A command the modem never takes would leave the dial waiting for a
  // carrier that never comes: Esc ends it then.
  keys_.push(platform::KeyPress{27, 1});
  dial_entry('T', 7, nullptr);
  const std::string command = "ATDT" + prefix + "1234567890123456789012345" + suffix + "\r";
  EXPECT_EQ(modem->written().substr(0, command.size()), command);
}

}  // namespace
}  // namespace torvane
