// The command shell with SHELL set to small scripts: result codes, the
// results record, a start failure, the fallback to /bin/sh, and the real
// terminal handed to the shell and taken back.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "console/output.h"
#include "platform/system/process.h"
#include "terminal/settings.h"
#include "tests/settings/fixture.h"

namespace torvane {
namespace {

// Gives each test a directory of its own, which holds the script that SHELL names and the files
// that script writes. A test reads those files back to learn what the shell saw while it ran.
class ShellTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // dir_ is set after the call.
    char name[] = "/tmp/torvane-shell-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    SettingsTest::TearDown();
  }
  // Makes SHELL a script with the given body.
  void shell_script(const std::string& body) {
    const std::string path = dir_ + "/shell";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    setenv("SHELL", path.c_str(), 1);
  }
  // A file that does not exist reads as an empty string, the same as an empty one.
  std::string file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(ShellTest, ReturnsTheResultCodeAndBringsBackTheScreen) {
  shell_script("exit 7");
  draw_terminal_screen();
  const Snapshot before = snapshot();
  capture_stdout();
  EXPECT_EQ(run_shell(), 7);
  const std::string out = captured_stdout();
  // Position 0 means the banner comes before any other output.
  EXPECT_EQ(out.find("\r\nenter exit at the command prompt to return to torvane\r\n"), 0u) << out;
  EXPECT_EQ(shared().exec_results.termination_code, 0);
  EXPECT_EQ(shared().exec_results.result_code, 7);
  EXPECT_EQ(snapshot(), before);
}

struct EndCase {
  const char* body;
  int termination_code;
  int result_code;
};

class ShellEndTest : public ShellTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShellEndTest, HowTheShellEndedIsRecorded) {
  shell_script(GetParam().body);
  EXPECT_EQ(run_shell(), GetParam().result_code);
  EXPECT_EQ(shared().exec_results.termination_code, GetParam().termination_code);
  EXPECT_EQ(shared().exec_results.result_code, GetParam().result_code);
}

// A shell ended by a signal reports 128 plus the signal number: SIGTERM gives 143 with termination
// code 3, SIGSEGV gives 139 with code 2. The 255 case shows that the highest exit status stays
// apart from the -1 of a failed start.
INSTANTIATE_TEST_SUITE_P(, ShellEndTest,
                         ::testing::Values(EndCase{"exit 0", 0, 0}, EndCase{"exit 255", 0, 255},
                                           EndCase{"kill -TERM $$", 3, 128 + 15},
                                           EndCase{"kill -SEGV $$", 2, 128 + 11}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ShellTest, ShellSeesTheEnvironmentAndNoProgramFiles) {
  const int held = open("/dev/null", O_RDONLY);  // stands for the port
  // A number below 3 would be a standard stream, which the shell is meant to inherit.
  ASSERT_GE(held, 3);
  setenv("TORVANE_MARK", "marked", 1);
  // The shell looks up the same descriptor number among its own and writes the file fd if it is
  // open, so an empty result means it was closed. The last exit 0 is needed because the failed
  // test would otherwise leave status 1.
  shell_script("echo \"$TORVANE_MARK\" > '" + dir_ + "/env'; [ -e /proc/self/fd/" + std::to_string(held) +
               " ] && echo open > '" + dir_ + "/fd'; exit 0");
  EXPECT_EQ(run_shell(), 0);
  EXPECT_EQ(file("env"), "marked\n");
  EXPECT_EQ(file("fd"), "");
  close(held);
}

TEST_F(ShellTest, StartFailureIsShownAndTheScreenStays) {
  setenv("SHELL", (dir_ + "/no-such-shell").c_str(), 1);
  draw_terminal_screen();
  // Marker values: a start that fails must leave the earlier record as it was.
  shared().exec_results = ExecResults{9, 9};
  EXPECT_EQ(run_shell(), -1);
  EXPECT_EQ(row(8), padded("DosExecPgm() returned with error 2"));
  EXPECT_EQ(row(7), padded("enter exit at the command prompt to return to torvane"));
  EXPECT_EQ(shared().exec_results.result_code, 9);
}

TEST_F(ShellTest, WithoutShellSetRunsBinSh) {
  unsetenv("SHELL");
  int commands[2];
  ASSERT_EQ(pipe(commands), 0);
  ASSERT_EQ(write(commands[1], "exit 5\n", 7), 7);
  // The command already sits in the pipe, and with the write end closed the shell meets end of
  // input after it instead of waiting for more.
  close(commands[1]);
  const int saved_stdin = dup(0);
  dup2(commands[0], 0);
  close(commands[0]);
  const int code = run_shell();
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(code, 5);
}

TEST_F(ShellTest, ScreenLinesAreAppliedAgain) {
  shell_script("exit 0");
  shared().screen_lines = 30;  // the console was left at 25
  run_shell();
  EXPECT_EQ(platform::console().rows(), 30);
}

// The shell on a real terminal: the console leaves the alternate screen and
// the keyboard its raw mode while the shell runs, and both come back.
TEST_F(ShellTest, TerminalIsHandedOverAndTakenBack) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const int slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::mutex seen_mutex;
  std::string seen;
  std::atomic<bool> reading{true};
  // Drains the master side for the whole test, because a full pty buffer would block whoever
  // writes to the slave. The text is shared with the checks below, hence the mutex.
  std::thread reader([&] {
    while (reading.load()) {
      std::string got = pty.receive(1, 20);
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen += got;
    }
  });
  platform::TerminalKeyboard keyboard(slave);
  ASSERT_EQ(keyboard.enter_raw_mode(), 0);
  platform::set_keyboard(&keyboard);
  platform::console().attach_terminal(slave);
  ASSERT_TRUE(platform::console().attached());
  shell_script("stty -a > '" + dir_ + "/stty'; exit 3");

  const int saved_in = dup(0);
  const int saved_out = dup(1);
  // The shell inherits descriptors 0 and 1, and stty reports on its standard input, so both must
  // be the pty while it runs. They are put back before the checks.
  dup2(slave, 0);
  dup2(slave, 1);
  const int code = run_shell();
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);

  EXPECT_EQ(code, 3);
  const std::string modes = file("stty");
  // stty prints a minus sign before a mode that is off, so the leading space tells icanon from
  // -icanon. The trailing space after echo keeps echoe and its like from matching.
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  termios now{};
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);

  const std::string leave = "\x1b[?1049l";
  const std::string enter = "\x1b[?1049h";
  const std::string banner = "enter exit at the command prompt to return to torvane";
  // Each search starts at the previous hit, which proves the order: leave the alternate screen,
  // show the banner, enter it again. It is polled because the reader may still be collecting the
  // last bytes.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(seen_mutex);
    const size_t left = seen.find(leave);
    const size_t told = left == std::string::npos ? left : seen.find(banner, left);
    return told != std::string::npos && seen.find(enter, told) != std::string::npos;
  }));
  platform::console().restore_terminal();
  // The keyboard is a local object, so the global pointer to it is cleared before it goes away.
  platform::set_keyboard(nullptr);
  keyboard.leave_raw_mode();
  reading = false;
  reader.join();
  close(slave);
}

}  // namespace
}  // namespace torvane
