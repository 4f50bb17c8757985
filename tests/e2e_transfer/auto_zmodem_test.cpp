// The automatic Zmodem download of the whole program in real tmux: the user
// dials a board on the virtual modem and asks it for files; the board runs
// the real `sz`, the program sees the start sequence on the screen, lends
// the line to dlfile (rz), and afterwards the user is back at the board's
// prompt with nothing lost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

// A board that answers lines ending in CR (the terminal's Enter): "send"
// sends one file, "two" sends two batches a few seconds apart, anything
// else is echoed.
const char kBoard[] =
    "printf 'Board ready\\r\\n'\n"
    "stty icrnl -echo 2>/dev/null\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    send) sz -b -q one.bin; printf 'Board> one sent\\r\\n' ;;\n"
    "    two) sz -b -q one.bin; sleep 3; sz -b -q two.bin; printf 'Board> two sent\\r\\n' ;;\n"
    "    *) printf 'you said %s\\r\\n' \"$line\" ;;\n"
    "  esac\n"
    "done\n";

std::string pattern_data(size_t n, unsigned seed) {
  std::string d;
  for (uint32_t x = seed; d.size() < n;) {
    x = x * 1103515245u + 12345u;
    d += static_cast<char>(x >> 23);
  }
  d.replace(100, 6, std::string("rz\r**\x18", 6));  // the start sequence inside a file is data
  return d;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AutoZmodem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e::kModemConfig;
    o.files["vmodem.book"] = "1 exec bash board.sh\n";
    o.files["board.sh"] = kBoard;
    o.files["torvane.0"] = "set dldir dl\n";  // made (in lower case, as DOS names are) on first use
    one_ = pattern_data(300000, 1);
    two_ = pattern_data(70000, 2);
    o.files["one.bin"] = one_;
    o.files["two.bin"] = two_;
    std::string tools = TORVANE_TOOLS_DIR;
    const char* path = getenv("PATH");
    o.env["PATH"] = tools + "/ulfile:" + tools + "/dlfile:" + (path ? path : "/usr/bin:/bin");
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    ASSERT_TRUE(s_.type("ATDT1"));
    ASSERT_TRUE(s_.keys({"Enter"}));
    ASSERT_TRUE(s_.wait_for_text("Board ready")) << s_.describe();
  }

  void say(const std::string& line) {
    ASSERT_TRUE(s_.type(line));
    ASSERT_TRUE(s_.keys({"Enter"}));
  }

  Session s_;
  std::string one_, two_;
};

TEST_F(AutoZmodem, TheFileLandsAndTheBoardsPromptFollows) {
  say("send");
  ASSERT_TRUE(s_.wait_for_text("Automatic Zmodem Download Starting...")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Received one.bin, 300000 bytes", 30000)) << s_.describe();
  // The last figures stay on the screen: the whole file, and how long it took.
  EXPECT_TRUE(s_.wait_for_text(" 300000/300000 bytes 100%")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Board> one sent")) << s_.describe();
  EXPECT_TRUE(slurp(s_.dir() + "/dl/one.bin") == one_);
  // The display thread runs again and the keys reach the board.
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

TEST_F(AutoZmodem, ASecondBatchSoonAfterTheFirstIsNotLost) {
  say("two");
  ASSERT_TRUE(s_.wait_for_text("Received one.bin, 300000 bytes", 30000)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Received two.bin, 70000 bytes", 30000)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Board> two sent")) << s_.describe();
  EXPECT_TRUE(slurp(s_.dir() + "/dl/one.bin") == one_);
  EXPECT_TRUE(slurp(s_.dir() + "/dl/two.bin") == two_);
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

}  // namespace
