// The whole program in tmux on a network line: its port is
// rfc2217://127.0.0.1:PORT, served by the real ser2net, with the virtual
// modem's Hayes interpreter behind ser2net's pty. A directory entry's
// script dials through it and logs in; Alt-H drops DTR on the far port and
// connects again; UUCP calls reach the real uucico through it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "modem_bridge.h"
#include "scripted_server.h"
#include "ser2net_peer.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/uucico_peer.h"
#include "tests/e2e_dialing/program_fixture.h"
#include "tests/uucp/conversation_fixture.h"

namespace {

using torvane_e2e_program::phone_entry;
using torvane_e2e_program::phone_file;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// torvane.dat for the program on a network line.
std::string net_config(const std::string& url) {
  return "MODEM:    Behind ser2net\r\n"
         "BAUD:     38400\r\n"
         "INIT1:    AT Z\r\n"
         "INIT2:    AT &C1&D2\r\n"
         "RESET:    AT Z\r\n"
         "DEVICE:   " + url + "\r\n"
         "PARITY:   N\r\n"
         "DATABITS: 8\r\n"
         "STOPBITS: 1\r\n"
         "OPENMODE: N\r\n"
         "CTSFLOW:  Y\r\n";
}

class NetLineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    NEED_SER2NET(peer_);
    book_ = peer_.dir + "/vmodem.book";
    trace_ = peer_.dir + "/vmodem.trace";
    modem_ = std::make_unique<ModemBridge>(&peer_, book_, trace_);
    ASSERT_TRUE(modem_->ok());
  }

  bool wait_for_note(const std::string& fragment, int timeout_ms = 20000) {
    return torvane_e2e::wait_until([&] {
      for (const std::string& n : torvane_e2e::read_line_trace(trace_).notes)
        if (n.find(fragment) != std::string::npos) return true;
      return false;
    }, timeout_ms);
  }

  std::string describe() {
    std::string log;
    for (const std::string& l : peer_.log()) log += l + "\n";
    torvane_e2e::LineTrace t = torvane_e2e::read_line_trace(trace_);
    std::string notes;
    for (const std::string& n : t.notes) notes += n + "\n";
    return session_.describe() + "\nfar port:\n" + log + "modem notes:\n" + notes;
  }

  Ser2netPeer peer_;
  std::string book_;
  std::string trace_;
  std::unique_ptr<ModemBridge> modem_;
  torvane_e2e::Session session_;
};

TEST_F(NetLineProgram, EntryScriptDialsThroughRfc2217AndLogsInAltHDropsDtrOnTheFarPort) {
  put(book_, "5550100 exec " + torvane_e2e::demo_host_binary() + "\n");
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config("rfc2217://127.0.0.1:" + std::to_string(peer_.port));
  o.files["torvane.pho"] = phone_file({{1, phone_entry("Demo BBS", "555-0100")}});
  o.files["torvane.1"] =
      "waitfor \"login:\" send \"guest\\13\"\n"
      "waitfor \"Password:\" send \"demo\\13\"\n";
  o.args = {"#1"};
  ASSERT_TRUE(session_.start(o)) << describe();
  ASSERT_TRUE(session_.wait_for_text("Welcome, guest!", 30000)) << describe();
  // The line ran at the rate torvane.dat names, set on the far port.
  bool at_rate = false;
  for (const std::string& l : peer_.log()) at_rate = at_rate || l.rfind("termios 38400 8 N 1", 0) == 0;
  EXPECT_TRUE(at_rate) << describe();

  const size_t from = peer_.log().size();
  ASSERT_TRUE(session_.keys({"M-h"}));
  EXPECT_TRUE(peer_.wait_log("dtr 0", from)) << describe();
  EXPECT_TRUE(wait_for_note("DTR off")) << describe();
  // The hang-up connects again: DTR comes up and the set-up strings reach
  // the modem anew.
  std::vector<std::string> log = peer_.log();
  size_t dtr_off = from;
  while (dtr_off < log.size() && log[dtr_off] != "dtr 0") ++dtr_off;
  EXPECT_TRUE(peer_.wait_log("dtr 1", dtr_off + 1)) << describe();
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    const std::string sent = torvane_e2e::read_line_trace(trace_).sent;
    size_t hang = sent.rfind("guest\r");
    return hang != std::string::npos && sent.find("ATZ\r", hang) != std::string::npos;
  }, 20000)) << describe();
}

// A server that will not run the line at the configured rate stops the
// program at start-up with its own errors, as a bad local setting does.
TEST(NetLineStart, RefusedRateEndsTheProgramWithAClearError) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  ScriptedServer server({"--refuse-rate", "38400"});
  NEED_SCRIPTED_SERVER(server);
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config(server.url());
  ASSERT_TRUE(session.start(o));
  int code = -1;
  ASSERT_TRUE(session.wait_for_exit(&code, 20000)) << session.describe();
  EXPECT_EQ(code, 1);
  // The error lines stay readable after the program has left its screen.
  const std::string seen = session.describe();
  EXPECT_NE(seen.find("Bitrate error"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Error initializing Comport \"RFC2217://127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("refused 38400 bit/s (it answered 9600)"), std::string::npos) << seen;
}

// The remote ends each call: the far port's carrier drops, the server's
// modem state says so, and the entry's NO CARRIER rule dials again through
// the network line.
TEST_F(NetLineProgram, WheneverNoCarrierRedialsWhenTheFarCarrierDrops) {
  put(peer_.dir + "/short_call.sh", "printf 'Hello from a short call\\r\\n'\nsleep 2\n");
  put(book_, "5550177 exec sh " + peer_.dir + "/short_call.sh\n");
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config("rfc2217://127.0.0.1:" + std::to_string(peer_.port));
  o.files["torvane.pho"] = phone_file({{12, phone_entry("Short calls", "555-0177")}});
  o.files["torvane.12"] = "whenever \"NO CARRIER\" call <alt-d> 12;d\n";
  o.args = {"#12"};
  ASSERT_TRUE(session_.start(o)) << describe();
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    int connects = 0;
    for (const std::string& n : torvane_e2e::read_line_trace(trace_).notes) connects += n.find("result CONNECT") != std::string::npos;
    return connects >= 2;
  }, 60000)) << describe();
  const std::string sent = torvane_e2e::read_line_trace(trace_).sent;
  size_t first = sent.find("ATDT5550177\r");
  ASSERT_NE(first, std::string::npos) << describe();
  EXPECT_NE(sent.find("ATDT5550177\r", first + 1), std::string::npos) << describe();
}

// The server closes the connection in the middle of a call (another client
// takes the port; ser2net's kickolduser): the program sees a lost carrier,
// the entry's NO CARRIER rule runs the hang-up, and the hang-up connects
// again.
TEST_F(NetLineProgram, ServerClosingTheConnectionIsNoCarrierAndTheHangUpConnectsAgain) {
  put(book_, "5550100 exec " + torvane_e2e::demo_host_binary() + "\n");
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config("rfc2217://127.0.0.1:" + std::to_string(peer_.port));
  o.files["torvane.pho"] = phone_file({{1, phone_entry("Demo BBS", "555-0100")}});
  o.files["torvane.1"] =
      "waitfor \"login:\" send \"guest\\13\"\n"
      "waitfor \"Password:\" send \"demo\\13\"\n"
      "whenever \"NO CARRIER\" call <alt-h>\n";
  o.args = {"#1"};
  ASSERT_TRUE(session_.start(o)) << describe();
  ASSERT_TRUE(session_.wait_for_text("Welcome, guest!", 30000)) << describe();
  const size_t sent_before = torvane_e2e::read_line_trace(trace_).sent.size();
  // Another client takes the port; ser2net closes ours.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(peer_.port));
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(session_.wait_for_text("Hanging Up", 20000)) << describe();
  close(s);
  // Connected again: the set-up strings reach the modem anew.
  EXPECT_TRUE(torvane_e2e::wait_until([&] {
    return torvane_e2e::read_line_trace(trace_).sent.find("AT&C1&D2\r", sent_before) != std::string::npos;
  }, 20000)) << describe();
}

struct ProtocolRow {
  char letter;
};

class NetLineUucp : public NetLineProgram, public ::testing::WithParamInterface<ProtocolRow> {};

TEST_P(NetLineUucp, CallThroughSer2netMovesMailBothWays) {
  if (!torvane_e2e::UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
  const char letter = GetParam().letter;
  torvane_e2e::UucicoPeer uucico;
  torvane_e2e::UucicoOptions options;
  options.protocol = std::string(1, letter);
  ASSERT_TRUE(uucico.create(options));
  put(uucico.root() + "/bin/rmail", "#!/bin/sh\n/bin/cat > " + uucico.root() + "/mail/\"$1\"\n");
  const std::string for_us = "From: carol@remote\nTo: dave@caller\n\nfor the caller \xff\x10\x03 through ser2net\n";
  put(uucico.root() + "/message", for_us);
  std::string out;
  int status = -1;
  ASSERT_TRUE(torvane_e2e::run_capture({"/bin/sh", "-c", "cd " + uucico.root() + " && /usr/bin/uux -I " + uucico.config() +
                                                             " -r - 'caller!rmail' dave@caller < message"},
                                       &out, &status));
  ASSERT_EQ(status, 0) << out;
  put(book_, "5550199 exec " + uucico.command(true) + "\n");

  const std::string first = "From: alice@caller\nTo: bob@remote\n\nto the remote \xff\xfe through ser2net\n";
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config("RFC2217://127.0.0.1:" + std::to_string(peer_.port));
  o.files["torvane.pho"] = phone_file({{5, phone_entry("Remote UUCP", "555-0199")}});
  o.files["torvane.5"] =
      "set caller_hostname caller\n"
      "set called_hostname remote\n"
      "set workdir mail/work\n"
      "set uucp_protocol " + std::string(1, letter) + "\n"
      "waitfor \"login:\" send \"Ucaller\\13\"\n"
      "waitfor \"Password:\" send \"secret\\13\"\n";
  o.files["mail/work/email.out"] = torvane_test::email_out_message("first", 1, first, "bob@remote");
  o.args = {"#5"};
  ASSERT_TRUE(session_.start(o)) << describe();
  EXPECT_TRUE(session_.wait_for_text("*** UUCP for \"caller\" with host \"remote\" ***", 30000)) << describe();
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 90000)) << describe() << uucico.logs();
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return !std::ifstream(uucico.root() + "/lock/LCK..caller").good(); }, 15000));
  ASSERT_TRUE(torvane_e2e::run_capture({"/bin/sh", "-c", "cd " + uucico.root() + " && /usr/sbin/uuxqt -I " + uucico.config()},
                                       &out, &status));
  EXPECT_EQ(slurp(uucico.root() + "/mail/bob@remote"), first) << uucico.logs();
  const std::string email_in = slurp(session_.dir() + "/mail/work/email.in");
  bool arrived = false;
  for (size_t at = email_in.find("mail/work/$"); at != std::string::npos; at = email_in.find("mail/work/$", at + 1)) {
    std::string name = email_in.substr(at, email_in.find('\r', at) - at);
    arrived = arrived || slurp(session_.dir() + "/" + name) == for_us;
  }
  EXPECT_TRUE(arrived) << email_in << uucico.logs();
}

// The port server goes away in the middle of a UUCP call: the dropped
// connection is a lost carrier, and the watchdog ends the program as it
// does when a modem loses its carrier.
TEST_F(NetLineProgram, ConnectionLostMidCallEndsTheProgramAsALostCarrier) {
  if (!torvane_e2e::UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
  torvane_e2e::UucicoPeer uucico;
  torvane_e2e::UucicoOptions options;
  options.protocol = "g";
  ASSERT_TRUE(uucico.create(options));
  put(book_, "5550199 exec " + uucico.command(true) + "\n");
  // Far more mail than the call can move before the server is gone.
  std::string big = "From: alice@caller\nTo: bob@remote\n\n";
  while (big.size() < 4000000) big += "a long message that keeps the line busy\n";
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = net_config("rfc2217://127.0.0.1:" + std::to_string(peer_.port));
  o.files["torvane.pho"] = phone_file({{5, phone_entry("Remote UUCP", "555-0199")}});
  o.files["torvane.5"] =
      "set caller_hostname caller\n"
      "set called_hostname remote\n"
      "set workdir mail/work\n"
      "set uucp_protocol g\n"
      "waitfor \"login:\" send \"Ucaller\\13\"\n"
      "waitfor \"Password:\" send \"secret\\13\"\n";
  o.files["mail/work/email.out"] = torvane_test::email_out_message("big", 1, big, "bob@remote");
  o.args = {"#5"};
  ASSERT_TRUE(session_.start(o)) << describe();
  ASSERT_TRUE(session_.wait_for_text("*** UUCP for \"caller\" with host \"remote\" ***", 30000)) << describe();
  ASSERT_GT(peer_.pid, 0);
  kill(peer_.pid, SIGKILL);
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 30000)) << describe() << uucico.logs();
  EXPECT_EQ(code, 1);
  // The call did not get to the end of the spool.
  EXPECT_TRUE(std::ifstream(session_.dir() + "/mail/work/email.out").good());
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetLineUucp, ::testing::Values(ProtocolRow{'g'}, ProtocolRow{'e'}),
                         [](const ::testing::TestParamInfo<ProtocolRow>& info) { return std::string(1, info.param.letter); });

}  // namespace
