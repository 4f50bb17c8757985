// The network line against the real ser2net, with a pty as its serial port:
// what the program sets reaches the far port as ser2net applies it, data
// crosses both ways unchanged, and the hang-up drops DTR there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/serial/serial.h"
#include "platform/serial/net_line.h"
#include "ser2net_peer.h"

namespace {

using platform::DeviceControlBlock;
using platform::LineControlRecord;

struct OpenLine {
  explicit OpenLine(const std::string& url) { rc = platform::serial_open(url, true, &handle); }
  ~OpenLine() {
    if (handle != 0) platform::serial_close(handle);
  }
  int rc = -1;
  uint16_t handle = 0;
};

struct SettingCase {
  uint32_t rate;
  uint8_t data_bits;
  uint8_t parity;  // the driver's code: 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stop;    // 0 one, 1 one and a half, 2 two
  const char* far_port;  // the log line of the far port's termios; null: refused
};

const SettingCase kSettings[] = {
    {110, 8, 0, 0, "termios 110 8 N 1 none"},
    {150, 7, 2, 0, "termios 150 7 E 1 none"},
    {300, 7, 1, 2, "termios 300 7 O 2 none"},
    {600, 8, 0, 2, "termios 600 8 N 2 none"},
    {1200, 6, 0, 0, "termios 1200 6 N 1 none"},
    {2400, 5, 0, 0, "termios 2400 5 N 1 none"},
    {4800, 8, 2, 0, "termios 4800 8 E 1 none"},
    {9600, 8, 0, 0, "termios 9600 8 N 1 none"},
    {19200, 8, 1, 0, "termios 19200 8 O 1 none"},
    {38400, 8, 0, 0, "termios 38400 8 N 1 none"},
    {57600, 7, 3, 0, "termios 57600 7 M 1 none"},
    {115200, 7, 4, 0, "termios 115200 7 S 1 none"},
    // ser2net 4.3 leaves CMSPAR set after mark or space parity, so even
    // parity asked for now comes out as space: its answer says so, and the
    // line refuses to run with it instead of running with the wrong parity.
    {9600, 7, 2, 0, nullptr},
};

TEST(Ser2net, EachLineSettingReachesTheFarPort) {
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  OpenLine line(peer.url("RFC2217"));  // torvane.dat upper-cases the device
  ASSERT_EQ(line.rc, 0) << platform::serial_last_error();
  DeviceControlBlock dcb{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13};
  ASSERT_EQ(platform::serial_set_dcb(line.handle, dcb), 0);
  for (const SettingCase& c : kSettings) {
    size_t from = peer.log().size();
    int rc = c.rate > 0xFFFF ? platform::serial_set_ext_bit_rate(line.handle, c.rate, 0)
                             : platform::serial_set_bit_rate(line.handle, uint16_t(c.rate));
    ASSERT_EQ(rc, 0) << c.rate << ": " << platform::serial_last_error();
    rc = platform::serial_set_line_control(line.handle, LineControlRecord{c.data_bits, c.parity, c.stop, 0});
    if (c.far_port == nullptr) {
      EXPECT_NE(rc, 0) << c.rate;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.far_port << ": " << platform::serial_last_error();
    EXPECT_TRUE(peer.wait_log(c.far_port, from)) << c.far_port << " not in the far port's log";
    platform::ExtBitRate rates{};
    ASSERT_EQ(platform::serial_get_ext_bit_rate(line.handle, &rates), 0);
    EXPECT_EQ(rates.current, c.rate);
  }
}

// A port another client holds: ser2net takes the connection, says so and
// closes it. The open fails with the server's own words, not as a refusal.
TEST(Ser2net, APortInUseIsToldApartFromARefusalWithTheServersWords) {
  Ser2netPeer peer("telnet(rfc2217)", false);
  NEED_SER2NET(peer);
  uint16_t holder = 0;
  ASSERT_EQ(platform::serial_open(peer.url("rfc2217"), true, &holder), 0) << platform::serial_last_error();
  uint16_t second = 0;
  EXPECT_NE(platform::serial_open(peer.url("rfc2217"), true, &second), 0);
  const std::string why = platform::serial_last_error();
  EXPECT_NE(why.find("127.0.0.1:" + std::to_string(peer.port) + " closed the connection at once"), std::string::npos)
      << why;
  EXPECT_NE(why.find("It said: \"Port already in use\""), std::string::npos) << why;
  platform::serial_close(holder);
}

// ser2net 4.3 does not answer a request for one and a half stop bits (a
// Linux port has none): the setting fails, saying so, in bounded time.
TEST(Ser2net, OneAndAHalfStopBitsGetNoAnswerAndFail) {
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  platform::NetLineOptions options;
  options.answer_timeout_ms = 500;
  std::shared_ptr<platform::SerialBackend> line;
  ASSERT_EQ(platform::open_net_line(peer.url("rfc2217"), options, &line), 0) << platform::serial_last_error();
  EXPECT_EQ(line->set_line_control(LineControlRecord{8, 0, 2, 0}), 0) << platform::serial_last_error();
  EXPECT_NE(line->set_line_control(LineControlRecord{8, 0, 1, 0}), 0);
  EXPECT_NE(platform::serial_last_error().find("did not answer a line setting within 500 ms"), std::string::npos)
      << platform::serial_last_error();
  line->close();
}

TEST(Ser2net, FlowControlAndModemLinesReachTheFarPort) {
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  OpenLine line(peer.url("rfc2217"));
  ASSERT_EQ(line.rc, 0) << platform::serial_last_error();
  ASSERT_EQ(platform::serial_set_bit_rate(line.handle, 9600), 0);
  struct FlowCase {
    uint8_t handshake, flow;
    const char* far_port;
  };
  const FlowCase cases[] = {
      {0x09, 0x43, "termios 9600 8 N 1 rtscts"},   // the terminal with CTSFLOW: Y
      {0x01, 0x43, "termios 9600 8 N 1 xonxoff"},  // CTSFLOW: N
      {0x01, 0x40, "termios 9600 8 N 1 none"},     // a lent line
  };
  for (const FlowCase& c : cases) {
    size_t from = peer.log().size();
    ASSERT_EQ(platform::serial_set_dcb(line.handle, DeviceControlBlock{10, 10, c.handshake, c.flow, 0x04, 0, 0, 0x11, 0x13}), 0);
    EXPECT_TRUE(peer.wait_log(c.far_port, from)) << c.far_port;
  }
  struct LineCase {
    uint8_t on, off;
    const char* far_port;
  };
  const LineCase lines[] = {{0x00, 0xFE, "dtr 0"}, {0x01, 0xFF, "dtr 1"}, {0x00, 0xFD, "rts 0"}, {0x02, 0xFF, "rts 1"}};
  for (const LineCase& c : lines) {
    size_t from = peer.log().size();
    uint16_t error_word = 1;
    ASSERT_EQ(platform::serial_set_modem_control(line.handle, c.on, c.off, &error_word), 0);
    EXPECT_EQ(error_word, 0);
    EXPECT_TRUE(peer.wait_log(c.far_port, from)) << c.far_port;
  }
  size_t from = peer.log().size();
  ASSERT_EQ(platform::serial_set_line_control(line.handle, LineControlRecord{8, 0, 0, 1}), 0);
  EXPECT_TRUE(peer.wait_log("break 1", from));
  ASSERT_EQ(platform::serial_set_line_control(line.handle, LineControlRecord{8, 0, 0, 0}), 0);
  EXPECT_TRUE(peer.wait_log("break 0", from));
}

TEST(Ser2net, HangUpDropsDtrOnTheFarPort) {
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(peer.url("rfc2217"), true, &handle), 0) << platform::serial_last_error();
  ASSERT_EQ(platform::serial_set_bit_rate(handle, 2400), 0);
  size_t from = peer.log().size();
  ASSERT_EQ(platform::serial_close(handle), 0);
  EXPECT_TRUE(peer.wait_log("dtr 0", from));
}

TEST(Ser2net, CarrierFollowsTheFarPortsCarrierDetect) {
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  peer.set_carrier(true);
  OpenLine line(peer.url("rfc2217"));
  ASSERT_EQ(line.rc, 0) << platform::serial_last_error();
  auto carrier = [&] {
    uint8_t s = 0;
    return platform::serial_get_modem_input(line.handle, &s) == 0 && (s & platform::kCarrierDetect) != 0;
  };
  EXPECT_TRUE(eventually(carrier, 10000));
  peer.set_carrier(false);
  EXPECT_TRUE(eventually([&] { return !carrier(); }, 10000));
  peer.set_carrier(true);
  EXPECT_TRUE(eventually(carrier, 10000));
}

// Every byte value, the telnet escape, and the CR NUL and CR LF pairs that
// a telnet line outside binary mode would change.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  s += std::string("\r\0\r\n\xff\xff\r\0\0\xff\r", 11);
  return s;
}

std::string read_line_data(uint16_t handle, size_t n) {
  std::string got;
  eventually([&] {
    uint8_t buf[512];
    size_t r = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &r) == 0) got.append(reinterpret_cast<char*>(buf), r);
    return got.size() >= n;
  }, 10000);
  return got;
}

class Ser2netData : public testing::TestWithParam<const char*> {};

TEST_P(Ser2netData, EveryByteCrossesBothWaysUnchanged) {
  const std::string scheme = GetParam();
  Ser2netPeer peer(scheme == "rfc2217" ? "telnet(rfc2217)" : scheme == "telnet" ? "telnet" : "");
  NEED_SER2NET(peer);
  OpenLine line(peer.url(scheme));
  ASSERT_EQ(line.rc, 0) << platform::serial_last_error();
  ASSERT_EQ(platform::serial_set_bit_rate(line.handle, 9600), 0);
  ASSERT_EQ(platform::serial_set_line_control(line.handle, LineControlRecord{8, 0, 0, 0}), 0);
  // No flow characters taken out of the data.
  ASSERT_EQ(platform::serial_set_dcb(line.handle, DeviceControlBlock{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13}), 0);
  const std::string data = all_bytes();
  size_t written = 0;
  ASSERT_EQ(platform::serial_write(line.handle, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &written), 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(peer.pty.receive(data.size(), 10000), data);
  peer.pty.send(data);
  EXPECT_EQ(read_line_data(line.handle, data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netData, testing::Values("rfc2217", "telnet", "tcp"));

}  // namespace
