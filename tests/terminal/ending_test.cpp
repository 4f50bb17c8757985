// The program ended from outside (SIGTERM) while the user works in the
// shell of Alt-O: the shell must not stay behind on the terminal, reading
// keys beside the shell the user started the program from.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

// Gone, or a zombie that nobody has collected yet.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(EndedInTheShell, TheShellIsHungUpWithTheProgram) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  torvane_e2e::Session s;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  o.env["SHELL"] = "/bin/sh";
  ASSERT_TRUE(s.start(o)) << s.describe();
  ASSERT_TRUE(s.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s.describe();
  ASSERT_TRUE(s.keys({"M-o"}));
  ASSERT_TRUE(s.wait_for_text("to return to")) << s.describe();
  ASSERT_TRUE(s.type("echo $$ > shell.pid"));
  ASSERT_TRUE(s.keys({"Enter"}));
  int shell = 0;
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::ifstream f(s.dir() + "/shell.pid");
    return static_cast<bool>(f >> shell) && shell > 0;
  })) << s.describe();
  int program = s.program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  int code = 0;
  ASSERT_TRUE(s.wait_for_exit(&code)) << s.describe();
  EXPECT_EQ(code, 1);
  bool gone = torvane_e2e::wait_until([&] { return process_gone(shell); });
  if (!gone) kill(shell, SIGKILL);
  EXPECT_TRUE(gone) << "the shell " << shell << " still runs";
}

}  // namespace
