// The network line against servers that misbehave or do what ser2net on a
// pty cannot: a scripted RFC 2217 server on pyserial's port manager (carrier
// changes, a refused rate, a connection closed mid-call, a server that never
// answers), ser2net without RFC 2217, and no server at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/serial/net_line.h"
#include "scripted_server.h"
#include "ser2net_peer.h"

namespace {

// Opens network lines by URL through the same platform::serial calls a local port uses, and checks
// the return codes, the error text and the line state a caller then sees. Where the far end has to
// change during a test, it is steered with text commands to the scripted server, while the line
// itself is watched only through its handle. Such changes arrive over the connection some time
// later, so they are polled for with eventually() and not read once. Every handle that opens is
// closed at the end of its test.
bool carrier(uint16_t handle) {
  uint8_t s = 0;
  // A failed status read counts as no carrier, so a test for a lost carrier must first have seen
  // it up.
  return platform::serial_get_modem_input(handle, &s) == 0 && (s & platform::kCarrierDetect) != 0;
}

TEST(Rfc2217Server, CarrierGoesDownAndUpWithTheModemState) {
  ScriptedServer server;
  NEED_SCRIPTED_SERVER(server);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  // The state comes from the server and need not be there when the open returns. Seeing it up here
  // makes the next step a real change.
  EXPECT_TRUE(eventually([&] { return carrier(handle); }));
  server.command("carrier 0");
  EXPECT_TRUE(eventually([&] { return !carrier(handle); }));
  server.command("carrier 1");
  EXPECT_TRUE(eventually([&] { return carrier(handle); }));
  platform::serial_close(handle);
}

TEST(Rfc2217Server, Ipv6LiteralInBrackets) {
  ScriptedServer server({"--ipv6"});
  NEED_SCRIPTED_SERVER(server);
  uint16_t handle = 0;
  // The brackets keep the colons of the address apart from the one before the port. The scheme in
  // capitals has to be recognised too.
  ASSERT_EQ(platform::serial_open("RFC2217://[::1]:" + std::to_string(server.port), true, &handle), 0)
      << platform::serial_last_error();
  EXPECT_EQ(platform::serial_set_bit_rate(handle, 19200), 0) << platform::serial_last_error();
  EXPECT_TRUE(eventually([&] { return carrier(handle); }));
  platform::serial_close(handle);
}

// A network line has no device on this machine to guard: an exclusive open
// leaves the lock directory as it was.
TEST(Rfc2217Server, ExclusiveOpenTakesNoLockFile) {
  ScriptedServer server;
  NEED_SCRIPTED_SERVER(server);
  const std::string locks = server.dir + "/locks";
  ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
  // This takes no handle and so holds for the whole process. It has to come before the open, the
  // moment a lock would be made.
  platform::serial_set_lock_dir(locks);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  // Listed while the line is still open, since a lock that the close removes would go unseen
  // afterwards.
  DIR* d = opendir(locks.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);
  platform::serial_close(handle);
  platform::serial_set_lock_dir("");
}

TEST(Rfc2217Server, RefusedRateIsAnErrorThatSaysSo) {
  ScriptedServer server({"--refuse-rate", "110"});
  NEED_SCRIPTED_SERVER(server);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  // An accepted rate comes first, so that there is one to fall back on: after 2400 succeeds and
  // 110 fails, the rate reported must still be 2400.
  EXPECT_EQ(platform::serial_set_bit_rate(handle, 2400), 0) << platform::serial_last_error();
  EXPECT_NE(platform::serial_set_bit_rate(handle, 110), 0);
  EXPECT_NE(platform::serial_last_error().find("refused 110 bit/s (it answered 2400)"), std::string::npos)
      << platform::serial_last_error();
  platform::ExtBitRate rates{};
  ASSERT_EQ(platform::serial_get_ext_bit_rate(handle, &rates), 0);
  EXPECT_EQ(rates.current, 2400u);  // the rate in force, not the one asked for
  platform::serial_close(handle);
}

TEST(Rfc2217Server, ConnectionClosedMidCallIsALostCarrier) {
  ScriptedServer server;
  NEED_SCRIPTED_SERVER(server);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  // 0xFF is Telnet's command byte and has to be doubled inside data.
  const std::string hello("hello\xff", 6);
  size_t n = 0;
  ASSERT_EQ(platform::serial_write(handle, reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), &n), 0);
  std::string echo;
  // A read may bring only part of the echo, so the pieces are gathered. The match is exact: a
  // doubled 0xFF left as it is would make seven bytes of the six and never compare equal.
  EXPECT_TRUE(eventually([&] {
    uint8_t buf[64];
    size_t got = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &got) == 0) echo.append(reinterpret_cast<char*>(buf), got);
    return echo == hello;
  })) << testing::PrintToString(echo);
  EXPECT_TRUE(carrier(handle));
  server.command("close");
  EXPECT_TRUE(eventually([&] { return !carrier(handle); }));
  // The port stays usable as one without carrier: writes go nowhere, reads
  // find nothing, the queues are empty (the watchdog's idle line).
  EXPECT_EQ(platform::serial_write(handle, reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), &n), 0);
  platform::QueueCount q{1, 0};
  EXPECT_EQ(platform::serial_get_transmit_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
  // Closing the handle still succeeds although the connection has already gone.
  EXPECT_EQ(platform::serial_close(handle), 0);
}

// Reads what the line has until it holds `want`.
bool read_until(uint16_t handle, const std::string& want, std::string* got) {
  // Bytes are added to what `got` already holds, so a later call can match text that began in an
  // earlier one. A failed read adds nothing and the polling goes on.
  return eventually([&] {
    uint8_t buf[64];
    size_t n = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &n) == 0) got->append(reinterpret_cast<char*>(buf), n);
    return got->find(want) != std::string::npos;
  });
}

TEST(Rfc2217Server, FlowControlSuspendHoldsOurDataUntilResume) {
  ScriptedServer server;
  NEED_SCRIPTED_SERVER(server);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  std::string got;
  server.command("suspend");
  ASSERT_TRUE(read_until(handle, "!", &got));  // the suspension came before the mark
  size_t n = 0;
  // A suspended line still accepts the write. It returns success and the four bytes show up in the
  // transmit queue.
  ASSERT_EQ(platform::serial_write(handle, reinterpret_cast<const uint8_t*>("held"), 4, &n), 0);
  platform::QueueCount q{};
  ASSERT_EQ(platform::serial_get_transmit_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 4);  // held here, not sent
  server.command("resume");
  // The "!" is left from the first wait, so this matches only if "held" follows it directly, with
  // nothing sent in between.
  EXPECT_TRUE(read_until(handle, "!held", &got)) << testing::PrintToString(got);  // the loop sends it back
  // One look is enough here, because the echo proves that the bytes have left the queue.
  ASSERT_EQ(platform::serial_get_transmit_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
  platform::serial_close(handle);
}

TEST(Rfc2217Server, ServerThatNeverAnswersTheNegotiationIsAnErrorInBoundedTime) {
  ScriptedServer server({"--silent"});
  NEED_SCRIPTED_SERVER(server);
  std::shared_ptr<platform::SerialBackend> line;
  // The backend is opened directly because serial_open has no parameter for a time-out.
  platform::NetLineOptions options;
  options.connect_timeout_ms = 300;
  EXPECT_EQ(platform::open_net_line(server.url(), options, &line), ETIMEDOUT);
  EXPECT_EQ(line, nullptr);
  EXPECT_NE(platform::serial_last_error().find("did not answer the RFC 2217"), std::string::npos)
      << platform::serial_last_error();
}

TEST(Rfc2217Server, TelnetServerWithoutTheComPortOptionIsRefused) {
  Ser2netPeer peer("telnet");
  NEED_SER2NET(peer);
  uint16_t handle = 0;
  // A server that answers with a refusal gives EPROTO, unlike the silent one above, which gives
  // ETIMEDOUT.
  EXPECT_EQ(platform::serial_open(peer.url("rfc2217"), true, &handle), EPROTO);
  EXPECT_NE(platform::serial_last_error().find("refused RFC 2217"), std::string::npos) << platform::serial_last_error();
}

TEST(Rfc2217Server, NoServerIsAClearError) {
  const int port = net_free_port();
  // All three schemes need the TCP connection first, so they must fail alike, with the host and
  // port in the message. The exact error code is left open.
  for (const char* scheme : {"rfc2217", "telnet", "tcp"}) {
    uint16_t handle = 0;
    EXPECT_NE(platform::serial_open(std::string(scheme) + "://127.0.0.1:" + std::to_string(port), true, &handle), 0);
    EXPECT_NE(platform::serial_last_error().find("Cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << platform::serial_last_error();
  }
}

}  // namespace
