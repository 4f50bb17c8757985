// The help screen and the command shell of the whole program in real tmux:
// what the user sees, the shell on the terminal's main screen with a real
// interactive /bin/sh, and the terminal screen and keyboard afterwards.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_dialing/program_fixture.h"

namespace {

// Starts the program afresh in its own tmux session for each test. Without tmux the tests are
// skipped, not failed.
class SettingsProgram : public ::testing::Test {
 protected:
  // Leaves the program ready for keys: the modem has answered the last start-up string and the
  // terminal screen is drawn. A skip or a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::tmux_available(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e_program::kModemConfig;
    o.env["SHELL"] = "/bin/sh";
    // A fixed shell and prompt give the shell test a text to wait for that does not depend on the
    // user's own settings.
    o.env["PS1"] = "shell-prompt$ ";
    // SetUp runs after construction, so a derived fixture's window_rows is the one called.
    o.height = window_rows();
    ASSERT_TRUE(s_.start(o));
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    ASSERT_TRUE(s_.wait_for_text("torvane.0")) << s_.describe();
  }
  virtual int window_rows() const { return 25; }
  // A failed ASSERT leaves only this helper and not the test that called it, so tests call it as
  // their last step.
  void exit_program() {
    ASSERT_TRUE(s_.keys({"M-x"}));
    ASSERT_TRUE(s_.wait_for_text("Exit Program? (Y/N) =>")) << s_.describe();
    ASSERT_TRUE(s_.type("y"));
    // Starts at -1 so that a code that was never filled in cannot pass for 0.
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
  // The 30 seconds agree with the S7=30 in the start-up string that SetUp waited for.
  EXPECT_NE(help.find("<Alt-W> Wait-for-Carrier (current value = 30 seconds)"), std::string::npos) << help;
  EXPECT_NE(help.find("<Alt-L> Load/Unload/Pause ScriptFile"), std::string::npos) << help;
  ASSERT_TRUE(s_.keys({"Space"}));
  // Keys act asynchronously, so the test waits for the help to go before it checks what lies
  // beneath.
  ASSERT_TRUE(s_.wait_for_no_text("H E L P")) << s_.describe();
  EXPECT_NE(s_.screen().find("torvane.0"), std::string::npos) << s_.describe();
  exit_program();
}

// A window smaller than the help screen shows it a page at a time: every
// line can be read, each page's lines in full, in their order.
class HelpInASmallWindow : public SettingsProgram, public ::testing::WithParamInterface<int> {
 protected:
  int window_rows() const override { return GetParam(); }
};

// Walks the help with one index: on each page it moves next past the expected lines found there,
// in order, then asks for another page until the list is used up. A line that is cut or left out
// stops the index, and the following page then fails for want of progress.
TEST_P(HelpInASmallWindow, ShowsEveryLinePageByPage) {
  const std::vector<std::string> help = {
      "- - - H E L P - - -",
      "<Alt-A> ASCII send/capture, or cancel capture",
      "<Alt-B> Toggle BELL on/off",
      "<Alt-C> Change Priority Class/Level",
      "<Alt-D> Dialing Directory",
      "<Alt-E> Echo On/Off (full/half duplex)",
      "<Alt-H> Hang Up (drop connection)",
      "<Alt-L> Load/Unload/Pause ScriptFile",
      "<Alt-O> Operating System/2 Command Interpreter (shell to)",
      "<Alt-P> Set Lines/ScreenPage",
      "<Alt-Q> Send XON (see <Alt-S>)",
      "<Alt-R> Review Buffer (with print to file option)",
      "<Alt-S> Send XOFF (pause) -- Use <Alt-Q> to send XON (stop pause)",
      "<Alt-W> Wait-for-Carrier (current value = 30 seconds)",
      "<Alt-X> Exit Program",
      "<PgUp>   Upload file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem)",
      "<PgDn> Download file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem,",
      "Recovery_zmodem)",
      "<F2> same as <PgUp> ...... <F3> same as <PgDn>",
      "- - - Press any key - - -",
  };
  const std::string more = "- - - MORE (ESC=exit), any other key to continue - - -";
  ASSERT_TRUE(s_.keys({"F1"}));
  size_t next = 0;  // the first line of the help not yet seen
  // Ten pages is a bound that keeps a program which never finishes its help from looping here
  // forever.
  for (int page = 0; page < 10 && next < help.size(); ++page) {
    std::string screen;
    // A page is complete once its bottom line is there: the MORE prompt, or "Press any key" on the
    // last page.
    ASSERT_TRUE(torvane_e2e::wait_until([&] {
      screen = s_.screen();
      return screen.find(more) != std::string::npos || screen.find(help.back()) != std::string::npos;
    })) << s_.describe();
    const size_t before = next;
    while (next < help.size() && screen.find(help[next]) != std::string::npos) ++next;
    // Each page must bring at least one new line; the message names the last line seen before it.
    ASSERT_GT(next, before) << "page " << page << " shows no line after \"" << (before ? help[before - 1] : "")
                            << "\"\n" << s_.describe();
    const int rows = static_cast<int>(s_.rows().size());
    EXPECT_LE(rows, GetParam()) << s_.describe();
    if (next < help.size()) {
      ASSERT_NE(screen.find(more), std::string::npos) << s_.describe();
      ASSERT_TRUE(s_.keys({"Space"}));
      // Waits for the last line already counted to disappear. Without this the next round could
      // read the old page, find nothing new and fail.
      ASSERT_TRUE(s_.wait_for_no_text(help[next - 1])) << s_.describe();
    }
  }
  EXPECT_EQ(next, help.size()) << "not shown: \"" << (next < help.size() ? help[next] : "") << "\"\n"
                               << s_.describe();
  // This key closes the last page; the loop sends one only while lines are still missing.
  ASSERT_TRUE(s_.keys({"Space"}));
  ASSERT_TRUE(s_.wait_for_no_text(help.back())) << s_.describe();
  // The terminal screen is back, around its cursor: the modem's last answer.
  ASSERT_TRUE(s_.wait_for_text("ATS7=30")) << s_.describe();
  exit_program();
}

// The row count becomes the end of each test's name, such as 12.
INSTANTIATE_TEST_SUITE_P(Rows, HelpInASmallWindow, ::testing::Values(24, 20, 12),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// Goes out to the shell and back, and checks the terminal mode on both sides: line input with echo
// in the shell, single keys in the program.
TEST_F(SettingsProgram, ShellTakesTheTerminalAndGivesItBack) {
  ASSERT_TRUE(s_.keys({"M-o"}));
  ASSERT_TRUE(s_.wait_for_text("enter exit at the command prompt to return to torvane")) << s_.describe();
  // Typing starts only after the prompt, when the shell is reading.
  ASSERT_TRUE(s_.wait_for_text("shell-prompt$")) << s_.describe();
  // Cooked mode: the shell reads a line that the terminal echoes.
  ASSERT_TRUE(s_.type("echo in-the-shell-$((6*7))"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  // The typed line contains $((6*7)) and not 42, so this text can come only from the shell having
  // run the command, not from the echo of the keys.
  ASSERT_TRUE(s_.wait_for_text("in-the-shell-42")) << s_.describe();
  ASSERT_TRUE(s_.type("exit"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  // The shell's output must leave the screen when the program takes it back.
  ASSERT_TRUE(s_.wait_for_no_text("in-the-shell-42")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("torvane.0")) << s_.describe();
  // Raw mode again: a function key reaches the program as a key.
  ASSERT_TRUE(s_.keys({"F1"}));
  ASSERT_TRUE(s_.wait_for_text("- - - Press any key - - -")) << s_.describe();
  ASSERT_TRUE(s_.keys({"Space"}));
  ASSERT_TRUE(s_.wait_for_no_text("H E L P")) << s_.describe();
  exit_program();
}

// Sets a priority and reopens the prompt to see it reported as current, then tries a line count
// that is out of range.
TEST_F(SettingsProgram, PriorityShownAsSetAndScreenLinesChanged) {
  ASSERT_TRUE(s_.keys({"M-c"}));
  ASSERT_TRUE(s_.wait_for_text("Enter Class,Level (ie: 2,0) =>")) << s_.describe();
  EXPECT_NE(s_.screen().find("Current Priority: Class=2 Level=0"), std::string::npos) << s_.describe();
  ASSERT_TRUE(s_.type("1,5"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_no_text("Enter Class,Level")) << s_.describe();
  ASSERT_TRUE(s_.keys({"M-c"}));
  ASSERT_TRUE(s_.wait_for_text("Current Priority: Class=1 Level=5")) << s_.describe();
  // Enter on an empty answer closes the prompt.
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_no_text("Enter Class,Level")) << s_.describe();

  ASSERT_TRUE(s_.keys({"M-p"}));
  ASSERT_TRUE(s_.wait_for_text("New Lines/ScreenPage (15-100) =>")) << s_.describe();
  EXPECT_NE(s_.screen().find("Current Lines/ScreenPage = 25"), std::string::npos) << s_.describe();
  // One below the lower limit of 15 that the prompt shows.
  ASSERT_TRUE(s_.type("14"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("Invalid Value")) << s_.describe();
  // No key is sent in between: the message must go away by itself.
  ASSERT_TRUE(s_.wait_for_no_text("Invalid Value")) << s_.describe();
  exit_program();
}

}  // namespace
