// The program ended from outside in the middle of an automatic Zmodem
// download on a serial line (here a pty, as a USB adapter or a real port
// would be): killed with SIGTERM, or sent SIGHUP as when its terminal
// window is closed. What the user finds afterwards: the part received kept
// under the file's name, to be resumed; no transfer program still working
// on the line; the port's lock file gone, so the next start is not refused;
// no shared segment left over.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e_transfer/far_sender.h"

namespace {

using torvane_e2e::Session;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string link_target(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// The processes whose current directory lies in dir (the transfer programs
// run in the download directory).
std::vector<int> processes_working_in(const std::string& dir) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cwd = link_target("/proc/" + std::string(e->d_name) + "/cwd");
    if (cwd == dir || cwd.rfind(dir + "/", 0) == 0) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// The segment named in the transfer program's arguments ("-@\sharemem\x").
std::string segment_of(int pid) {
  std::string args = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  size_t at = args.find("-@");
  if (at == std::string::npos) return std::string();
  std::string name = args.substr(at + 2, args.find('\0', at) - at - 2);
  return name.substr(name.find_last_of("\\/") + 1);
}

class MidDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(torvane_e2e::open_pty_pair(&master_, &slave_, &device_), 0);
    std::string config = torvane_e2e::kModemConfig;
    config.replace(config.find("VMODEM"), 6, device_);
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = config;
    o.files["torvane.0"] = "set dldir dl\n";
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    // Large enough to be on its way when the signal comes, and no room on
    // the disk for it: a file with nothing but a hole.
    std::ofstream(s_.dir() + "/big.bin").close();
    std::filesystem::resize_file(s_.dir() + "/big.bin", 1ull << 31);
    // The far side starts its sender once the program has set up its modem.
    std::string line;
    ASSERT_TRUE(torvane_e2e::wait_for_modem_set_up(master_, &line)) << line;
    sender_ = torvane_e2e::start_far_sender(master_, s_.dir(), {"sz", "-b", "big.bin"});
    ASSERT_GE(sender_, 0);
    close(slave_);
    slave_ = -1;
  }

  void TearDown() override {
    torvane_e2e::end_far_sender(&sender_);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  Session s_;
  int master_ = -1, slave_ = -1;
  std::string device_;
  pid_t sender_ = -1;
};

class EndedMidDownload : public MidDownload, public ::testing::WithParamInterface<int> {};
class EndedMidDownloadByKill : public MidDownload {};

TEST_P(EndedMidDownload, KeepsThePartUnderItsNameAndLeavesNothingRunning) {
  ASSERT_TRUE(s_.wait_for_text("Receiving big.bin", 30000)) << s_.describe();
  const std::string dl = s_.dir() + "/dl";
  std::string segment;
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    for (int pid : processes_working_in(dl))
      if (segment.empty()) segment = segment_of(pid);
    return !segment.empty();
  })) << s_.describe();
  // Some of it has come.
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::string screen = s_.screen();
    return screen.find("/2147483648 bytes") != std::string::npos && screen.find(" 0/2147483648") == std::string::npos;
  })) << s_.describe();
  int program = s_.program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(program, GetParam()), 0);
  int code = 0;
  ASSERT_TRUE(s_.wait_for_exit(&code, 30000)) << s_.describe();
  EXPECT_EQ(code, 1);

  EXPECT_TRUE(processes_working_in(dl).empty()) << "a transfer program still runs";
  std::error_code error;
  auto kept = std::filesystem::file_size(dl + "/big.bin", error);
  EXPECT_FALSE(error) << "no part under the file's name";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1ull << 31);
  std::string lock = s_.dir() + "/LCK.." + device_.substr(device_.find_last_of('/') + 1);
  EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + segment)) << segment;
}

// Killed outright (SIGKILL, or a crash), the program runs no clean-up of
// its own: the transfer programs it started must see it gone themselves.
// The far sender is told to stop on the line, which stays up (the far
// end still holds it open here, as a modem or an adapter keeps a line up
// that nobody reads), and the part is kept under its name, marked to be
// taken up again.
TEST_F(EndedMidDownloadByKill, TellsTheSenderToStopAndKeepsTheMarkedPart) {
  ASSERT_TRUE(s_.wait_for_text("Receiving big.bin", 30000)) << s_.describe();
  const std::string dl = s_.dir() + "/dl";
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::string screen = s_.screen();
    return screen.find("/2147483648 bytes") != std::string::npos && screen.find(" 0/2147483648") == std::string::npos;
  })) << s_.describe();
  // The line stays open whatever ends on the program's side.
  int held = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  int program = s_.program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(program, SIGKILL), 0);
  int code = 0;
  EXPECT_TRUE(s_.wait_for_exit(&code, 30000)) << s_.describe();

  // A sender that nobody told would write into the full line for ever.
  int status = 0;
  bool sender_ended = torvane_e2e::wait_until([&] { return waitpid(sender_, &status, WNOHANG) == sender_; }, 60000);
  if (sender_ended) sender_ = -1;
  EXPECT_TRUE(sender_ended) << "the far sender was never told to stop";
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return processes_working_in(dl).empty(); }, 60000))
      << "a transfer program still runs";
  close(held);
  std::error_code error;
  auto kept = std::filesystem::file_size(dl + "/big.bin", error);
  ASSERT_FALSE(error) << "no part under the file's name";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1ull << 31);
  char mark[32] = {};
  EXPECT_GT(getxattr((dl + "/big.bin").c_str(), "user.torvane.partial", mark, sizeof mark - 1), 0);
  EXPECT_EQ(std::string(mark), std::to_string(1ull << 31));
}

// An upload that ends in the middle, by the user's cancel or because the
// program was killed outright: the far receiver is told to stop on the
// line (which stays up, as a modem keeps it), and does not wait out its
// retries with the board's shell behind it.
struct UploadProtocol {
  const char* letter;
  std::vector<const char*> far_receiver;
};

enum class UploadEnd { kCancelKey, kKilled };

class UploadEndedMidFile : public ::testing::TestWithParam<std::tuple<UploadProtocol, UploadEnd>> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(torvane_e2e::open_pty_pair(&master_, &slave_, &device_), 0);
    std::string config = torvane_e2e::kModemConfig;
    config.replace(config.find("VMODEM"), 6, device_);
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = config;
    o.files["far/.keep"] = "";
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    std::ofstream(s_.dir() + "/big.bin").close();
    std::filesystem::resize_file(s_.dir() + "/big.bin", 1ull << 31);
    std::string line;
    ASSERT_TRUE(torvane_e2e::wait_for_modem_set_up(master_, &line)) << line;
    held_ = slave_;  // the line stays open whatever ends on the program's side
    slave_ = -1;
  }

  void TearDown() override {
    torvane_e2e::end_far_sender(&receiver_);
    if (held_ >= 0) close(held_);
    if (master_ >= 0) close(master_);
  }

  Session s_;
  int master_ = -1, slave_ = -1, held_ = -1;
  std::string device_;
  pid_t receiver_ = -1;
};

TEST_P(UploadEndedMidFile, TellsTheReceiverToStop) {
  const auto& [protocol, end] = GetParam();
  ASSERT_TRUE(s_.keys({"PageUp"}));
  ASSERT_TRUE(s_.wait_for_text("Protocol (X,C,1,Y,G,Z) =>")) << s_.describe();
  ASSERT_TRUE(s_.type(protocol.letter));
  ASSERT_TRUE(s_.wait_for_text("to upload =>")) << s_.describe();
  ASSERT_TRUE(s_.type("big.bin"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("upload - Ctrl-X or Esc cancels", 30000)) << s_.describe();
  // Started now, its first word (which Xmodem's says only every ten
  // seconds) reaches the sender.
  const std::string log = s_.dir() + "/far.log";
  receiver_ = torvane_e2e::start_far_sender(master_, s_.dir() + "/far", protocol.far_receiver, log);
  ASSERT_GE(receiver_, 0);
  ASSERT_TRUE(s_.wait_for_text("Sending big.bin", 30000)) << s_.describe();
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::string screen = s_.screen();
    return screen.find("/2147483648 bytes") != std::string::npos && screen.find(" 0/2147483648") == std::string::npos;
  })) << s_.describe();
  if (end == UploadEnd::kKilled) {
    int program = s_.program_pid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGKILL), 0);
    int code = 0;
    EXPECT_TRUE(s_.wait_for_exit(&code, 30000)) << s_.describe();
  } else {
    ASSERT_TRUE(s_.keys({"Escape"}));
    EXPECT_TRUE(s_.wait_for_text(" Transfer failed: cancelled", 30000)) << s_.describe();
  }
  int status = 0;
  bool ended = torvane_e2e::wait_until([&] { return waitpid(receiver_, &status, WNOHANG) == receiver_; }, 120000);
  if (ended) receiver_ = -1;
  EXPECT_TRUE(ended) << "the far receiver still waits";
  // A receiver whose block broke off asks for it once more and then
  // hears the cancel; left alone it asks ten times.
  std::string said = read_text(log);
  EXPECT_EQ(said.find("Retry 1: TIMEOUT"), std::string::npos) << "the far receiver waited out its retries:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, UploadEndedMidFile,
    ::testing::Combine(::testing::Values(UploadProtocol{"Z", {"rz", "-vv", "-b"}}, UploadProtocol{"Y", {"rb", "-vv", "-b"}},
                                         UploadProtocol{"X", {"rx", "-vv", "-b", "big.bin"}}),
                       ::testing::Values(UploadEnd::kCancelKey, UploadEnd::kKilled)),
    [](const ::testing::TestParamInfo<std::tuple<UploadProtocol, UploadEnd>>& info) {
      return std::string(std::get<0>(info.param).letter) +
             (std::get<1>(info.param) == UploadEnd::kKilled ? "Killed" : "CancelKey");
    });

INSTANTIATE_TEST_SUITE_P(Signals, EndedMidDownload, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

}  // namespace
