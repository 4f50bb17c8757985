// The whole program in tmux on a tcp:// line whose server goes away and
// comes back, as a network modem or a console server that restarts is met.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "plain_server.h"
#include "scripted_server.h"
#include "ser2net_peer.h"
#include "tests/e2e/harness.h"
#include "tests/e2e_dialing/program_fixture.h"

namespace {

using torvane_e2e_program::phone_entry;
using torvane_e2e_program::phone_file;

std::string tcp_config(const std::string& url) {
  return "MODEM:    On the network\r\n"
         "BAUD:     38400\r\n"
         "INIT1:    AT Z\r\n"
         "RESET:    \r\n"
         "DEVICE:   " + url + "\r\n"
         "PARITY:   N\r\n"
         "DATABITS: 8\r\n"
         "STOPBITS: 1\r\n"
         "OPENMODE: N\r\n";
}

class LostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(server_.listen_on());
  }
  // script: entry 1's torvane.1, none when empty.
  void start(std::vector<std::string> args = {}, const std::string& script = "", bool greeted = true) {
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = tcp_config(server_.url());
    o.files["torvane.pho"] = phone_file({{1, phone_entry("Network modem", "555-0100")}});
    if (!script.empty()) o.files["torvane.1"] = script;
    o.args = std::move(args);
    ASSERT_TRUE(session_.start(o)) << session_.describe();
    if (greeted) {
      ASSERT_TRUE(session_.wait_for_text("Hello from the server #1", 20000)) << session_.describe();
    }
  }
  // Entry 1 from the directory, tones.
  void dial_entry_one() {
    ASSERT_TRUE(session_.keys({"M-d"}));
    ASSERT_TRUE(session_.wait_for_text("Enter Record# (Range: 1 to 20,")) << session_.describe();
    ASSERT_TRUE(session_.type("1"));
    ASSERT_TRUE(session_.keys({"Enter"}));
    ASSERT_TRUE(session_.wait_for_text("Dial(tone), PulseDial, Quit")) << session_.describe();
    ASSERT_TRUE(session_.type("D"));
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  PlainServer server_;
  torvane_e2e::Session session_;
};

// A hang-up while the server is down keeps the session: the error says
// why, the program goes on without a port, and the next hang-up, once
// the server is back, connects again.
TEST_F(LostServer, HangUpWhileTheServerIsDownKeepsTheSessionAndRetries) {
  start();
  const int port = server_.port();
  server_.stop();
  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("Error opening \"TCP://127.0.0.1:" + std::to_string(port) + "\"", 20000))
      << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("refused or unreachable")) << session_.describe();
  // Keys typed without a port go nowhere and harm nothing.
  ASSERT_TRUE(session_.type("lost words"));
  ASSERT_TRUE(server_.listen_on(port));
  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("Hello from the server #2", 20000)) << session_.describe();
  EXPECT_FALSE(session_.exited()) << session_.describe();
  ASSERT_TRUE(session_.type("after"));
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return server_.received().find("after") != std::string::npos; }))
      << server_.received() << session_.describe();
  // What was on the screen before the server went is still there.
  EXPECT_NE(session_.screen().find("Hello from the server #1"), std::string::npos) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-x"}));
  ASSERT_TRUE(session_.wait_for_text("Exit Program?"));
  ASSERT_TRUE(session_.type("Y"));
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 20000)) << session_.describe();
  EXPECT_EQ(code, 0);
}

// The far end closing the connection is a lost carrier the user is told
// of, once for each connection that goes.
TEST_F(LostServer, TheFarEndClosingTheConnectionIsShownOnce) {
  start();
  const std::string notice =
      "Carrier lost: the connection to 127.0.0.1:" + std::to_string(server_.port()) + " was closed by the far end";
  server_.drop_client();
  ASSERT_TRUE(session_.wait_for_text(notice, 20000)) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("Hello from the server #2", 20000)) << session_.describe();
  server_.drop_client();
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    const std::string screen = session_.screen();
    size_t first = screen.find(notice);
    return first != std::string::npos && screen.find(notice, first + 1) != std::string::npos;
  }, 20000)) << session_.describe();
  // Each went once: two connections, two notices.
  const std::string screen = session_.screen();
  size_t count = 0;
  for (size_t at = screen.find(notice); at != std::string::npos; at = screen.find(notice, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << session_.describe();
}

// A server that takes the connection and drops it at once (a port server
// whose port another client holds): the open says so, with what the
// server said, instead of "refused".
TEST(NetLineStartUp, AServerThatClosesAtOnceIsToldApartFromARefusal) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  PlainServer server("Port already in use");
  ASSERT_TRUE(server.listen_on());
  server.close_at_once(true);
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = tcp_config(server.url("rfc2217"));
  ASSERT_TRUE(session.start(o));
  int code = -1;
  ASSERT_TRUE(session.wait_for_exit(&code, 30000)) << session.describe();
  EXPECT_EQ(code, 1);
  const std::string seen = session.describe();
  EXPECT_NE(seen.find("127.0.0.1:" + std::to_string(server.port()) + " closed the connection at once"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("It said: \"Port already in use #1\""), std::string::npos) << seen;
}

// A connection the far end has closed: a dial says why it cannot go out,
// instead of redialling for ever without a word, and the program goes on;
// so does a dial whose connection goes while it waits for the carrier.
TEST_F(LostServer, ADialOnAConnectionTheFarEndClosedSaysWhyAndStops) {
  start();
  const std::string cannot =
      "Cannot dial: the connection to " + where() + " was closed by the far end\n Alt-H opens the port again";
  server_.drop_client();
  ASSERT_TRUE(session_.wait_for_text("Carrier lost: the connection to " + where(), 20000)) << session_.describe();
  dial_entry_one();
  ASSERT_TRUE(session_.wait_for_text(cannot, 20000)) << session_.describe();
  EXPECT_EQ(session_.screen().find("Dialing"), std::string::npos) << session_.describe();

  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("Hello from the server #2", 20000)) << session_.describe();
  server_.drop_on("ATDT5550100\r");
  dial_entry_one();
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Network modem\"", 20000)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text(cannot, 20000)) << session_.describe();
  EXPECT_EQ(session_.screen().find("Redial attempt"), std::string::npos) << session_.describe();
  EXPECT_FALSE(session_.exited()) << session_.describe();
}

// With no port left by a hang-up that could not open it, a dial from the
// directory says so.
TEST_F(LostServer, ADialWithNoPortSaysSo) {
  start();
  server_.stop();
  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("No port is open: Alt-H tries again", 20000)) << session_.describe();
  dial_entry_one();
  ASSERT_TRUE(session_.wait_for_text("Cannot dial: no port is open", 20000)) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text(" Alt-H opens the port again")) << session_.describe();
  EXPECT_EQ(session_.screen().find("Dialing"), std::string::npos) << session_.describe();
}

// A modem behind a telnet:// or tcp:// line (a network modem, a modem on a
// port server without RFC 2217) has no carrier line the program can see:
// the connection is up before any call. The dial waits for the modem's
// words as it waits for a carrier, redials on its BUSY, and connects on
// its CONNECT.
TEST_F(LostServer, ADialThroughAModemOnATcpLineWaitsForTheModemsWords) {
  start();
  server_.reply_to("ATDT5550100\r", {"\r\nBUSY\r\n", "\r\nCONNECT 9600\r\nWelcome to the board\r\n"});
  dial_entry_one();
  ASSERT_TRUE(session_.wait_for_text("Redial attempt # 1", 30000)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Welcome to the board", 30000)) << session_.describe();
  // The dial has ended: what is typed goes to the line.
  ASSERT_TRUE(session_.type("guest"));
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return server_.received().find("guest") != std::string::npos; }))
      << server_.received() << session_.describe();
}

// An unattended call whose script asks for an exit code with its redial
// count: a line that cannot dial ends the program with that code, as the
// count used up does, instead of leaving it in terminal mode for ever.
TEST_F(LostServer, AnUnattendedDialOnADeadLineEndsWithTheRedialExitCode) {
  server_.drop_on("ATDT5550100\r");
  start({"#1"}, "set redialct 3 exit 5\n", false);
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 30000)) << session_.describe();
  EXPECT_EQ(code, 5);
  const std::string seen = session_.describe();
  EXPECT_NE(seen.find("Cannot dial, ending with exit code 5"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Why: the connection to " + where() + " was closed by the far end"), std::string::npos) << seen;
}

// sz_board.py on the far end of a tcp:// line: its own process group, so
// that the test can take the board and its connection away at once.
class SzBoard {
 public:
  bool start(const std::string& dir) {
    if (!server_.listen_on()) return false;
    // The plain server only finds a port: the board listens itself.
    port_ = server_.port();
    server_.stop();
    std::string data;
    for (uint32_t x = 7; data.size() < (4u << 20);) {
      x = x * 1103515245u + 12345u;
      data += static_cast<char>(x >> 23);
    }
    std::ofstream(dir + "/big.bin", std::ios::binary) << data;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(dir.c_str()) != 0) _exit(126);
      const std::string board = std::string(NET_TEST_SOURCE_DIR) + "/sz_board.py";
      const std::string port = std::to_string(port_);
      execl("/usr/bin/python3", "python3", board.c_str(), port.c_str(), "big.bin", "200000", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }
  // The board and its connection are gone at once.
  void kill_it() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~SzBoard() { kill_it(); }
  int port() const { return port_; }

 private:
  PlainServer server_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The far end goes in the middle of an automatic Zmodem download on a
// network line: the transfer program learns the line is gone as it would
// from a tty's hang-up, the transfer ends as failed and the terminal is
// the user's again, instead of rz waiting out all its retries.
TEST(NetLineTransfer, AZmodemDownloadWhoseServerGoesEndsAsFailed) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  if (access("/usr/bin/sz", X_OK) != 0 || access("/usr/bin/rz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
  char templ[] = "/tmp/torvane-szboard-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string board_dir = templ;
  SzBoard board;
  ASSERT_TRUE(board.start(board_dir));
  ASSERT_TRUE(net_wait_listening(board.port()));
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = tcp_config("tcp://127.0.0.1:" + std::to_string(board.port()));
  o.files["torvane.0"] = "set dldir dl\n";
  o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
  ASSERT_TRUE(session.start(o)) << session.describe();
  ASSERT_TRUE(session.wait_for_text("Board ready", 20000)) << session.describe();
  ASSERT_TRUE(session.type("send"));
  ASSERT_TRUE(session.keys({"Enter"}));
  ASSERT_TRUE(session.wait_for_text("Automatic Zmodem Download Starting...", 20000)) << session.describe();
  // Some of the file has come: the board goes in the middle of it.
  ASSERT_TRUE(session.wait_for_text("/4194304 bytes", 20000)) << session.describe();
  board.kill_it();
  EXPECT_TRUE(session.wait_for_text("Transfer failed", 30000)) << session.describe();
  EXPECT_TRUE(session.wait_for_text("Carrier lost: the connection to 127.0.0.1:" + std::to_string(board.port()), 20000))
      << session.describe();
  EXPECT_FALSE(session.exited()) << session.describe();
  std::string cmd = "rm -rf '" + board_dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// An RFC 2217 server that never tells the port's modem state: the program
// knows no carrier but the connection, and a dial through the modem behind
// it waits for the modem's words, as on a telnet:// line.
TEST(NetLineRfc2217, ADialWhereTheServerTellsNoModemStateWaitsForTheModemsWords) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  ScriptedServer server({"--no-notify"});
  NEED_SCRIPTED_SERVER(server);
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = tcp_config(server.url());
  o.files["torvane.pho"] = phone_file({{1, phone_entry("Network modem", "555-0100")}});
  o.args = {"#1"};
  ASSERT_TRUE(session.start(o)) << session.describe();
  ASSERT_TRUE(session.wait_for_text("Press SpaceBar to recycle, ESC to abort", 20000)) << session.describe();
  server.command("say \\r\\nBUSY\\r\\n");
  ASSERT_TRUE(session.wait_for_text("Redial attempt # 1", 30000)) << session.describe();
  server.command("say \\r\\nCONNECT 9600\\r\\nWelcome to the board\\r\\n");
  ASSERT_TRUE(session.wait_for_text("Welcome to the board", 30000)) << session.describe();
  EXPECT_FALSE(session.exited()) << session.describe();
}

}  // namespace
