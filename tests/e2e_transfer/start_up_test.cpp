// What the program's start does for the transfers, seen from outside: the
// shared segments that earlier runs left behind (killed in a transfer) are
// gone, one that a live process holds is not; a write to a pipe whose
// reader went does not end the program (SIGPIPE ignored), and the transfer
// program it starts has SIGPIPE's default action back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e_transfer/far_sender.h"

namespace {

using torvane_e2e::Session;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The ignored signals of a process, from its status ("SigIgn:\t...").
unsigned long long ignored_signals(const std::string& status) {
  size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

constexpr unsigned long long kSigpipeBit = 1ull << (SIGPIPE - 1);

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

// The board's sender starts the automatic download; the transfer program
// is a stand-in that notes how it was started.
TEST_F(StartUp, TheProgramIgnoresSigpipeAndItsTransferProgramDoesNot) {
  char tmpl[] = "/tmp/tv-startup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string bin = tmpl;
  const std::string note = bin + "/note";
  {
    std::ofstream(bin + "/dlfile") << "#!/bin/sh\ngrep SigIgn /proc/$$/status > \"$NOTE\"\nexit 1\n";
  }
  std::filesystem::permissions(bin + "/dlfile", std::filesystem::perms::owner_all);
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  o.files["vmodem.book"] = "1 exec bash board.sh\n";
  o.files["board.sh"] =
      "printf 'Board ready\\r\\n'\n"
      "stty icrnl -echo 2>/dev/null\n"
      "while IFS= read -r line; do sz -b -q one.bin; done\n";
  o.files["one.bin"] = std::string(1000, 'x');
  o.env["PATH"] = bin + ":" + getenv("PATH");
  o.env["NOTE"] = note;
  ASSERT_TRUE(s_.start(o)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
  int program = s_.program_pid();
  ASSERT_GT(program, 0);
  EXPECT_NE(ignored_signals(slurp("/proc/" + std::to_string(program) + "/status")) & kSigpipeBit, 0u);
  ASSERT_TRUE(s_.type("ATDT1"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("Board ready")) << s_.describe();
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("Transfer failed", 30000)) << s_.describe();
  std::string status = slurp(note);
  EXPECT_NE(status.find("SigIgn:"), std::string::npos) << status;
  EXPECT_EQ(ignored_signals(status) & kSigpipeBit, 0u) << status;
  std::error_code ignored;
  std::filesystem::remove_all(bin, ignored);
}

// Where no segment can be made for a transfer (here the program runs with
// a read-only /dev/shm of its own), the transfer cannot start: the board's
// sender that started it is told to stop rather than left to wait out its
// retries.
TEST(SegmentRefused, TheBoardsSenderIsToldToStop) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  const char* unshare = "/usr/bin/unshare";
  std::string out;
  int status = 0;
  if (!torvane_e2e::run_capture({unshare, "-rm", "sh", "-c", "mount -t tmpfs -o ro none /dev/shm"}, &out, &status) ||
      status != 0)
    GTEST_SKIP() << "no private mounts here: " << out;
  int master = -1, slave = -1;
  std::string device;
  ASSERT_EQ(torvane_e2e::open_pty_pair(&master, &slave, &device), 0);
  std::string config = torvane_e2e::kModemConfig;
  config.replace(config.find("VMODEM"), 6, device);
  torvane_e2e::SessionOptions o;
  o.program = unshare;
  o.args = {"-rm", "sh", "-c", "mount -t tmpfs -o ro none /dev/shm && exec \"$0\"", torvane_e2e::torvane_binary()};
  o.files["torvane.dat"] = config;
  o.files["torvane.0"] = "set dldir dl\n";
  o.files["one.bin"] = std::string(100000, 'x');
  o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
  Session s;
  ASSERT_TRUE(s.start(o)) << s.describe();
  std::string line;
  ASSERT_TRUE(torvane_e2e::wait_for_modem_set_up(master, &line)) << line;
  const std::string log = s.dir() + "/far.log";
  pid_t sender = torvane_e2e::start_far_sender(master, s.dir(), {"sz", "-vv", "-b", "one.bin"}, log);
  ASSERT_GE(sender, 0);
  EXPECT_TRUE(s.wait_for_text("can't allocate shared segment", 30000)) << s.describe();
  bool ended = torvane_e2e::wait_until([&] { return waitpid(sender, &status, WNOHANG) == sender; }, 120000);
  if (ended) sender = -1;
  EXPECT_TRUE(ended) << "the board's sender still waits";
  std::string said = slurp(log);
  EXPECT_EQ(said.find("Timeout"), std::string::npos) << "the board's sender waited out its retries:\n" << said;
  torvane_e2e::end_far_sender(&sender);
  close(slave);
  close(master);
}

}  // namespace
