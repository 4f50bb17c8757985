// A download cancelled in the middle, in real tmux on a pty line at full
// speed: the sender's file data that was on its way when it heard the
// cancel is not the remote's words and must not reach the screen after
// the outcome (it showed as a line of noise, and its escape bytes could
// change the screen). What the board says once its sender has stopped is
// shown.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e_transfer/far_sender.h"

namespace {

using torvane_e2e::Session;

struct CancelKey {
  const char* label;
  const char* key;
};

class CancelledDownloadOnScreen : public ::testing::TestWithParam<CancelKey> {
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
    // File data of every byte value, far more than a pty holds.
    std::string data;
    for (uint32_t x = 7; data.size() < (24u << 20);) {
      x = x * 1103515245u + 12345u;
      data += static_cast<char>(x >> 23);
    }
    std::ofstream(s_.dir() + "/big.bin", std::ios::binary) << data;
    std::string line;
    ASSERT_TRUE(torvane_e2e::wait_for_modem_set_up(master_, &line)) << line;
    // The board's words once its sender has stopped come while the
    // transfer program still drains the line.
    sender_ = torvane_e2e::start_far_sender(master_, s_.dir(),
                                            {"sh", "-c", "sz -b big.bin; printf '\\r\\nBoard> sz ended\\r\\n'"});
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

TEST_P(CancelledDownloadOnScreen, ShowsNoneOfTheSendersDataAfterTheOutcome) {
  ASSERT_TRUE(s_.wait_for_text("Receiving big.bin", 30000)) << s_.describe();
  // Well on its way.
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return s_.screen().find(" 0/25165824") == std::string::npos &&
                                                   s_.screen().find("/25165824 bytes") != std::string::npos; }))
      << s_.describe();
  ASSERT_TRUE(s_.keys({GetParam().key}));
  ASSERT_TRUE(s_.wait_for_text("bytes kept", 30000)) << s_.describe();
  // The sender heard the cancel and has ended.
  int status = 0;
  ASSERT_EQ(waitpid(sender_, &status, 0), sender_);
  sender_ = -1;
  // The line is given back (XON, CR, LF) after everything returned from
  // it has been shown; the screen has it once our own typing shows.
  ASSERT_TRUE(s_.type("x"));
  std::string from_us;
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    char buf[256];
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) from_us.append(buf, static_cast<size_t>(got));
    return from_us.find('x') != std::string::npos;
  })) << s_.describe();
  std::vector<std::string> rows = s_.rows();
  size_t kept = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find("bytes kept") != std::string::npos) kept = i;
  ASSERT_LT(kept, rows.size()) << s_.describe();
  // The board's words follow, and nothing else.
  EXPECT_TRUE(s_.wait_for_text("Board> sz ended")) << s_.describe();
  rows = s_.rows();
  bool words = false;
  for (size_t i = kept + 1; i < rows.size(); ++i) {
    if (rows[i] == "Board> sz ended") {
      words = true;
      continue;
    }
    EXPECT_EQ(rows[i].find_first_not_of(' '), std::string::npos) << "row " << i << ": " << rows[i] << "\n"
                                                                  << s_.describe();
  }
  EXPECT_TRUE(words) << s_.describe();
}

INSTANTIATE_TEST_SUITE_P(Keys, CancelledDownloadOnScreen,
                         ::testing::Values(CancelKey{"CtrlX", "C-x"}, CancelKey{"Esc", "Escape"}),
                         [](const ::testing::TestParamInfo<CancelKey>& info) { return std::string(info.param.label); });

}  // namespace
