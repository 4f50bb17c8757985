// A USB serial adapter pulled out while the program runs, and plugged in
// again: the program in a real tmux on a device name that points at a pty,
// whose other side is closed (the kernel hangs the line up as it does for
// a removed adapter) and then replaced by a new one under the same name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"
#include "tests/terminal/tmux_driver.h"

namespace {

using torvane_test::TempDir;
using torvane_test::Tmux;

TEST(UnpluggedAdapter, IsToldOfAndOpensAgainWithAltH) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  Tmux tmux;
  const std::string device = dir.path() + "/ttyUSB0";
  // The far side of each pty stays with the test alone: a copy inherited by
  // the tmux server would keep the line up after the test closes it.
  auto plug_in = [&](const PtyPair& pty) {
    ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    ::unlink(device.c_str());
    return ::symlink(pty.slave_path.c_str(), device.c_str()) == 0;
  };
  PtyPair first;
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(plug_in(first));
  torvane_test::write_file("torvane.dat", "DEVICE: " + device + "\r\nINIT1: ATZ\r\nRESET:\r\n");
  tmux.start("cd " + dir.path() + " && TORVANE_LOCK_DIR=" + dir.path() + " timeout --foreground 100 " TORVANE_BINARY
             "; sleep 20");
  ASSERT_EQ(first.receive(12, 10000), "ATZ\rATS7=30\r") << tmux.text();

  first.close_master();
  EXPECT_TRUE(eventually([&] { return tmux.text().find("Carrier lost: the device " + device + " went away") != std::string::npos; },
                         10000))
      << tmux.text();

  PtyPair second;
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(plug_in(second));
  tmux.send_keys("M-h");
  EXPECT_EQ(second.receive(4, 10000), "ATZ\r") << tmux.text();
  second.receive(100, 300);  // the rest of the modem strings
  tmux.send_literal("hello");
  EXPECT_EQ(second.receive(5), "hello") << tmux.text();
}

}  // namespace
