// Program start through the shell in its three modes, on real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/system/process.h"
#include "script/hooks.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "tests/script/script_fixture.h"

namespace script_test {
namespace {

using platform::ProcessMode;
using platform::run_shell_command;

// The nowait and detach modes hand back control before the command has finished, so these tests
// learn of its progress from files it writes and from the count of unreaped children. The helpers
// poll every 10 ms and give up after 10 s, so a child that hangs fails the test instead of
// blocking it. File names are relative: the command and the test must share a working directory.
class ProcessTest : public ScriptTest {
 protected:
  // Waits (up to 10 s) until the file holds a whole line.
  static std::string wait_for_line(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(name);
      std::stringstream text;
      text << in.rdbuf();
      std::string s = text.str();
      // The shell creates the file empty before echo writes to it, so only the closing newline
      // shows that the line is complete.
      if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  static bool wait_until_reaped() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::unreaped_children() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The state letter of a process in /proc, or 0 when it is gone.
  static char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The program name stands in parentheses and may itself hold blanks or parentheses, hence the
    // search for the last one. In "12 (sh) S 1" it is at index 6 and the state at 8.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
  }
};

TEST_F(ProcessTest, WaitReturnsTheExitCode) {
  EXPECT_EQ(run_shell_command("true", ProcessMode::wait), 0);
  EXPECT_EQ(run_shell_command("exit 7", ProcessMode::wait), 7);
  // The shell kills itself here, so there is no exit code and the signal is reported as 137.
  EXPECT_EQ(run_shell_command("kill -9 $$", ProcessMode::wait), 128 + 9);
  EXPECT_EQ(run_shell_command("echo done > out; exit 3", ProcessMode::wait), 3);
  EXPECT_TRUE(exists("out"));
  EXPECT_EQ(torvane::run_program("exit 4", torvane::RunMode::wait), 4);
}

TEST_F(ProcessTest, NowaitReturnsThePidAndLeavesNoZombie) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  // Opening the fifo for reading blocks the shell until a writer comes, so it cannot end before
  // its state is checked.
  int pid = run_shell_command("read x < fifo; echo $$ > out", ProcessMode::nowait);
  ASSERT_GT(pid, 0);
  // Still running: the program went on at once.
  EXPECT_NE(process_state(pid), 0);
  int fd = open("fifo", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  EXPECT_EQ(wait_for_line("out"), std::to_string(pid));
  // A finished child stays in state Z until it is waited for, so the reaping has to come before
  // the state check.
  EXPECT_TRUE(wait_until_reaped());
  EXPECT_NE(process_state(pid), 'Z');
}

TEST_F(ProcessTest, DetachRunsInANewSessionWithoutTerminalOrInput) {
  // Field 6 of stat is the session id; equal to the pid, it marks a session leader.
  int pid = run_shell_command(
      "sid=$(cut -d' ' -f6 /proc/$$/stat); in=$(readlink /proc/$$/fd/0); "
      "out=$(readlink /proc/$$/fd/1); echo \"$$ $sid $in $out\" > detached",
      ProcessMode::detach);
  ASSERT_GT(pid, 0);
  std::string p = std::to_string(pid);
  EXPECT_EQ(wait_for_line("detached"), p + " " + p + " /dev/null /dev/null");
  EXPECT_TRUE(wait_until_reaped());
}

TEST_F(ProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  // The copy made by dup2 has no close-on-exec flag, so descriptor 50 would outlive an exec unless
  // closed for the child.
  ASSERT_EQ(dup2(fd, 50), 50);
  close(fd);
  for (ProcessMode mode : {ProcessMode::wait, ProcessMode::nowait, ProcessMode::detach}) {
    unlink("fds");
    // The rename makes the listing appear under its final name only when complete.
    int rc = run_shell_command("ls /proc/$$/fd | tr '\\n' ' ' > fds.tmp; mv fds.tmp fds; "
                               "[ -e /proc/$$/fd/50 ] && exit 9; exit 0",
                               mode);
    if (mode == ProcessMode::wait) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_GT(rc, 0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exists("fds") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in("fds");
    std::string listed;
    std::getline(in, listed);
    EXPECT_EQ(listed.find("50"), std::string::npos) << listed;
  }
  close(50);
  EXPECT_TRUE(wait_until_reaped());
}

TEST_F(ProcessTest, RunpgmStartsTheCommandThroughTheShell) {
  torvane::set_program_runner(nullptr);
  write_file("torvane.0", "runpgm \"echo hello > greeting\" wait\n"
                          "runpgm \"echo later > later\", nowait\n");
  torvane::read_script(0);
  EXPECT_EQ(wait_for_line("greeting"), "hello");
  EXPECT_EQ(wait_for_line("later"), "later");
  EXPECT_TRUE(wait_until_reaped());
}

}  // namespace
}  // namespace script_test
