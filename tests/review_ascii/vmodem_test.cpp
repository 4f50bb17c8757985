// The whole program in a real tmux on the virtual modem: ASCII send and
// capture on calls to remotes that take, give and hang up as real ones do,
// and the review of what they sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;
using torvane_e2e::wait_until;

class AsciiOnTheVirtualModem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  }

  // Starts the program with these files and waits until the modem is set up.
  // The window is 80 x rows. A file size limit (in the shell's blocks) makes the program's file
  // writes fail beyond it as on a full disk; the modem's trace is then off.
  void start(std::map<std::string, std::string> files, int file_size_limit = 0, int rows = 25) {
    files["torvane.dat"] = torvane_e2e::kModemConfig;
    torvane_e2e::SessionOptions o;
    o.files = files;
    o.height = rows;
    if (file_size_limit > 0) {
      o.program = "/bin/sh";
      o.args = {"-c", "ulimit -f " + std::to_string(file_size_limit) + " && trap '' XFSZ && exec \"$0\"",
                torvane_e2e::torvane_binary()};
      o.vmodem_trace = false;
    }
    ASSERT_TRUE(s_.start(o)) << "cannot start " << torvane_e2e::torvane_binary();
    if (file_size_limit > 0) {
      ASSERT_TRUE(s_.wait_for_text("ATS7=30")) << s_.describe();
    } else {
      ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
    }
  }

  void dial(const std::string& number) {
    ASSERT_TRUE(s_.type("ATDT" + number));
    ASSERT_TRUE(s_.keys({"Enter"}));
    ASSERT_TRUE(s_.wait_for_text("CONNECT 38400")) << s_.describe();
  }

  void ascii_command(const std::string& letter) {
    ASSERT_TRUE(s_.keys({"M-a"}));
    ASSERT_TRUE(s_.wait_for_text("(R,S,C) =>")) << s_.describe();
    ASSERT_TRUE(s_.keys({letter}));
  }

  void send_file(const std::string& name) {
    ascii_command("s");
    ASSERT_TRUE(s_.wait_for_text("Send which filename =>")) << s_.describe();
    ASSERT_TRUE(s_.type(name));
    ASSERT_TRUE(s_.keys({"Enter"}));
  }

  // Alt-R, then every page to the end of the buffer: the numbers of the
  // lines (rows that begin as format says) that were on the screen whole,
  // their rows_per_line rows all there, at one page break or another.
  void review_all_pages(const char* format, int rows_per_line, std::set<int>* seen) {
    ASSERT_TRUE(s_.keys({"M-r"}));
    std::string last_page;
    for (int page = 0; page < 40; ++page) {
      // The next page is there when its prompt or the end is, on a screen
      // other than the page before.
      std::string screen;
      ASSERT_TRUE(torvane_e2e::wait_until([&] {
        screen = s_.screen();
        return screen != last_page &&
               (screen.find("- - - MORE") != std::string::npos || screen.find("End of Buffer") != std::string::npos);
      })) << s_.describe();
      last_page = screen;
      const std::vector<std::string> rows = s_.rows();
      for (size_t r = 0; r + static_cast<size_t>(rows_per_line) <= rows.size(); ++r) {
        int n = 0;
        if (sscanf(rows[r].c_str(), format, &n) == 1) seen->insert(n);
      }
      if (screen.find("End of Buffer") != std::string::npos) break;
      ASSERT_TRUE(s_.keys({"Space"}));
    }
    ASSERT_TRUE(s_.wait_for_text("End of Buffer")) << s_.describe();
    ASSERT_TRUE(s_.keys({"Space"}));
    ASSERT_TRUE(s_.wait_for_no_text("End of Buffer")) << s_.describe();
  }

  std::string read_file(const std::string& name) {
    std::ifstream f(s_.dir() + "/" + name, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }

  Session s_;
};

// Numbered lines of text, some hundreds of kilobytes.
std::string text_file(int lines) {
  std::string text;
  char line[64];
  for (int i = 0; i < lines; ++i) {
    snprintf(line, sizeof line, "send line %06d abcdefghijklmnopqrstuvwxyz0123456789\r\n", i);
    text += line;
  }
  return text;
}

// A remote that takes the first 20000 bytes and hangs up: the rest of the
// file has nobody to go to. It must not go to the modem, whose command
// interpreter takes the line back after NO CARRIER (a line of the file
// that begins with AT would be a command), and the send must not be
// reported as done.
TEST_F(AsciiOnTheVirtualModem, SendStopsWhenTheRemoteHangsUp) {
  const std::string upload = text_file(8000);  // 440000 bytes
  start({{"vmodem.book", "5550305 exec head -c 20000 > taken.bin\n"}, {"upload.txt", upload}});
  dial("5550305");
  send_file("upload.txt");
  ASSERT_TRUE(s_.wait_for_trace_note("remote ended", 30000)) << s_.describe();
  ASSERT_TRUE(s_.wait_for_text("Carrier lost, ASCII Send stopped", 30000)) << s_.describe();
  EXPECT_EQ(s_.screen().find("File \"upload.txt\" sent"), std::string::npos) << s_.describe();
  EXPECT_EQ(read_file("taken.bin"), upload.substr(0, 20000));
  // What went out after the hang-up is the little that was on its way
  // before the carrier was seen to go, not the rest of the file.
  EXPECT_LT(s_.trace().sent.size(), upload.size() / 2) << s_.describe();
  ASSERT_TRUE(s_.wait_for_no_text("Carrier lost")) << s_.describe();
}

// The capture file can take no more (a full disk, here a file size limit)
// while the remote's text keeps coming: the capture ends, and the user is
// told, at once and when they go to cancel it, instead of being told that
// no capture was on.
TEST_F(AsciiOnTheVirtualModem, ACaptureThatCannotBeWrittenSaysSo) {
  // The remote's text begins with a g typed after CONNECT (the pauses the
  // capture asks for, XOFF and XON, come before it).
  const std::string flood =
      "while [ \"$(head -c 1)\" != g ]; do :; done\n"
      "awk 'BEGIN { for (i = 1; i <= 40000; i++) printf \"%d\\r\\n\", i; printf \"flood over\\r\\n\" }'\n"
      "exec cat > /dev/null\n";
  start({{"vmodem.book", "5550306 exec sh flood.sh\n"}, {"flood.sh", flood}}, 64);
  ascii_command("r");
  ASSERT_TRUE(s_.wait_for_text("Receive to which filename =>")) << s_.describe();
  ASSERT_TRUE(s_.type("capture.txt"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("NOTE: ASCII capture now taking place!")) << s_.describe();
  ASSERT_TRUE(s_.wait_for_no_text("NOTE: ASCII capture")) << s_.describe();
  dial("5550306");
  ASSERT_TRUE(s_.type("g"));
  ASSERT_TRUE(s_.wait_for_text("flood over", 30000)) << s_.describe();
  ascii_command("c");
  // The answer follows the menu on its line and wraps.
  ASSERT_TRUE(s_.wait_for_text("27 writing the file")) << s_.describe();  // EFBIG
  EXPECT_EQ(s_.screen().find("not in progress"), std::string::npos) << s_.describe();
  // What the file holds is the start of the text, as it came.
  std::string text = "ATDT5550306\r\r\nCONNECT 38400\r\n";
  for (int i = 1; i <= 40000; ++i) text += std::to_string(i) + "\r\n";
  const std::string captured = read_file("capture.txt");
  EXPECT_GT(captured.size(), 1000u);
  EXPECT_EQ(captured, text.substr(0, captured.size()));
  ASSERT_TRUE(s_.wait_for_no_text("writing the file")) << s_.describe();
}

// Review pages on screens where a page is more than its lines: a window
// smaller than the program's 25 lines shows only the rows around the
// cursor, and a line longer than the screen is wide takes more than one
// row. Every line of the buffer must be on the screen, whole, at one page
// break or another; none may scroll away unseen above the window's top.
struct ReviewCase {
  const char* name;
  int window_rows;
  int line_length;  // of "numbered line NN." and x's after it
  int lines;
};

class ReviewPages : public AsciiOnTheVirtualModem, public ::testing::WithParamInterface<ReviewCase> {};

TEST_P(ReviewPages, ShowEveryLine) {
  const ReviewCase& c = GetParam();
  const std::string lines =
      "while [ \"$(head -c 1)\" != g ]; do :; done\n"
      "awk 'BEGIN { pad = \"\"; for (j = 17; j < " + std::to_string(c.line_length) + "; j++) pad = pad \"x\";\n"
      "  for (i = 1; i <= " + std::to_string(c.lines) + "; i++) printf \"numbered line %02d.%s\\r\\n\", i, pad }'\n"
      "exec cat > /dev/null\n";
  start({{"vmodem.book", "5550307 exec sh lines.sh\n"}, {"lines.sh", lines}}, 0, c.window_rows);
  dial("5550307");
  ASSERT_TRUE(s_.type("g"));
  char last[32];
  snprintf(last, sizeof last, "numbered line %02d.", c.lines);
  ASSERT_TRUE(s_.wait_for_text(last)) << s_.describe();
  std::set<int> seen;
  ASSERT_NO_FATAL_FAILURE(review_all_pages("numbered line %d.", (c.line_length + 79) / 80, &seen));
  for (int i = 1; i <= c.lines; ++i) EXPECT_TRUE(seen.count(i)) << "line " << i << " was never on the screen whole";
}

const ReviewCase kReviewCases[] = {
    {"AWindowOf15Rows", 15, 20, 60},
    {"LinesOf200Characters", 25, 200, 40},
    {"LinesOfExactly80Characters", 25, 80, 40},
    {"LongLinesInAWindowOf15Rows", 15, 130, 30},
};
INSTANTIATE_TEST_SUITE_P(Review, ReviewPages, ::testing::ValuesIn(kReviewCases),
                         [](const ::testing::TestParamInfo<ReviewCase>& info) { return std::string(info.param.name); });

// A remote that clears the screen between its pages (an ANSI board's
// menus): the review shows the lines before the clear at a page break of
// their own, before the clear wipes them.
TEST_F(AsciiOnTheVirtualModem, ReviewShowsTheLinesBeforeTheRemoteClearsTheScreen) {
  const std::string lines =
      "while [ \"$(head -c 1)\" != g ]; do :; done\n"
      "awk 'BEGIN { for (i = 1; i <= 10; i++) printf \"shown line %d.\\r\\n\", i;\n"
      "  printf \"\\033[2J\"; for (i = 11; i <= 20; i++) printf \"shown line %d.\\r\\n\", i }'\n"
      "exec cat > /dev/null\n";
  start({{"vmodem.book", "5550310 exec sh lines.sh\n"}, {"lines.sh", lines}});
  dial("5550310");
  ASSERT_TRUE(s_.type("g"));
  ASSERT_TRUE(s_.wait_for_text("shown line 20.")) << s_.describe();
  std::set<int> seen;
  ASSERT_NO_FATAL_FAILURE(review_all_pages("shown line %d.", 1, &seen));
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(seen.count(i)) << "line " << i << " was never on the screen";
}

// The remote's text goes on while the user types a file name: lines drawn
// where the prompt is, and the cursor moved with them, change neither the
// name nor where the typing goes on.
TEST_F(AsciiOnTheVirtualModem, AFileNameTypedWhileTheRemoteWritesIsTheOneTyped) {
  const std::string lines =
      "while [ \"$(head -c 1)\" != g ]; do :; done\n"
      "i=0\n"
      "while :; do i=$((i + 1)); printf 'remote line %d.\\r\\n' $i; sleep 0.05; done\n";
  start({{"vmodem.book", "5550308 exec sh lines.sh\n"}, {"lines.sh", lines}});
  dial("5550308");
  ASSERT_TRUE(s_.type("g"));
  ASSERT_TRUE(s_.wait_for_text("remote line 3.")) << s_.describe();
  ascii_command("r");
  ASSERT_TRUE(s_.wait_for_text("Receive to which filename =>")) << s_.describe();
  ASSERT_TRUE(s_.type("cap"));
  // Two more of the remote's lines are drawn before the rest is typed.
  auto last_line = [&] {
    int last = 0;
    for (const std::string& row : s_.rows()) {
      const size_t at = row.find("remote line ");
      if (at != std::string::npos) last = std::max(last, atoi(row.c_str() + at + 12));
    }
    return last;
  };
  const int before = last_line();
  ASSERT_TRUE(wait_until([&] { return last_line() >= before + 2; })) << s_.describe();
  ASSERT_TRUE(s_.type("ture.txt"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(wait_until([&] { return read_file("capture.txt").find("remote line") != std::string::npos; }))
      << s_.describe();
  // No file of another name was made.
  std::string listing;
  int status = 0;
  ASSERT_TRUE(torvane_e2e::run_capture({"/bin/ls", "-A", s_.dir()}, &listing, &status));
  EXPECT_EQ(listing.find("cap") , listing.find("capture.txt")) << listing;
}

// A save of the review buffer that the disk cannot take whole (here a file
// size limit) is reported, not left to look like the whole buffer.
TEST_F(AsciiOnTheVirtualModem, AReviewSaveThatCannotBeWrittenSaysSo) {
  const std::string lines =
      "while [ \"$(head -c 1)\" != g ]; do :; done\n"
      "awk 'BEGIN { for (i = 1; i <= 400; i++) printf \"numbered line %d.\\r\\n\", i }'\n"
      "exec cat > /dev/null\n";
  start({{"vmodem.book", "5550307 exec sh lines.sh\n"}, {"lines.sh", lines}}, 8);
  dial("5550307");
  ASSERT_TRUE(s_.type("g"));
  ASSERT_TRUE(s_.wait_for_text("numbered line 400.")) << s_.describe();
  ASSERT_TRUE(s_.keys({"M-r"}));
  ASSERT_TRUE(s_.wait_for_text("- - - MORE")) << s_.describe();
  ASSERT_TRUE(s_.keys({"s"}));
  ASSERT_TRUE(s_.wait_for_text("Filename to save to =>")) << s_.describe();
  ASSERT_TRUE(s_.type("review.txt"));
  ASSERT_TRUE(s_.keys({"Enter"}));
  ASSERT_TRUE(s_.wait_for_text("writing file \"review.txt\"")) << s_.describe();
  EXPECT_NE(s_.screen().find("Error 27"), std::string::npos) << s_.describe();  // EFBIG
  ASSERT_TRUE(s_.wait_for_no_text("writing file")) << s_.describe();
  const std::string saved = read_file("review.txt");
  // What the limit lets through (eight blocks of the shell's), and no more.
  EXPECT_GT(saved.size(), 0u);
  EXPECT_LE(saved.size(), 8192u);
}

}  // namespace
