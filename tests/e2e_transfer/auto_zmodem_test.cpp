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
// sends one file, "two" sends two batches a few seconds apart, "up-L"
// receives by protocol L into up/, anything else is echoed.
const char kBoard[] =
    "printf 'Board ready\\r\\n'\n"
    "stty icrnl -echo 2>/dev/null\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    send) sz -b -q one.bin; printf 'Board> one sent\\r\\n' ;;\n"
    "    two) sz -b -q one.bin; sleep 3; sz -b -q two.bin; printf 'Board> two sent\\r\\n' ;;\n"
    "    down-Y|down-G) sb -b -q -k one.bin; printf 'Board> sent\\r\\n' ;;\n"
    "    down-1) sx -b -q -k one.bin; printf 'Board> sent\\r\\n' ;;\n"
    "    down-X|down-C) sx -b -q one.bin; printf 'Board> sent\\r\\n' ;;\n"
    "    up-Z) (cd up && rz -b -q); printf 'Board> received\\r\\n' ;;\n"
    "    up-Y|up-G) (cd up && rb -b -q); printf 'Board> received\\r\\n' ;;\n"
    "    up-1|up-C) \"$FAR_RELAY\" rx -b -q -c up/got.bin; printf 'Board> received\\r\\n' ;;\n"
    "    up-X) \"$FAR_RELAY\" rx -b -q up/got.bin; printf 'Board> received\\r\\n' ;;\n"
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
    // rx flushes its line right after its last ACK, which on the board's
    // pty can throw that ACK away before the modem has carried it; behind
    // the relay rx talks to a socket, where the flush is harmless.
    o.files["board.sh"] = std::string("FAR_RELAY=") + TORVANE_FAR_RELAY + "\n" + kBoard;
    o.files["torvane.0"] = "set dldir dl\n";  // made (in lower case, as DOS names are) on first use
    one_ = pattern_data(300000, 1);
    two_ = pattern_data(70000, 2);
    o.files["one.bin"] = one_;
    o.files["two.bin"] = two_;
    o.files["up/.keep"] = "";  // the board's uploads land apart from the program's files
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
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

// Xmodem pads its last block with Ctrl-Z.
bool same_data(const std::string& got, const std::string& data, bool padded) {
  if (!padded) return got == data;
  if (got.size() < data.size() || got.compare(0, data.size(), data) != 0) return false;
  return got.find_first_not_of('\x1a', data.size()) == std::string::npos;
}

bool xmodem(char letter) { return letter == 'X' || letter == 'C' || letter == '1'; }

std::string letter_name(const ::testing::TestParamInfo<char>& info) {
  return info.param == '1' ? std::string("X1K") : std::string(1, info.param);
}

// PgDn as a user meets it: the board is told to send, then PgDn and the
// protocol letter (and for Xmodem the file's name). Zmodem needs no key:
// its start sequence begins the automatic download (above).
class PgDnDownload : public AutoZmodem, public ::testing::WithParamInterface<char> {};

TEST_P(PgDnDownload, TheBoardSendsThenPgDn) {
  char letter = GetParam();
  say(std::string("down-") + letter);
  ASSERT_TRUE(s_.keys({"PageDown"}));
  ASSERT_TRUE(s_.wait_for_text("Protocol (X,C,1,Y,G,Z,R) =>")) << s_.describe();
  ASSERT_TRUE(s_.type(std::string(1, letter)));
  std::string landed = "dl/one.bin";
  if (xmodem(letter)) {
    ASSERT_TRUE(s_.wait_for_text("for download =>")) << s_.describe();
    say("mine.bin");
    landed = "dl/mine.bin";  // into the download directory too
  }
  ASSERT_TRUE(s_.wait_for_text(" Transfer complete", 40000)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Board> sent")) << s_.describe();
  EXPECT_TRUE(same_data(slurp(s_.dir() + "/" + landed), one_, xmodem(letter))) << landed;
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

INSTANTIATE_TEST_SUITE_P(Protocols, PgDnDownload, ::testing::Values('Y', 'G', '1', 'X', 'C'), letter_name);

// PgUp as a user meets it: the board's receiver is started, then PgUp, the
// letter and the file's name.
class PgUpUpload : public AutoZmodem, public ::testing::WithParamInterface<char> {};

TEST_P(PgUpUpload, TheBoardReceivesThenPgUp) {
  char letter = GetParam();
  say(std::string("up-") + letter);
  ASSERT_TRUE(s_.keys({"PageUp"}));
  ASSERT_TRUE(s_.wait_for_text("Protocol (X,C,1,Y,G,Z) =>")) << s_.describe();
  ASSERT_TRUE(s_.type(std::string(1, letter)));
  ASSERT_TRUE(s_.wait_for_text("to upload =>")) << s_.describe();
  say("two.bin");
  ASSERT_TRUE(s_.wait_for_text(" Transfer complete", 40000)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Board> received")) << s_.describe();
  std::string got = slurp(s_.dir() + "/up/" + (xmodem(letter) ? "got.bin" : "two.bin"));
  EXPECT_TRUE(same_data(got, two_, xmodem(letter))) << got.size();
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

// The X/Y senders write nothing before the receiver's first 'C' or NAK,
// which came while the line was still the terminal's.
INSTANTIATE_TEST_SUITE_P(Protocols, PgUpUpload, ::testing::Values('Z', 'Y', 'G', '1', 'X', 'C'), letter_name);

}  // namespace
