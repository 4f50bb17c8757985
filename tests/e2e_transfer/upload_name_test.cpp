// An upload of a name that is no plain file, as a user may type one: a
// FIFO, a device, a directory. The senders open what they are given as it
// is, so the program must refuse such a name itself, say why, stop the
// board's receiver, and give the terminal back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

const char kBoard[] =
    "printf 'Board ready\\r\\n'\n"
    "stty icrnl -echo 2>/dev/null\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    up-Z) (cd up && rz -b -q); printf 'Board> received\\r\\n' ;;\n"
    "    *) printf 'you said %s\\r\\n' \"$line\" ;;\n"
    "  esac\n"
    "done\n";

struct NotAFile {
  const char* label;
  const char* name;    // as typed at the prompt
  const char* reason;  // what the failure says
};

class UploadOfNotAFile : public ::testing::TestWithParam<NotAFile> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e::kModemConfig;
    o.files["vmodem.book"] = "1 exec bash board.sh\n";
    o.files["board.sh"] = kBoard;
    o.files["up/.keep"] = "";
    o.files["folder/.keep"] = "";
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    ASSERT_EQ(mkfifo((s_.dir() + "/pipe").c_str(), 0644), 0);
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    say("ATDT1");
    ASSERT_TRUE(s_.wait_for_text("Board ready")) << s_.describe();
  }

  void say(const std::string& line) {
    ASSERT_TRUE(s_.type(line));
    ASSERT_TRUE(s_.keys({"Enter"}));
  }

  Session s_;
};

TEST_P(UploadOfNotAFile, IsRefusedWithItsReasonAndTheBoardsReceiverStops) {
  const NotAFile& c = GetParam();
  say("up-Z");
  ASSERT_TRUE(s_.keys({"PageUp"}));
  ASSERT_TRUE(s_.wait_for_text("Protocol (X,C,1,Y,G,Z) =>")) << s_.describe();
  ASSERT_TRUE(s_.type("Z"));
  ASSERT_TRUE(s_.wait_for_text("to upload =>")) << s_.describe();
  say(c.name);
  ASSERT_TRUE(s_.wait_for_text(" Transfer failed:", 30000)) << s_.describe();
  EXPECT_TRUE(s_.wait_for_text(c.reason)) << s_.describe();
  // The board's receiver was told to stop, and the terminal is the user's.
  ASSERT_TRUE(s_.wait_for_text("Board> received", 30000)) << s_.describe();
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

INSTANTIATE_TEST_SUITE_P(Names, UploadOfNotAFile,
                         ::testing::Values(NotAFile{"Fifo", "pipe", "not a regular file"},
                                           NotAFile{"Device", "/dev/zero", "not a regular file"},
                                           NotAFile{"Directory", "folder", "a directory, not a file"}),
                         [](const ::testing::TestParamInfo<NotAFile>& info) { return std::string(info.param.label); });

}  // namespace
