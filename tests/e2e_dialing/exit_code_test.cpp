// How the program ends tells whoever started it what happened: an
// unattended caller's wrapper or cron job reads the exit code.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

class ExitCode : public ProgramTest {};

// A UUCP system that greets and then says nothing more: the conversation
// has begun and waits for the remote's answer when the user leaves.
TEST_F(ExitCode, LeavingDuringAUucpConversationEndsWithTheCodeOfAConversation) {
  start({{"torvane.pho", phone_file({{2, phone_entry("Quiet UUCP system", "555-0199")}})},
         {"torvane.2", "set caller_hostname caller\nset called_hostname remote\nset workdir work\n"},
         {"greet.sh", "printf '\\020Shere=remote\\000'\nexec cat >/dev/null\n"},
         {"vmodem.book", "5550199 exec sh greet.sh\n"}},
        {"#2"});
  ASSERT_TRUE(session_.wait_for_text("Running UUCP protocol", 30000)) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-x"}));
  ASSERT_TRUE(session_.wait_for_text("Exit Program? (Y/N) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("Y"));
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 20000)) << session_.describe();
  EXPECT_EQ(code, 1) << session_.describe();
}

}  // namespace
}  // namespace torvane_e2e_program
