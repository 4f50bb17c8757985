// The handshake against a scripted remote: messages put together across
// reads, the verdicts and their texts, the protocol choice, and the endings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/scripted_line.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/call_summary.h"
#include "uucp/conversation.h"
#include "uucp/line.h"

namespace torvane_test {
namespace {

using torvane::shared;
using torvane::uucp::kMessageSize;

const std::string kHello = std::string("\x10Scaller") + '\0';
std::string message(const std::string& text) { return "\x10" + text + std::string(1, '\0'); }
std::string nul(size_t n) { return std::string(n, '\0'); }

class Handshake : public ScriptedLineTest {
 protected:
};

// --- receive_handshake: one stream, fed whole, byte by byte, and split at
// every position.

struct ReassemblyCase {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;
};

std::vector<ReassemblyCase> reassembly_cases() {
  return {
      {"verdict", message("ROK"), {"ROK"}},
      {"verdict and list together", message("ROK") + message("Pgte"), {"ROK", "Pgte"}},
      {"noise before the DLE", "\r\njunk" + nul(1) + message("ROK"), {"ROK"}},
      {"ended by a line feed", "\x10RLCK\n", {"RLCK"}},
      {"ended by CR LF, then the list", "\x10ROK\r\n" + message("Pt"), {"ROK", "Pt"}},
      {"too long for the buffer", message(std::string(3000, 'A')) + message("Pe"),
       {std::string(kMessageSize - 1, 'A'), "Pe"}},
  };
}

void expect_messages(const ReassemblyCase& c, const std::string& how) {
  char buffer[kMessageSize];
  for (const std::string& want : c.messages) {
    torvane::uucp::receive_handshake(buffer);
    EXPECT_EQ(std::string(buffer), want) << c.name << ", " << how;
  }
  EXPECT_EQ(torvane::uucp::line_pending(), 0u) << c.name << ", " << how;
}

TEST_F(Handshake, MessagesArePutTogetherAcrossReads) {
  for (const ReassemblyCase& c : reassembly_cases()) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      ConversationSetup setup('t');
      line_ = install_line({send(c.stream)});
      line_->set_read_chunk(chunk);
      expect_messages(c, "reads of " + std::to_string(chunk));
    }
    for (size_t at = 1; at < c.stream.size() && c.stream.size() < 100; ++at) {
      ConversationSetup setup('t');
      line_ = install_line({send(c.stream.substr(0, at)), send(c.stream.substr(at))});
      expect_messages(c, "split at " + std::to_string(at));
    }
  }
}

TEST_F(Handshake, LostCarrierGivesAnEmptyMessage) {
  ConversationSetup setup('t');
  line_ = install_line({send("\x10RO"), drop_carrier()});
  char buffer[kMessageSize] = "x";
  torvane::uucp::receive_handshake(buffer);
  EXPECT_STREQ(buffer, "");
}

// Time that passes only as the program sleeps, so that a wait with a
// deadline can be run through at once.
class SleepDrivenClock : public platform::Clock {
 public:
  void sleep_ms(int ms) override {
    if (ms > 0) now_ += static_cast<uint64_t>(ms);
    std::this_thread::yield();
  }
  uint64_t now_ms() override { return now_; }
  platform::TimeOfDay time_of_day() override { return {2026, 12, 24, 12, 0, 0, 0}; }
  uint64_t now_ = 1000;
};

// A remote that answers our "S" with text and no framed reply gets the
// refusal path after half a minute, not the watchdog's four.
TEST_F(Handshake, TextWithoutAFramedReplyEndsAfterHalfAMinute) {
  for (const std::string& answer : {std::string("Welcome!\r\nlogin: "), std::string()}) {
    SCOPED_TRACE(visible(answer));
    SleepDrivenClock clock;
    platform::set_clock(&clock);
    ConversationSetup setup('g');
    line_ = install_line({expect(kHello), send(answer.empty() ? std::string(1, '\0') : answer)});
    clear_screen_model();
    torvane::run_uucp();
    const std::string screen = screen_text();
    EXPECT_EQ(ConversationSetup::hang_ups, 1);
    EXPECT_EQ(shared().uucp_requested.load(), 0);
    EXPECT_NE(screen.find(" Error:"), std::string::npos) << screen;
    EXPECT_GE(clock.now_ms() - 1000, 30000u);
    EXPECT_LT(clock.now_ms() - 1000, 40000u);
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
    platform::set_clock(nullptr);
  }
}

TEST_F(Handshake, SendWritesOneDle) {
  ConversationSetup setup('t');
  line_ = install_line({expect(kHello), expect(message("UN"))});
  torvane::uucp::send_handshake("Scaller");
  torvane::uucp::send_handshake("\x10UN");
}

TEST_F(Handshake, ProtocolChoice) {
  struct Case {
    const char* list;
    char preferred;
    char chosen;
  } cases[] = {
      {"Pgfe", 'g', 'g'},  // preferred offered
      {"Pfe", 'g', 'e'},   // fallback in our order: e before f
      {"PtT", 'T', 'T'},
      {"Pt", 'T', 't'},    // t and T are different letters
      {"Pxyz", 'g', 'y'},
      {"gte", 't', 't'},   // a list without its P is still searched
      {"Piaz", 'g', 0},
      {"", 'e', 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(torvane::uucp::choose_protocol(c.list, c.preferred, "efgtTy"), c.chosen) << c.list;
}

// --- run_uucp against a scripted remote

struct RefusalCase {
  const char* reply;
  const char* shown;
};

TEST_F(Handshake, RefusalsShowTheirReason) {
  const RefusalCase cases[] = {
      {"RLCK", " Error: \"caller\" already online!"},
      {"RCB", " Error: \"remote\" will call back - this is not supported in TORVANE!"},
      {"RBADSEQ", " Error: Bad Sequence Number (Sequence Numbers not supported in TORVANE!"},
      {"RLOGIN", " Error: Wrong Login Name"},
      {"RYou are unknown to me", " Error: Caller \"caller\" Unknown to Remote"},
      {"Rsomething else", " Error:\n"},
  };
  for (const RefusalCase& c : cases) {
    ConversationSetup setup('t');
    clear_screen_model();
    line_ = install_line({expect(kHello), send(message(c.reply))});
    torvane::run_uucp();
    std::string screen = screen_text();
    EXPECT_NE(screen.find(c.shown), std::string::npos) << c.reply << " showed:\n" << screen;
    const std::string summary = torvane::uucp::call_summary_text();
    EXPECT_NE(summary.find(std::string("  Refused by the remote: \"") + c.reply + "\"\r\n"), std::string::npos)
        << summary;
    EXPECT_EQ(ConversationSetup::hang_ups, 1) << c.reply;
    EXPECT_EQ(shared().uucp_requested.load(), 0) << c.reply;
    EXPECT_FALSE(file_present(setup.workdir + "/email.in")) << c.reply;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << c.reply << ": " << why;
  }
  line_.reset();
}

TEST_F(Handshake, LostCarrierIsARefusalWithoutReason) {
  ConversationSetup setup('t');
  line_ = install_line({expect(kHello), drop_carrier()});
  torvane::run_uucp();
  EXPECT_NE(screen_text().find(" Error:\n"), std::string::npos) << screen_text();
  EXPECT_EQ(ConversationSetup::hang_ups, 1);
  EXPECT_EQ(shared().uucp_requested.load(), 0);
}

// No letter in common: UN, the message, the hang-up macro, and nothing else
// on the line (no OOOOOO).
TEST_F(Handshake, NoCommonProtocol) {
  ConversationSetup setup('g');
  line_ = install_line({expect(kHello), send(message("ROK") + message("Piaz")), expect(message("UN"))});
  torvane::run_uucp();
  std::string screen = screen_text();
  EXPECT_NE(screen.find("'g' protocol not supported on remote..."), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Error: No Supported Protocols!"), std::string::npos) << screen;
  EXPECT_EQ(torvane::uucp::call_summary_text(),
            "UUCP call with \"remote\"\r\n  0 files sent, 0 received\r\n"
            "  No protocol in common; the remote offered \"Piaz\"\r\n");
  EXPECT_EQ(ConversationSetup::hang_ups, 1);
  EXPECT_EQ(shared().uucp_requested.load(), 0);
  EXPECT_FALSE(file_present(setup.workdir + "/email.in"));
}

// ROK and the list in one burst, g not offered: e is chosen from our order,
// then (nothing to send) H, the hang-up replies, and the hang-up message
// twice.
TEST_F(Handshake, FallbackAndFullEnding) {
  ConversationSetup setup('g');
  const std::string oooooo = message("OOOOOO");
  line_ = install_line({expect(kHello), send(message("ROK") + message("Pfe")), expect(message("Ue")),
                        expect("H" + nul(1)), send("HY" + nul(1)), expect("HY" + nul(1)), send("HY" + nul(1)),
                        expect("HY" + nul(1)), expect(oooooo), expect(oooooo)});
  torvane::run_uucp();
  EXPECT_EQ(shared().uucp_protocol.load(), 'e');
  EXPECT_NE(screen_text().find(" Using 'e' protocol"), std::string::npos) << screen_text();
  EXPECT_EQ(ConversationSetup::hang_ups, 1);
  EXPECT_EQ(shared().uucp_requested.load(), 0);
  EXPECT_TRUE(file_present(setup.workdir + "/email.in"));
}

}  // namespace
}  // namespace torvane_test
