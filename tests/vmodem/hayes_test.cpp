// The Hayes interpreter on a scripted line and a fake clock.
#include "platform/serial/vmodem/vmodem_hayes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using platform::vmodem::CallPlan;
using platform::vmodem::Hayes;
using platform::vmodem::HayesLine;

// The modem's call delay in milliseconds. Expected times are built from it: a call answered at
// once gives its result 300 ms after the dial.
constexpr uint32_t kDelay = 300;

// Stands in for both ends of the modem: it records what goes to the terminal and to the remote
// side, and answers dials from plans and connect_result, which a test sets beforehand.
class ScriptedLine : public HayesLine {
 public:
  void to_dte(const uint8_t* d, size_t n) override { dte.append(reinterpret_cast<const char*>(d), n); }
  void to_remote(const uint8_t* d, size_t n) override { remote.append(reinterpret_cast<const char*>(d), n); }
  CallPlan look_up(const std::string& digits) override {
    // The semicolon ends each number, so a comparison with "5551234;" also proves that it was
    // looked up just once.
    looked_up += digits + ";";
    auto it = plans.find(digits);
    return it == plans.end() ? CallPlan{} : it->second;
  }
  // The result steers the dial: 1 is answered at once, 0 leaves the call pending until
  // call_answered() or the S7 time-out, and -1 is a failed call.
  int connect(const std::string& digits) override {
    connected += digits + ";";
    return connect_result;
  }
  void hang_up() override { ++hang_ups; }
  // Empties dte as it returns it, so each check sees only what the modem said since the last
  // take(). The remote string is not emptied and keeps growing through a test.
  std::string take() {
    std::string s = dte;
    dte.clear();
    return s;
  }

  std::string dte, remote, looked_up, connected;
  std::map<std::string, CallPlan> plans;
  int connect_result = 1;
  int hang_ups = 0;
};

// The line is declared before the modem because the modem is built with a pointer to it: members
// are built in this order and destroyed in reverse, so the line outlives its user.
class HayesTest : public ::testing::Test {
 protected:
  HayesTest() : modem(&line, kDelay) {}
  // The clock stands still while typing: all bytes of one string arrive at the same moment, and a
  // pause exists only where a test calls advance().
  void type(const std::string& s) {
    modem.dte_input(reinterpret_cast<const uint8_t*>(s.data()), s.size(), now);
  }
  // Advances the fake clock to t, running every deadline on the way.
  void run_until(uint64_t t) {
    for (;;) {
      uint64_t d = modem.next_deadline();
      // Zero means that no deadline is set. The loop ends only because tick() clears or moves the
      // deadline it has served.
      if (d == 0 || d > t) break;
      // A deadline already past is served at the present time; the clock does not run backwards.
      now = std::max(now, d);
      modem.tick(now);
    }
    now = t;
    modem.tick(now);
  }
  void advance(uint64_t ms) { run_until(now + ms); }

  ScriptedLine line;
  Hayes modem;
  uint64_t now = 1000;
};

// The output is everything the terminal gets, echo and results together, so a wrong order of the
// two fails as well.
struct CommandCase {
  const char* input;
  const char* output;
};

// Each case starts from a freshly reset modem (echo on, verbose).
const CommandCase kCommandCases[] = {
    {"ATZ\r", "ATZ\r\r\nOK\r\n"},
    {"AT Z\r", "AT Z\r\r\nOK\r\n"},
    {"at&c1&d2\r", "at&c1&d2\r\r\nOK\r\n"},
    {"AT &C1 &D2\r", "AT &C1 &D2\r\r\nOK\r\n"},
    {"aT\r", "aT\r\r\nOK\r\n"},
    {"noise AT\r", "noise AT\r\r\nOK\r\n"},
    {"ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
    {"ATV0\r", "ATV0\r0\r"},
    {"ATV0FOO\r", "ATV0FOO\r4\r"},
    {"ATQ1\r", "ATQ1\r"},
    {"ATQ1\rATQ0\r", "ATQ1\rATQ0\r\r\nOK\r\n"},
    {"ATE0V0\rAT\r", "ATE0V0\r0\r0\r"},
    {"ATX9\r", "ATX9\r\r\nERROR\r\n"},
    {"ATE2\r", "ATE2\r\r\nERROR\r\n"},
    {"AT&C2\r", "AT&C2\r\r\nERROR\r\n"},
    {"ATS7=45S7?\r", "ATS7=45S7?\r\r\n045\r\n\r\nOK\r\n"},
    {"ATS7=256\r", "ATS7=256\r\r\nERROR\r\n"},
    {"ATS99=1\r", "ATS99=1\r\r\nERROR\r\n"},
    {"ATS12?\r", "ATS12?\r\r\n050\r\n\r\nOK\r\n"},
    {"ATS8=0 S12=5 X4 L1 M0\r", "ATS8=0 S12=5 X4 L1 M0\r\r\nOK\r\n"},
    {"ATI0\r", "ATI0\r\r\nTORVANE VMODEM\r\n\r\nOK\r\n"},
    {"ATI9\r", "ATI9\r\r\nERROR\r\n"},
    {"ATH\r", "ATH\r\r\nOK\r\n"},
    {"ATO\r", "ATO\r\r\nNO CARRIER\r\n"},
    {"ATY\r", "ATY\r\r\nERROR\r\n"},
    {"AT&\r", "AT&\r\r\nERROR\r\n"},
    {"ATE0Z\rAT\r", "ATE0Z\r\r\nOK\r\nAT\r\r\nOK\r\n"},       // Z restores echo
    {"ATXY\b\bZ\r", "ATXY\b \b\b \bZ\r\r\nOK\r\n"},          // backspace edits the line
    {"ATE0\rAT\rA/", "ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n"}, // A/ repeats the last line
    {"ATZ\n", "ATZ\n"},                                       // LF does not end a line
    {"\x13\x11" "A\x13T\x11I0\x93\r", "ATI0\r\r\nTORVANE VMODEM\r\n\r\nOK\r\n"},  // XON/XOFF: not echoed, not typed
};

// Each case runs once in a single call and once a byte at a time, on a new modem each time. The
// answer may not depend on how the input was cut up, even within a backspace edit or A/.
TEST_F(HayesTest, CommandTableWholeAndByteByByte) {
  for (const CommandCase& c : kCommandCases) {
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
      ScriptedLine l;
      Hayes m(&l, kDelay);
      std::string in = c.input;
      if (bytewise) {
        for (char ch : in) m.dte_input(reinterpret_cast<const uint8_t*>(&ch), 1, 1000);
      } else {
        m.dte_input(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 1000);
      }
      EXPECT_EQ(l.dte, c.output) << "input " << testing::PrintToString(in) << " bytewise " << bytewise;
    }
  }
}

TEST_F(HayesTest, OverlongLineIsAnError) {
  // Without echo, the output is the one ERROR alone and not the long line as well.
  type("ATE0\r");
  line.take();
  type("AT" + std::string(300, 'M') + "\r");
  EXPECT_EQ(line.take(), "\r\nERROR\r\n");
}

// Times count from the dial, and x_level becomes the X setting typed before it.
struct DialCase {
  const char* name;
  CallPlan::Kind kind;
  uint32_t answer_after_ms;
  int x_level;
  const char* result;
  uint64_t result_after_ms;
};

// S7=3 gives each call 3000 ms. An answer planned after 5000 ms therefore loses to the time-out,
// while one after 1000 ms connects at 1000 + 300 = 1300 ms, that is at 2300 on a clock that starts
// at 1000.
TEST_F(HayesTest, ScriptedOutcomesGiveTheirResultAfterTheirTime) {
  const DialCase cases[] = {
      {"busy", CallPlan::kBusy, 0, 4, "\r\nBUSY\r\n", kDelay},
      {"busy without busy detection", CallPlan::kBusy, 0, 1, "\r\nNO CARRIER\r\n", kDelay},
      {"no dial tone", CallPlan::kNoDialtone, 0, 4, "\r\nNO DIALTONE\r\n", kDelay},
      {"no answer rings until S7", CallPlan::kNoAnswer, 0, 4, "\r\nNO ANSWER\r\n", 3000},
      {"unknown number", CallPlan::kUnknown, 0, 4, "\r\nNO CARRIER\r\n", kDelay},
      {"connect", CallPlan::kConnect, 0, 4, "\r\nCONNECT 38400\r\n", kDelay},
      {"connect after a second", CallPlan::kConnect, 1000, 4, "\r\nCONNECT 38400\r\n", 1000 + kDelay},
      {"connect without rate (X0)", CallPlan::kConnect, 0, 0, "\r\nCONNECT\r\n", kDelay},
      {"answer later than S7", CallPlan::kConnect, 5000, 4, "\r\nNO CARRIER\r\n", 3000},
  };
  for (const DialCase& c : cases) {
    ScriptedLine l;
    Hayes m(&l, kDelay);
    m.set_rate(38400);
    l.plans["5551234"] = CallPlan{c.kind, c.answer_after_ms};
    std::string setup = "ATE0S7=3X" + std::to_string(c.x_level) + "\r";
    m.dte_input(reinterpret_cast<const uint8_t*>(setup.data()), setup.size(), 1000);
    // Drops the echo and the OK of the set-up line, so that dte holds only what the dial brings.
    l.dte.clear();
    std::string dial = "ATDT555-1234\r";
    m.dte_input(reinterpret_cast<const uint8_t*>(dial.data()), dial.size(), 1000);
    uint64_t t = 1000;
    // Nothing before its time...
    while (true) {
      uint64_t d = m.next_deadline();
      // Stops short of the deadline that should bring the result; the two ticks below test that
      // moment from both sides, one millisecond early and then on time.
      if (d == 0 || d >= 1000 + c.result_after_ms) break;
      t = d;
      m.tick(t);
    }
    m.tick(1000 + c.result_after_ms - 1);
    EXPECT_EQ(l.dte, "") << c.name;
    // ...and its result then.
    m.tick(1000 + c.result_after_ms);
    EXPECT_EQ(l.dte, c.result) << c.name;
    EXPECT_EQ(l.looked_up, "5551234;") << c.name;
    bool connects = std::string(c.result).find("CONNECT") != std::string::npos;
    EXPECT_EQ(m.carrier(), connects) << c.name;
    EXPECT_EQ(m.online(), connects) << c.name;
  }
}

// The rate is told by the number itself, 19 for 115200, and numeric results end in a bare CR with
// no line break in front.
TEST_F(HayesTest, NumericConnectCodeFollowsTheRate) {
  line.plans["1"] = CallPlan{CallPlan::kConnect, 0};
  modem.set_rate(115200);
  type("ATE0V0\r");
  line.take();
  type("ATD1\r");
  advance(kDelay);
  EXPECT_EQ(line.take(), "19\r");
}

TEST_F(HayesTest, TypedCharacterAbandonsTheDial) {
  line.plans["42"] = CallPlan{CallPlan::kConnect, 10000};
  type("ATE0\rATDT42\r");
  line.take();
  advance(500);
  type(" ");
  EXPECT_EQ(line.take(), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem.state(), Hayes::State::kCommand);
  EXPECT_GE(line.hang_ups, 1);
  // Runs well past the 10 seconds at which the call would have been answered, to show that no
  // deadline of the abandoned dial is left to connect it.
  advance(20000);
  EXPECT_EQ(line.take(), "");
  EXPECT_EQ(line.connected, "");
  type("AT\r");
  EXPECT_EQ(line.take(), "\r\nOK\r\n");  // the abandoning character started no command
}

// XON and XOFF while the modem dials (a terminal pausing its line around
// what it captures) are flow control: the call goes on and connects.
TEST_F(HayesTest, XonAndXoffDoNotAbandonTheDial) {
  line.plans["42"] = CallPlan{CallPlan::kConnect, 1000};
  type("ATDT42\r");
  line.take();
  advance(500);
  // XOFF and XON, then both again with the eighth bit set; all four must be ignored.
  type("\x13\x11\x93\x91");
  EXPECT_EQ(line.take(), "");
  EXPECT_EQ(modem.state(), Hayes::State::kDialing);
  advance(1000 + kDelay);
  EXPECT_EQ(line.take(), "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(line.hang_ups, 0);
}

// Two commas at S8=1 take 2000 ms, hence silence at 1999 and OK one millisecond later. The
// semicolon keeps the 555 for the next dial, which adds 1234, and only the joined number is looked
// up.
TEST_F(HayesTest, CommasPauseS8SecondsAndSemicolonReturnsToCommandMode) {
  line.plans["5551234"] = CallPlan{CallPlan::kConnect, 0};
  type("ATE0S8=1\rATDT555,,;\r");
  line.take();
  advance(1999);
  EXPECT_EQ(line.take(), "");
  advance(1);
  EXPECT_EQ(line.take(), "\r\nOK\r\n");
  EXPECT_EQ(line.looked_up, "");
  type("ATDT1234\r");
  advance(kDelay);
  EXPECT_EQ(line.looked_up, "5551234;");
  EXPECT_EQ(line.take(), "\r\nCONNECT 9600\r\n");
}

TEST_F(HayesTest, AnswerThatNeverComesEndsAtS7WithNoCarrier) {
  line.plans["7"] = CallPlan{CallPlan::kConnect, 0};
  line.connect_result = 0;
  type("ATE0S7=2\rATD7\r");
  line.take();
  advance(1999);
  // The call was placed long before its result: only the answer is awaited until S7 runs out at
  // 2000 ms.
  EXPECT_EQ(line.connected, "7;");
  EXPECT_EQ(line.take(), "");
  advance(1);
  EXPECT_EQ(line.take(), "\r\nNO CARRIER\r\n");
  EXPECT_GE(line.hang_ups, 1);
}

TEST_F(HayesTest, LateAnswerConnectsAfterTheHandshakePause) {
  line.plans["7"] = CallPlan{CallPlan::kConnect, 0};
  line.connect_result = 0;
  type("ATE0\rATD7\r");
  line.take();
  advance(1000);
  // The pause counts from the answer, not from the dial, so CONNECT is due 300 ms after this call.
  modem.call_answered(now);
  advance(kDelay - 1);
  EXPECT_EQ(line.take(), "");
  advance(1);
  EXPECT_EQ(line.take(), "\r\nCONNECT 9600\r\n");
}

TEST_F(HayesTest, FailedTargetGivesNoCarrier) {
  line.plans["7"] = CallPlan{CallPlan::kConnect, 0};
  line.connect_result = -1;
  type("ATE0\r");
  line.take();
  type("ATD7\r");
  // Far less than kDelay: a failed connection is reported without the call delay that a busy
  // number gets.
  advance(10);
  EXPECT_EQ(line.take(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.carrier());
}

// Starts each test with a call already connected, echo off and the output taken.
class OnlineTest : public HayesTest {
 protected:
  void SetUp() override {
    line.plans["1"] = CallPlan{CallPlan::kConnect, 0};
    type("ATE0S12=10\r");  // guard time 200 ms
    line.take();
    type("ATD1\r");
    advance(kDelay);
    ASSERT_EQ(line.take(), "\r\nCONNECT 9600\r\n");
    ASSERT_TRUE(modem.online());
    // Leaves more silence than the 200 ms guard time, so a +++ typed first in a test can count as
    // an escape.
    advance(1000);
  }
};

TEST_F(OnlineTest, DataGoesToTheRemote) {
  type("hello+world\r");
  EXPECT_EQ(line.remote, "hello+world\r");
  EXPECT_EQ(line.take(), "");
}

// The pluses are held back until the guard time decides what they are. Here both escapes succeed,
// so not one plus may reach the remote side.
TEST_F(OnlineTest, EscapeNeedsGuardTimeBeforeAndAfter) {
  type("+++");
  advance(199);
  EXPECT_TRUE(modem.online());
  EXPECT_EQ(line.remote, "");
  advance(1);
  EXPECT_EQ(line.take(), "\r\nOK\r\n");
  EXPECT_EQ(modem.state(), Hayes::State::kOnlineCommand);
  EXPECT_TRUE(modem.carrier());
  type("ATO\r");
  EXPECT_EQ(line.take(), "\r\nCONNECT 9600\r\n");
  EXPECT_TRUE(modem.online());
  advance(1000);
  type("+++");
  advance(300);
  type("ATH\r");
  // The first OK belongs to the second escape, the other to ATH.
  EXPECT_EQ(line.take(), "\r\nOK\r\n\r\nOK\r\n");
  EXPECT_FALSE(modem.carrier());
  EXPECT_GE(line.hang_ups, 1);
  EXPECT_EQ(line.remote, "");
}

TEST_F(OnlineTest, EscapeCharactersAmongDataAreData) {
  type("a+++");  // no guard time before
  advance(500);
  EXPECT_TRUE(modem.online());
  EXPECT_EQ(line.remote, "a+++");
  type("+++b");  // data right after
  advance(500);
  EXPECT_TRUE(modem.online());
  // The held pluses are released ahead of the b that proved them data, so nothing is lost or
  // reordered: three from before and three now.
  EXPECT_EQ(line.remote, "a++++++b");
  advance(500);
  type("++");  // too slow: the third never comes
  advance(500);
  EXPECT_TRUE(modem.online());
  EXPECT_EQ(line.remote, "a++++++b++");
}

TEST_F(OnlineTest, DtrDropHangsUpUnderAmpersandD2) {
  modem.set_dtr(false, now);
  EXPECT_EQ(line.take(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.carrier());
  EXPECT_GE(line.hang_ups, 1);
}

TEST_F(OnlineTest, DtrDropUnderAmpersandD1GoesToCommandMode) {
  type("+++");
  advance(300);
  // The O at the end of the line goes back online under the new setting, so the DTR drop meets a
  // modem in its data state.
  type("AT&D1O\r");
  line.take();
  modem.set_dtr(false, now);
  EXPECT_EQ(line.take(), "\r\nOK\r\n");
  EXPECT_EQ(modem.state(), Hayes::State::kOnlineCommand);
  EXPECT_TRUE(modem.carrier());
}

TEST_F(OnlineTest, DtrDropUnderAmpersandD0IsIgnored) {
  type("+++");
  advance(300);
  type("AT&D0O\r");
  line.take();
  modem.set_dtr(false, now);
  EXPECT_TRUE(modem.online());
}

TEST_F(OnlineTest, RemoteEndDropsTheCarrier) {
  modem.remote_closed(now);
  EXPECT_EQ(line.take(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.carrier());
  // An answered AT shows that the modem is back in command mode and did not merely lower its
  // carrier.
  type("AT\r");
  EXPECT_EQ(line.take(), "\r\nOK\r\n");
}

// Under &C0 the carrier reads as on without any call; Z brings back the setting that follows the
// real one.
TEST_F(HayesTest, AmpersandC0KeepsTheCarrierOn) {
  EXPECT_FALSE(modem.carrier());
  type("AT&C0\r");
  EXPECT_TRUE(modem.carrier());
  type("ATZ\r");
  EXPECT_FALSE(modem.carrier());
}

// Letters, punctuation and pause commas all go, leaving 555, 1234567 and 70 run together.
TEST(DialDigits, KeepsOnlyDigits) {
  EXPECT_EQ(platform::vmodem::dial_digits("T(555) 123-4567,,*70#"), "555123456770");
}

}  // namespace
