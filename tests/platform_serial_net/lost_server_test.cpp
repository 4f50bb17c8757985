// The whole program in tmux on a tcp:// line whose server goes away and
// comes back, as a network modem or a console server that restarts is met.
#include <gtest/gtest.h>

#include <string>

#include "plain_server.h"
#include "tests/e2e/harness.h"

namespace {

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
  void start() {
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = tcp_config(server_.url());
    ASSERT_TRUE(session_.start(o)) << session_.describe();
    ASSERT_TRUE(session_.wait_for_text("Hello from the server #1", 20000)) << session_.describe();
  }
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

}  // namespace
