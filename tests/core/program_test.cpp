// The program as a whole on a pty pair: the far end sees the modem strings
// of a start, Ctrl-C goes to the line, a termination signal ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"

namespace {

using torvane_test::TempDir;
using torvane_test::write_file;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the program in the temporary directory, headless: standard
  // input, output and error are files.
  // With keyboard, standard input is that terminal (opened without making
  // it the program's controlling terminal, so that its end sends no signal).
  void start(std::vector<std::string> args = {}, const std::string& keyboard = "") {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setsid();
      setenv("TORVANE_LOCK_DIR", dir_.path().c_str(), 1);
      int in = keyboard.empty() ? open("/dev/null", O_RDONLY) : open(keyboard.c_str(), O_RDWR | O_NOCTTY);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // The test's own ends of the ptys stay with the test.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char*> argv{const_cast<char*>(TORVANE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TORVANE_BINARY, argv.data());
      _exit(127);
    }
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  TempDir dir_;
  PtyPair pty_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, StartSendsTheModemStringsThenS7AndForwardsCtrlC) {
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\n"
                            "INIT1: AT Z\r\nINIT2: AT &C1&D2\r\nRESET: AT Z\r\n");
  start();
  const std::string expected = "ATZ\rAT&C1&D2\rATZ\rATS7=30\r";
  EXPECT_EQ(pty_.receive(expected.size()), expected);
  // Ctrl-C as a signal: the byte goes to the line, the program goes on.
  ASSERT_TRUE(eventually([&] {
    kill(pid_, SIGINT);
    return pty_.receive(1, 200) == "\x03";
  }));
  // Bytes from the line are read and the program stays up.
  pty_.send("hello\r\n");
  usleep(100000);
  int status = 0;
  EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 1);
}

TEST_F(ProgramTest, S7FromTheModemStringsIsSent) {
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\nINIT1: ATS7=45\r\nRESET:\r\n");
  start();
  const std::string expected = "ATS7=45\rATS7=45\r";
  EXPECT_EQ(pty_.receive(expected.size()), expected);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 1);
}

TEST_F(ProgramTest, ConfigurationErrorEndsWithOne) {
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\nPARITY: Q\r\n");
  start();
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(torvane_test::read_file("stderr.txt").find("Error - \"PARITY:\" not one of N, E, O, M or S"),
            std::string::npos);
}

TEST_F(ProgramTest, BusyDeviceIsReported) {
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\n");
  start();
  ASSERT_EQ(pty_.receive(5), "AT Z\r");  // the built-in INIT1
  pid_t first = pid_;
  pid_ = -1;
  start();
  EXPECT_EQ(wait_exit(), 1);
  std::string err = torvane_test::read_file("stderr.txt");
  EXPECT_NE(err.find("Error opening \""), std::string::npos) << err;
  pid_ = first;
}

// The terminal goes away while a child program has it (the Alt-O shell):
// no SIGHUP comes, and the keyboard's end must end the program all the same,
// through its one exit path.
TEST_F(ProgramTest, TheKeyboardsTerminalClosingEndsTheProgramAndFreesThePort) {
  PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\nINIT1: AT Z\r\nRESET:\r\n");
  start({}, terminal.slave_path);
  ASSERT_EQ(pty_.receive(12), "ATZ\rATS7=30\r");
  const std::string lock = dir_.path() + "/LCK.." + pty_.slave_path.substr(pty_.slave_path.rfind('/') + 1);
  EXPECT_EQ(access(lock.c_str(), F_OK), 0);
  terminal.close_master();
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000))
      << "the program outlived its terminal";
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file is left behind";
}

}  // namespace
