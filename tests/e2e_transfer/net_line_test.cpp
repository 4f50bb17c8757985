// Transfers over network lines, in real tmux: the board at the far end of
// a tcp:// or telnet:// connection runs real lrzsz. The file holds every
// byte value (0xFF among them, which telnet doubles both ways: the
// program's line does that for the transfer program) and is far larger
// than any buffer on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string network_config(const std::string& url) {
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

// Every byte value, runs of 0xFF included, in no order a protocol could lean on.
std::string every_byte_value(size_t size) {
  std::string data;
  data.reserve(size);
  for (int run = 0; run < 64; ++run) data.append(static_cast<size_t>(run), '\xff');
  for (uint32_t x = 7; data.size() < size;) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 23);
  }
  return data;
}

struct Way {
  const char* name;
  bool upload;
  const char* letter;  // the protocol asked for (a download by Zmodem starts by itself)
  size_t size;
  std::vector<std::string> board;  // the far program, in the board's directory
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class NetLineTransfer : public ::testing::TestWithParam<std::tuple<const char*, Way>> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    if (access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
    char templ[] = "/tmp/torvane-netboard-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    board_dir_ = templ;
    data_ = every_byte_value(std::get<1>(GetParam()).size);
    const Way& way = std::get<1>(GetParam());
    if (way.upload)
      ;  // the program's side holds the file, written once the session's directory exists
    else
      std::ofstream(board_dir_ + "/big.bin", std::ios::binary) << data_;
    const std::string scheme = std::get<0>(GetParam());
    const std::string port_file = board_dir_ + "/port";
    board_ = fork();
    if (board_ == 0) {
      setpgid(0, 0);
      if (chdir(board_dir_.c_str()) != 0) _exit(126);
      std::vector<std::string> args = {"python3", std::string(TORVANE_NET_BOARD)};
      if (scheme == "telnet") args.push_back("--telnet");
      args.push_back(port_file);
      for (const std::string& a : way.board) args.push_back(a);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execvp("python3", argv.data());
      _exit(127);
    }
    ASSERT_GT(board_, 0);
    std::string port;
    ASSERT_TRUE(torvane_e2e::wait_until([&] { return !(port = read_text(port_file)).empty(); }));
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = network_config(scheme + "://127.0.0.1:" + port);
    o.files["torvane.0"] = "set dldir dl\n";
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    if (way.upload) std::ofstream(s_.dir() + "/big.bin", std::ios::binary) << data_;
    ASSERT_TRUE(s_.wait_for_text("Board ready", 20000)) << s_.describe();
  }

  void TearDown() override {
    if (board_ > 0) {
      kill(-board_, SIGKILL);
      waitpid(board_, nullptr, 0);
    }
    std::error_code ignored;
    if (!board_dir_.empty()) std::filesystem::remove_all(board_dir_, ignored);
  }

  Session s_;
  std::string board_dir_;
  std::string data_;
  pid_t board_ = -1;
};

TEST_P(NetLineTransfer, TheFileArrivesWhole) {
  const Way& way = std::get<1>(GetParam());
  ASSERT_TRUE(s_.type("go"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  std::string got_path;
  if (way.upload) {
    ASSERT_TRUE(s_.keys({"PageUp"}));
    ASSERT_TRUE(s_.wait_for_text("Protocol (X,C,1,Y,G,Z) =>")) << s_.describe();
    ASSERT_TRUE(s_.type(way.letter));
    ASSERT_TRUE(s_.wait_for_text("to upload =>")) << s_.describe();
    ASSERT_TRUE(s_.type("big.bin"));
    ASSERT_TRUE(s_.keys({"Enter"}));
    got_path = board_dir_ + "/got.bin";
  } else {
    got_path = s_.dir() + "/dl/big.bin";
  }
  // A failed transfer says so at once: the test need not wait for the
  // word of a success that will not come.
  std::string screen;
  ASSERT_TRUE(torvane_e2e::wait_until(
      [&] {
        screen = s_.screen();
        return screen.find(" Transfer complete") != std::string::npos || screen.find(" Transfer failed") != std::string::npos;
      },
      240000))
      << s_.describe();
  ASSERT_NE(screen.find(" Transfer complete"), std::string::npos) << s_.describe();
  std::string got = read_text(got_path);
  EXPECT_EQ(got.size(), data_.size());
  EXPECT_TRUE(got == data_) << "the file arrived changed";
  // The board goes on talking once its program has ended: its words are
  // the terminal's again and reach the screen.
  EXPECT_TRUE(s_.wait_for_text("Board> " + way.board[0] + " ended 0", 20000)) << s_.describe();
}

const Way kWays[] = {
    {"ZmodemDownload", false, "", 16u << 20, {"sz", "-b", "-q", "big.bin"}},
    {"ZmodemUpload", true, "Z", 16u << 20, {"sh", "-c", "rz -b -q -y && mv big.bin got.bin"}},
    {"YmodemUpload", true, "Y", 16u << 20, {"sh", "-c", "rb -b -q -y && mv big.bin got.bin"}},
    // 128-byte blocks, each answered before the next: a stall per block
    // on the way would show here.
    {"XmodemUpload", true, "X", 1u << 20, {"rx", "-b", "-q", "got.bin"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, NetLineTransfer, ::testing::Combine(::testing::Values("tcp", "telnet"), ::testing::ValuesIn(kWays)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Way>>& info) {
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
