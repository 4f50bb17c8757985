// The Alt-L dialogue, driven through pending_input as a key macro drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "script/hooks.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "script/script_menu.h"
#include "tests/script/script_fixture.h"

namespace script_test {
namespace {

using torvane::shared;

// The tests answer the menu from pending_input, and login.scr with its two waitfor rules is there
// from the start.
class ScriptMenuTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    platform::set_clock(&fast_clock_);
    write_file("login.scr", "waitfor \"login:\" send \"guest\\13\"\nwaitfor \"Password:\"\n");
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it is withdrawn before the
    // object goes.
    platform::set_clock(nullptr);
    ScriptTest::TearDown();
  }
  // Semicolons part the answers: "L;login.scr" presses L at the menu and gives login.scr to the
  // file name prompt. The text and its closing zero must fit into pending_input.
  static void answer(const char* answers) {
    strcpy(shared().pending_input, answers);
    torvane::script_menu();
  }
  platform::FastClock fast_clock_{50};
};

TEST_F(ScriptMenuTest, LoadsAScriptFileByName) {
  answer("L;login.scr");
  EXPECT_EQ(shared().waitfor_count.load(), 2);
  EXPECT_STREQ(torvane::script_name(), "login.scr");
  EXPECT_EQ(shared().pending_input[0], 0);
  // The reader's message lands on the terminal screen, after the menu is gone.
  EXPECT_TRUE(shown("\r\n Reading Script File \"login.scr\"\r\n"));
  EXPECT_FALSE(shown("ScriptFile (L,U,P) => "));
}

TEST_F(ScriptMenuTest, LoadsAConfiguredPath) {
  write_file("scripts/remote.scr", "whenever \"More?\" send \"\\13\"\n");
  answer("l;C:scripts\\remote.scr");
  EXPECT_EQ(shared().whenever_count.load(), 1);
  EXPECT_STREQ(torvane::script_name(), "scripts/remote.scr");
}

// A name with blanks in it, as an include line can name one: the blanks
// around the answer go, the ones inside stay.
TEST_F(ScriptMenuTest, LoadsANameWithBlanksInIt) {
  write_file("my scripts/bbs login.scr", "waitfor \"login:\"\n");
  answer("L;  my scripts/bbs login.scr ");
  EXPECT_EQ(shared().waitfor_count.load(), 1);
  EXPECT_STREQ(torvane::script_name(), "my scripts/bbs login.scr");
}

TEST_F(ScriptMenuTest, AMissingFileLeavesNoRules) {
  answer("L;login.scr");
  // This load fails, and the two rules of the first are gone all the same: a failed load does not
  // fall back to the script before.
  answer("L;nosuch.scr");
  EXPECT_EQ(shared().waitfor_count.load(), 0);
  EXPECT_TRUE(shown("\r\n ScriptFile \"nosuch.scr\" not found\r\n"));
}

TEST_F(ScriptMenuTest, AnEmptyNameLoadsNothing) {
  answer("L;login.scr");
  // An answer of blanks is an empty name. It must not be treated as a missing file, which would
  // clear the two rules.
  answer("L; ");
  EXPECT_EQ(shared().waitfor_count.load(), 2);
}

TEST_F(ScriptMenuTest, UnloadsTheScript) {
  answer("L;login.scr");
  // Set by hand, as login.scr has no set statements; unloading has to clear it together with the
  // rules.
  strcpy(shared().dialprefix, "9,");
  answer("U");
  EXPECT_EQ(shared().waitfor_count.load(), 0);
  EXPECT_EQ(shared().dialprefix[0], 0);
  EXPECT_STREQ(torvane::script_name(), "");
}

TEST_F(ScriptMenuTest, PausesAndResumesTheMatcher) {
  // The same key pauses and resumes, in upper or lower case.
  answer("P");
  EXPECT_TRUE(torvane::matcher_paused());
  answer("p");
  EXPECT_FALSE(torvane::matcher_paused());
}

TEST_F(ScriptMenuTest, AWrongKeyShowsTheMenuAgain) {
  // x is no choice and is used up; the menu then takes P, the next answer.
  answer("x;P");
  EXPECT_TRUE(torvane::matcher_paused());
  EXPECT_EQ(shared().pending_input[0], 0);
}

TEST_F(ScriptMenuTest, SpaceOrEnterLeavesEverythingAsItWas) {
  answer("L;login.scr");
  answer(" ");
  answer("\r");
  EXPECT_EQ(shared().waitfor_count.load(), 2);
  EXPECT_FALSE(torvane::matcher_paused());
}

TEST_F(ScriptMenuTest, AKeyMacroDrivesItThroughTheHotKeyDispatcher) {
  torvane::set_hot_key_runner(nullptr);  // the program's own dispatcher
  // This covers the whole way: the macro is taken apart, its answers go into pending_input, and
  // the dispatcher opens the menu for the letter L.
  torvane::send_script_text("\xff<alt-l>L;login.scr");
  EXPECT_EQ(shared().waitfor_count.load(), 2);
  torvane::send_script_text("\xff<alt-l>P");
  EXPECT_TRUE(torvane::matcher_paused());
  EXPECT_EQ(shared().pending_input[0], 0);
}

TEST_F(ScriptMenuTest, TheHelpLineNamesTheChoices) {
  std::string help = torvane::kScriptMenuHelpLine;
  // rfind with position 0 can match only at the start, so this tests how the line begins.
  EXPECT_EQ(help.rfind("<Alt-L> Load/Unload/Pause ScriptFile", 0), 0u);
  EXPECT_NE(help.find("L=Load"), std::string::npos);
  EXPECT_NE(help.find("U=Unload"), std::string::npos);
  EXPECT_NE(help.find("P=Pause/Resume"), std::string::npos);
  EXPECT_LE(help.size(), 81u);  // one screen line and its CR LF
}

}  // namespace
}  // namespace script_test
