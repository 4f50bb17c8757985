// A board starts a Zmodem send while the user has a menu or a prompt open.
// The automatic download runs at once on the terminal screen, the keys are
// the transfer's while it runs (Esc cancels the transfer, not the menu),
// the menu comes back as it was, and once the menu has ended the
// transfer's report is still on the terminal screen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

// "later" sends one.bin once the test has seen the menu open (it makes the
// file "go"), "slow" likewise a file too large to be through before the
// user cancels it.
const char kBoard[] =
    "printf 'Board ready\\r\\n'\n"
    "stty icrnl -echo 2>/dev/null\n"
    "go() { while [ ! -e go ]; do sleep 0.05; done; rm -f go; }\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    later) go; sz -b -q one.bin; printf 'Board> one sent\\r\\n' ;;\n"
    "    slow) go; sz -b -q huge.bin; printf 'Board> huge ended\\r\\n' ;;\n"
    "    *) printf 'you said %s\\r\\n' \"$line\" ;;\n"
    "  esac\n"
    "done\n";

std::string pattern_data(size_t n) {
  std::string d;
  for (uint32_t x = 7; d.size() < n;) {
    x = x * 1103515245u + 12345u;
    d += static_cast<char>(x >> 23);
  }
  return d;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct OpenMenu {
  const char* label;
  std::vector<std::string> open;  // keys that open it
  const char* shows;              // its text
  std::string answer;             // typed when it is back, then Enter if a line
  bool line;
  const char* after;              // what shows once the menu has done its work
};

class DownloadDuringMenu : public ::testing::TestWithParam<OpenMenu> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e::kModemConfig;
    o.files["vmodem.book"] = "1 exec bash board.sh\n";
    o.files["board.sh"] = kBoard;
    o.files["torvane.0"] = "set dldir dl\n";
    one_ = pattern_data(300000);
    o.files["one.bin"] = one_;
    o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
    ASSERT_TRUE(s_.start(o)) << s_.describe();
    // All hole, no room on the disk.
    std::ofstream(s_.dir() + "/huge.bin").close();
    std::filesystem::resize_file(s_.dir() + "/huge.bin", 1ull << 32);
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    say("ATDT1");
    ASSERT_TRUE(s_.wait_for_text("Board ready")) << s_.describe();
  }

  void say(const std::string& line) {
    ASSERT_TRUE(s_.type(line));
    ASSERT_TRUE(s_.keys({"Enter"}));
  }

  void open_menu(const OpenMenu& m) {
    for (const std::string& key : m.open) {
      ASSERT_TRUE(s_.keys({key}));
      if (&key != &m.open.back()) {
        ASSERT_TRUE(s_.wait_for_text("(R,S,C) =>")) << s_.describe();
      }
    }
    ASSERT_TRUE(s_.wait_for_text(m.shows)) << s_.describe();
    std::ofstream(s_.dir() + "/go").close();  // the board may send now
  }

  // The menu is back as it was, answered, and gone.
  void finish_menu(const OpenMenu& m) {
    ASSERT_TRUE(s_.wait_for_text(m.shows, 30000)) << s_.describe();
    ASSERT_TRUE(s_.wait_for_no_text("Ctrl-X or Esc cancels", 30000)) << s_.describe();
    ASSERT_TRUE(s_.type(m.answer));
    if (m.line) {
      ASSERT_TRUE(s_.keys({"Enter"}));
    }
    ASSERT_TRUE(s_.wait_for_text(m.after)) << s_.describe();
    ASSERT_TRUE(s_.wait_for_no_text(m.shows)) << s_.describe();
  }

  Session s_;
  std::string one_;
};

TEST_P(DownloadDuringMenu, TheFileLandsAndItsReportOutlastsTheMenu) {
  const OpenMenu& m = GetParam();
  say("later");
  open_menu(m);
  // The transfer may be over and the menu back before a look at the
  // screen could catch it.
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return slurp(s_.dir() + "/dl/one.bin") == one_; }, 30000))
      << s_.describe();
  finish_menu(m);
  EXPECT_TRUE(s_.wait_for_text("Received one.bin, 300000 bytes")) << s_.describe();
  EXPECT_TRUE(slurp(s_.dir() + "/dl/one.bin") == one_);
  say("hello");
  EXPECT_TRUE(s_.wait_for_text("you said hello")) << s_.describe();
}

TEST_P(DownloadDuringMenu, EscCancelsTheTransferAndLeavesTheMenuOpen) {
  const OpenMenu& m = GetParam();
  say("slow");
  open_menu(m);
  ASSERT_TRUE(s_.wait_for_text("Receiving huge.bin", 30000)) << s_.describe();
  ASSERT_TRUE(s_.keys({"Escape"}));
  finish_menu(m);
  EXPECT_TRUE(s_.wait_for_text("Transfer failed: cancelled")) << s_.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Menus, DownloadDuringMenu,
    ::testing::Values(OpenMenu{"AsciiMenu", {"M-a"}, "ASCII [R]eceive, [S]end", "x", false, "Board"},
                      OpenMenu{"CaptureName", {"M-a", "r"}, "Receive to which filename =>", "cap.txt", true,
                               "NOTE: ASCII capture now taking place!"}),
    [](const ::testing::TestParamInfo<OpenMenu>& info) { return std::string(info.param.label); });

}  // namespace
