// XON/XOFF obeyed by the network line itself, against a plain TCP server.
#include <gtest/gtest.h>

#include <string>

#include "plain_server.h"
#include "platform/serial/serial.h"
#include "ser2net_peer.h"

namespace {

struct FlowCase {
  const char* name;
  uint8_t xon;
  uint8_t xoff;
  const char* flow_bytes;  // what the server sends before its mark
};

class NetLineFlow : public ::testing::TestWithParam<FlowCase> {};

// After the flow characters the line is free to send: the program's
// bytes reach the server. A control block whose XON and XOFF are the same
// character (a damaged setting) takes it as XON, as the tty does.
TEST_P(NetLineFlow, OutputRunsAfterTheFlowCharacters) {
  const FlowCase& c = GetParam();
  PlainServer server;
  ASSERT_TRUE(server.listen_on());
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  torvane::DeviceControlBlock dcb{};
  ASSERT_EQ(platform::serial_get_dcb(handle, &dcb), 0);
  dcb.flow = 0x43;  // XON/XOFF both ways, RTS on
  dcb.timeout_flags = 0x04;
  dcb.read_timeout = 10;
  dcb.xon_char = c.xon;
  dcb.xoff_char = c.xoff;
  ASSERT_EQ(platform::serial_set_dcb(handle, dcb), 0);
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  ASSERT_TRUE(server.send(std::string(c.flow_bytes) + "mark"));
  // The greeting, then the mark: the flow characters came before it and
  // are taken out.
  std::string got;
  ASSERT_TRUE(eventually([&] {
    uint8_t buf[256];
    size_t n = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &n) == 0) got.append(reinterpret_cast<char*>(buf), n);
    return got.find("mark") != std::string::npos;
  }));
  EXPECT_EQ(got, "Hello from the server #1\r\nmark");
  size_t written = 0;
  ASSERT_EQ(platform::serial_write(handle, reinterpret_cast<const uint8_t*>("after"), 5, &written), 0);
  EXPECT_TRUE(eventually([&] { return server.received().find("after") != std::string::npos; })) << server.received();
  platform::serial_close(handle);
}

INSTANTIATE_TEST_SUITE_P(Characters, NetLineFlow,
                         ::testing::Values(FlowCase{"XoffThenXon", 0x11, 0x13, "\x13\x11"},
                                           FlowCase{"XonAlone", 0x11, 0x13, "\x11"},
                                           FlowCase{"SameCharacterForBoth", 0x11, 0x11, "\x11"}),
                         [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
