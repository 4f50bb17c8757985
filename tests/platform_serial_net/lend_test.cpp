// The network line lent to a child program and given back, with the real
// ser2net as the port server: the test writes on the lent pty as the child
// would and plays the modem at ser2net's far port.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "plain_server.h"
#include "platform/serial/serial.h"
#include "ser2net_peer.h"

namespace {

using platform::DeviceControlBlock;

std::string read_line_until(uint16_t handle, const std::string& needle) {
  std::string got;
  eventually([&] {
    uint8_t buf[512];
    size_t r = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &r) == 0) got.append(reinterpret_cast<char*>(buf), r);
    return got.find(needle) != std::string::npos;
  }, 10000);
  return got;
}

std::string read_fd_until(int fd, const std::string& needle) {
  std::string got;
  eventually([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) got.append(buf, size_t(r));
    }
    return got.find(needle) != std::string::npos;
  }, 10000);
  return got;
}

class LentLine : public testing::TestWithParam<const char*> {};

// The lender sets the control block back once its child has ended. The
// child's last bytes may still be in the pty then, and a stray writer may
// add more after it: they go out on the line, the first before what the
// program sends, and what the far side says next is the program's.
TEST_P(LentLine, TheChildsLastBytesGoOutAndTheLineStaysTheProgramsOnceGivenBack) {
  const std::string scheme = GetParam();
  Ser2netPeer peer(scheme == "rfc2217" ? "telnet(rfc2217)" : scheme == "telnet" ? "telnet" : "");
  NEED_SER2NET(peer);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(peer.url(scheme), true, &handle), 0) << platform::serial_last_error();
  // No flow characters taken out of the data.
  const DeviceControlBlock saved{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13};
  ASSERT_EQ(platform::serial_set_dcb(handle, saved), 0);

  int fd = platform::serial_backend(handle)->child_fd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one", 3), 3);
  EXPECT_EQ(peer.pty.receive(3, 10000), "one");
  peer.pty.send("hi");
  EXPECT_NE(read_fd_until(fd, "hi").find("hi"), std::string::npos);

  // The child's last word, written just before the lender takes the line
  // back, and the program's first after it.
  ASSERT_EQ(::write(fd, "two", 3), 3);
  ASSERT_EQ(platform::serial_set_dcb(handle, saved), 0);
  size_t written = 0;
  ASSERT_EQ(platform::serial_write(handle, reinterpret_cast<const uint8_t*>("X"), 1, &written), 0);
  EXPECT_EQ(peer.pty.receive(4, 10000), "twoX");

  // Written after the take-back: out on the line, and the far side's
  // answer is the program's.
  ASSERT_EQ(::write(fd, "late", 4), 4);
  EXPECT_EQ(peer.pty.receive(4, 10000), "late");
  peer.pty.send("answer");
  // Looked at without reading, as a read would take back a line lent
  // again and so hide it.
  EXPECT_TRUE(eventually([&] {
    platform::QueueCount q = {};
    return platform::serial_get_receive_queue(handle, &q) == 0 && q.waiting >= 6;
  }, 10000));
  EXPECT_EQ(read_line_until(handle, "answer"), "answer");
  platform::serial_close(handle);
}

INSTANTIATE_TEST_SUITE_P(Schemes, LentLine, testing::Values("rfc2217", "telnet", "tcp"));

// The connection goes while a child has the line: the child's reads end,
// as on a tty that hangs up, instead of waiting for ever for bytes that
// cannot come. A later lend of the dead line ends at once too.
TEST(LentLineLost, TheChildsReadsEndWhenTheConnectionGoes) {
  PlainServer server;
  ASSERT_TRUE(server.listen_on());
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(server.url(), true, &handle), 0) << platform::serial_last_error();
  const DeviceControlBlock saved{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13};
  ASSERT_EQ(platform::serial_set_dcb(handle, saved), 0);
  int fd = platform::serial_backend(handle)->child_fd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "rz\r", 3), 3);  // the child writes first: the line is its own
  ASSERT_TRUE(eventually([&] { return server.received().find("rz\r") != std::string::npos; }));
  server.drop_client();
  auto reads_end = [](int child) {
    return eventually([&] {
      pollfd p{child, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[256];
      return ::read(child, buf, sizeof buf) <= 0;
    });
  };
  EXPECT_TRUE(reads_end(fd));
  ASSERT_EQ(platform::serial_set_dcb(handle, saved), 0);
  int again = platform::serial_backend(handle)->child_fd();
  ASSERT_GE(again, 0);
  EXPECT_TRUE(reads_end(again));
  ASSERT_EQ(platform::serial_set_dcb(handle, saved), 0);
  platform::serial_close(handle);
}

}  // namespace
