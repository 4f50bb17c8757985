// What the program's start does for the transfers, seen from outside: the
// shared segments that earlier runs left behind (killed in a transfer) are
// gone, one that a live process holds is not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (held_fd_ >= 0) close(held_fd_);
    for (const std::string& name : made_) shm_unlink(name.c_str());
  }
  // A segment under the program's names: held open by this process, or
  // left as a run that was killed leaves it.
  std::string make_segment(const std::string& tag, bool held) {
    std::string name = "/torvane." + tag + "." + std::to_string(getpid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name;
    made_.push_back(name);
    if (held)
      held_fd_ = fd;
    else
      close(fd);
    return "/dev/shm" + name;
  }
  Session s_;
  int held_fd_ = -1;
  std::vector<std::string> made_;
};

TEST_F(StartUp, LeftOverSegmentsGoAndAHeldOneStays) {
  const std::string stale = make_segment("left-over", false);
  const std::string live = make_segment("held", true);
  ASSERT_TRUE(std::filesystem::exists(stale));
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  ASSERT_TRUE(s_.start(o)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
  EXPECT_FALSE(std::filesystem::exists(stale)) << stale;
  EXPECT_TRUE(std::filesystem::exists(live)) << live;
}

}  // namespace
