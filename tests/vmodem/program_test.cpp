// The program on the virtual modem, in real tmux: what a person at the
// keyboard sees when dialling the demo BBS, a busy number and a UUCP system.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/uucico_peer.h"

namespace {

using torvane_e2e::Session;
using torvane_e2e::SessionOptions;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ProgramOnVmodem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  }

  // Starts the program with the phone book `book` and waits until it has
  // set the modem up (the last start-up command is the S7 register).
  void start(const std::string& book) {
    SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e::kModemConfig;
    o.files["vmodem.book"] = book;
    ASSERT_TRUE(session_.start(o)) << "cannot start " << torvane_e2e::torvane_binary();
    ASSERT_TRUE(session_.wait_for_trace_note("command ATS7=")) << session_.describe();
    ASSERT_TRUE(session_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << session_.describe();
    ASSERT_TRUE(session_.wait_for_text("ATS7=30")) << session_.describe();
  }

  // Types a command and Enter, and waits until the modem's answer has
  // come back on the line.
  void command(const std::string& text, const std::string& answer) {
    size_t before = session_.trace().received.size();
    ASSERT_TRUE(session_.type(text));
    ASSERT_TRUE(session_.keys({"Enter"}));
    ASSERT_TRUE(poll_received_after(before, answer)) << session_.describe();
  }

  // Answers the demo host's log-in prompts as its guest.
  void log_in_to_the_demo_host() {
    ASSERT_TRUE(session_.wait_for_text("login:")) << session_.describe();
    session_.type("guest");
    session_.keys({"Enter"});
    ASSERT_TRUE(session_.wait_for_text("Password:")) << session_.describe();
    session_.type("demo");
    session_.keys({"Enter"});
  }

  bool poll_received_after(size_t offset, const std::string& text) {
    return torvane_e2e::wait_until([&] {
      std::string r = session_.trace().received;
      return r.size() > offset && r.find(text, offset) != std::string::npos;
    });
  }

  // Waits until the modem's notes contain these fragments in this order
  // (others may come between).
  bool notes_in_order(const std::vector<std::string>& fragments) {
    return torvane_e2e::wait_until([&] {
      size_t k = 0;
      for (const std::string& n : session_.trace().notes) {
        if (k < fragments.size() && n.find(fragments[k]) != std::string::npos) ++k;
      }
      return k == fragments.size();
    });
  }

  std::string last_rows(int n) {
    std::vector<std::string> rows = session_.rows();
    while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
    std::string out;
    for (size_t i = rows.size() > size_t(n) ? rows.size() - size_t(n) : 0; i < rows.size(); ++i) out += rows[i] + "\n";
    return out;
  }

  Session session_;
};

TEST_F(ProgramOnVmodem, DialTheDemoBbsLogInAndHangUp) {
  start("5550100 exec " + torvane_e2e::demo_host_binary() + "\n");
  command("ATZ", "ATZ\r\r\nOK\r\n");
  ASSERT_TRUE(session_.wait_for_text("ATZ\nOK")) << session_.describe();

  command("ATDT555-0100", "CONNECT 38400\r\n");
  ASSERT_TRUE(session_.wait_for_text("CONNECT 38400")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("T O R V A N E   D E M O   B B S")) << session_.describe();
  std::string screen = session_.screen();
  EXPECT_NE(screen.find("╔════"), std::string::npos) << screen;  // CP437 0xC9 0xCD drawn as box glyphs
  EXPECT_NE(screen.find("░░░▒▒▒"), std::string::npos) << screen;
  std::string colours = session_.screen_with_colours();
  // The frame is cyan (bright or bold), the title yellow.
  EXPECT_TRUE(std::regex_search(colours, std::regex("\x1b\\[[0-9;]*(96|36)[0-9;]*m[^\n]*╔")))
      << testing::PrintToString(colours);
  EXPECT_TRUE(std::regex_search(colours, std::regex("\x1b\\[[0-9;]*(93|33)[0-9;]*mT O R V A N E")))
      << testing::PrintToString(colours);

  ASSERT_NO_FATAL_FAILURE(log_in_to_the_demo_host());
  ASSERT_TRUE(session_.wait_for_text("Welcome, guest!")) << session_.describe();
  session_.keys({"Enter"});
  ASSERT_TRUE(session_.wait_for_text("Main menu")) << session_.describe();

  ASSERT_TRUE(session_.keys({"M-h"}));
  // Closing the port dropped DTR and the modem hung up; then the port came
  // back and the modem was set up again, without a carrier.
  ASSERT_TRUE(notes_in_order({"close: DTR dropped", "hang up", "result NO CARRIER", "open ", "command ATZ",
                              "result OK"}))
      << session_.describe();
  EXPECT_EQ(session_.trace().received.find("CONNECT", session_.trace().received.rfind("NO CARRIER")),
            std::string::npos);
}

TEST_F(ProgramOnVmodem, LoggingOffAtTheBbsDropsTheCarrier) {
  start("5550100 exec " + torvane_e2e::demo_host_binary() + "\n");
  command("ATDT5550100", "CONNECT 38400\r\n");
  ASSERT_NO_FATAL_FAILURE(log_in_to_the_demo_host());
  ASSERT_TRUE(session_.wait_for_text("Press Enter for the menu")) << session_.describe();
  session_.keys({"Enter"});
  ASSERT_TRUE(session_.wait_for_text("Your choice:")) << session_.describe();
  session_.type("b");
  ASSERT_TRUE(session_.wait_for_text("More? (Y/n)")) << session_.describe();
  session_.type("n");
  ASSERT_TRUE(session_.wait_for_text("[G] Goodbye")) << session_.describe();
  session_.type("g");
  ASSERT_TRUE(session_.wait_for_text("Goodbye!")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("NO CARRIER")) << session_.describe();
  ASSERT_TRUE(notes_in_order({"remote ended", "result NO CARRIER"})) << session_.describe();
  // The modem takes commands again.
  command("AT", "AT\r\r\nOK\r\n");
}

TEST_F(ProgramOnVmodem, BusyNumberShowsBusy) {
  start("5550110 busy\n");
  command("ATDT5550110", "BUSY\r\n");
  ASSERT_TRUE(session_.wait_for_text("BUSY")) << session_.describe();
  EXPECT_NE(last_rows(2).find("BUSY"), std::string::npos) << session_.describe();
}

TEST_F(ProgramOnVmodem, TypingDuringTheDialAbandonsIt) {
  start("5550142 connect-after 30\n");
  ASSERT_TRUE(session_.type("ATDT5550142"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_trace_note("dialling 5550142")) << session_.describe();
  ASSERT_TRUE(session_.type("x"));
  ASSERT_TRUE(session_.wait_for_text("NO CARRIER")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_trace_note("call abandoned")) << session_.describe();
}

// A capture started at the modem's command prompt, then a dial: the
// capture's XOFF and XON around each block are not echoed back by the
// modem, so the file holds what the modem said and nothing else, and the
// pauses stay one pair per block.
TEST_F(ProgramOnVmodem, ACaptureAtTheCommandPromptDoesNotFeedOnItself) {
  start("5550110 busy\n");
  ASSERT_TRUE(session_.keys({"M-a"}));
  ASSERT_TRUE(session_.wait_for_text("(R,S,C) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("r"));
  ASSERT_TRUE(session_.wait_for_text("Receive to which filename =>")) << session_.describe();
  ASSERT_TRUE(session_.type("cap.txt"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_text("NOTE: ASCII capture now taking place!")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_no_text("NOTE: ASCII capture now taking place!")) << session_.describe();
  command("ATI0", "TORVANE VMODEM\r\n\r\nOK\r\n");
  command("ATDT5550110", "BUSY\r\n");
  const std::string file = session_.dir() + "/cap.txt";
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return read_text(file).find("BUSY\r\n") != std::string::npos; }))
      << session_.describe();
  // Whatever came after the BUSY would be the capture's own echo.
  ASSERT_TRUE(session_.type("AT"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return read_text(file).find("AT\r\r\nOK\r\n", read_text(file).find("BUSY")) != std::string::npos; }))
      << session_.describe();
  const std::string captured = read_text(file);
  EXPECT_EQ(captured.find_first_of("\x11\x13"), std::string::npos) << testing::PrintToString(captured);
  EXPECT_LT(captured.size(), 400u) << testing::PrintToString(captured);
  const std::string received = session_.trace().received;
  EXPECT_EQ(received.find_first_of("\x11\x13"), std::string::npos) << testing::PrintToString(received);
}

TEST_F(ProgramOnVmodem, UucicoLogsInAndItsGreetingReachesTheScreen) {
  if (!torvane_e2e::UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
  torvane_e2e::UucicoPeer peer;
  ASSERT_TRUE(peer.create());
  start("5550199 exec " + peer.command(true) + "\n");
  command("ATDT5550199", "CONNECT 38400\r\n");
  ASSERT_TRUE(session_.wait_for_text("login:")) << session_.describe() << peer.logs();
  session_.type("Ucaller");
  session_.keys({"Enter"});
  ASSERT_TRUE(session_.wait_for_text("Password:")) << session_.describe() << peer.logs();
  session_.type("secret");
  session_.keys({"Enter"});
  ASSERT_TRUE(session_.wait_for_received(std::string("\x10Shere=remote\x00", 14))) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Shere=remote")) << session_.describe() << peer.logs();
}

// A BBS that sends the bytes of a UUCP greeting gets no conversation (and
// with it the outgoing mail): no script named a UUCP system for this call.
// The notice names what came, and the terminal goes on.
TEST_F(ProgramOnVmodem, AGreetingNoScriptExpectedIsOnlyANotice) {
  SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  o.files["vmodem.book"] = "5550123 exec sh bbs.sh\n";
  o.files["bbs.sh"] =
      "printf 'Welcome\\020Shere=bbs\\000\\r\\nlogin: '\n"
      "x=$(head -c 5)\n"
      "printf '\\r\\ngot %s\\r\\n' \"$x\"\n"
      "sleep 30\n";
  o.files["email.out"] = "\x03" "C  m\nS D.a D.a alice - D.a 0666\n\x03" "D  m\nprivate mail\n";
  ASSERT_TRUE(session_.start(o)) << "cannot start " << torvane_e2e::torvane_binary();
  ASSERT_TRUE(session_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << session_.describe();
  command("ATDT5550123", "CONNECT");
  ASSERT_TRUE(session_.wait_for_text("UUCP greeting from \"bbs\" ignored: no UUCP system expected under that name"))
      << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("login:")) << session_.describe();
  session_.type("guest");
  ASSERT_TRUE(session_.wait_for_text("got guest")) << session_.describe();
  EXPECT_EQ(session_.screen().find("Running UUCP protocol"), std::string::npos) << session_.describe();
  EXPECT_EQ(session_.trace().sent.find(std::string("\x10S", 2)), std::string::npos) << session_.describe();
}

}  // namespace
