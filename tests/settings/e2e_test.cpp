// The help screen and the command shell of the whole program in real tmux:
// what the user sees, the shell on the terminal's main screen with a real
// interactive /bin/sh, and the terminal screen and keyboard afterwards.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_dialing/program_fixture.h"

namespace {

class SettingsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::tmux_available(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e_program::kModemConfig;
    o.env["SHELL"] = "/bin/sh";
    o.env["PS1"] = "shell-prompt$ ";
    ASSERT_TRUE(s_.start(o));
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    ASSERT_TRUE(s_.wait_for_text("torvane.0")) << s_.describe();
  }
  void exit_program() {
    ASSERT_TRUE(s_.keys({"M-x"}));
    ASSERT_TRUE(s_.wait_for_text("Exit Program? (Y/N) =>")) << s_.describe();
    ASSERT_TRUE(s_.type("y"));
    int code = -1;
    ASSERT_TRUE(s_.wait_for_exit(&code)) << s_.describe();
    EXPECT_EQ(code, 0);
  }
  torvane_e2e::Session s_;
};

TEST_F(SettingsProgram, HelpScreenComesAndGoes) {
  ASSERT_TRUE(s_.keys({"F1"}));
  ASSERT_TRUE(s_.wait_for_text("- - - Press any key - - -")) << s_.describe();
  const std::string help = s_.screen();
  EXPECT_NE(help.find("- - - H E L P - - -"), std::string::npos);
  EXPECT_NE(help.find("<Alt-W> Wait-for-Carrier (current value = 30 seconds)"), std::string::npos) << help;
  EXPECT_NE(help.find("<Alt-L> Load/Unload/Pause ScriptFile"), std::string::npos) << help;
  ASSERT_TRUE(s_.keys({"Space"}));
  ASSERT_TRUE(s_.wait_for_no_text("H E L P")) << s_.describe();
  EXPECT_NE(s_.screen().find("torvane.0"), std::string::npos) << s_.describe();
  exit_program();
}

TEST_F(SettingsProgram, ShellTakesTheTerminalAndGivesItBack) {
  ASSERT_TRUE(s_.keys({"M-o"}));
  ASSERT_TRUE(s_.wait_for_text("enter exit at the command prompt to return to torvane")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("shell-prompt$")) << s_.describe();
  // Cooked mode: the shell reads a line that the terminal echoes.
  ASSERT_TRUE(s_.type("echo in-the-shell-$((6*7))"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("in-the-shell-42")) << s_.describe();
  ASSERT_TRUE(s_.type("exit"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_no_text("in-the-shell-42")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("torvane.0")) << s_.describe();
  // Raw mode again: a function key reaches the program as a key.
  ASSERT_TRUE(s_.keys({"F1"}));
  ASSERT_TRUE(s_.wait_for_text("- - - Press any key - - -")) << s_.describe();
  ASSERT_TRUE(s_.keys({"Space"}));
  ASSERT_TRUE(s_.wait_for_no_text("H E L P")) << s_.describe();
  exit_program();
}

TEST_F(SettingsProgram, PriorityShownAsSetAndScreenLinesChanged) {
  ASSERT_TRUE(s_.keys({"M-c"}));
  ASSERT_TRUE(s_.wait_for_text("Enter Class,Level (ie: 2,0) =>")) << s_.describe();
  EXPECT_NE(s_.screen().find("Current Priority: Class=2 Level=0"), std::string::npos) << s_.describe();
  ASSERT_TRUE(s_.type("1,5"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_no_text("Enter Class,Level")) << s_.describe();
  ASSERT_TRUE(s_.keys({"M-c"}));
  ASSERT_TRUE(s_.wait_for_text("Current Priority: Class=1 Level=5")) << s_.describe();
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_no_text("Enter Class,Level")) << s_.describe();

  ASSERT_TRUE(s_.keys({"M-p"}));
  ASSERT_TRUE(s_.wait_for_text("New Lines/ScreenPage (15-100) =>")) << s_.describe();
  EXPECT_NE(s_.screen().find("Current Lines/ScreenPage = 25"), std::string::npos) << s_.describe();
  ASSERT_TRUE(s_.type("14"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("Invalid Value")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_no_text("Invalid Value")) << s_.describe();
  exit_program();
}

}  // namespace
