// The program in a real tmux on a pty line: Alt-R replays what the remote
// sent and saves it, Alt-A captures received text into a file and sends a
// text file to the line.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"
#include "tests/terminal/tmux_driver.h"

namespace {

using torvane_test::TempDir;
using torvane_test::Tmux;

class ReviewAsciiInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(pty_.ok());
    torvane_test::write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\nINIT1: ATZ\r\nRESET:\r\n");
    tmux_.start("cd " + dir_.path() + " && TORVANE_LOCK_DIR=" + dir_.path() + " timeout --foreground 100 " TORVANE_BINARY
                "; sleep 20");
    ASSERT_TRUE(eventually([&] { return shows("Press your F1 key for help"); }, 10000)) << tmux_.text();
    ASSERT_EQ(pty_.receive(12), "ATZ\rATS7=30\r");
  }
  bool shows(const std::string& text) const { return tmux_.text().find(text) != std::string::npos; }
  bool eventually_shows(const std::string& text) {
    return eventually([&] { return shows(text); });
  }
  bool eventually_gone(const std::string& text) {
    return eventually([&] { return !shows(text); });
  }
  TempDir dir_;
  PtyPair pty_;
  Tmux tmux_;
};

TEST_F(ReviewAsciiInTmux, ReviewReplaysTheRemotesTextAndSavesIt) {
  pty_.send("first remote line\r\nsecond remote line\r\n");
  ASSERT_TRUE(eventually_shows("second remote line")) << tmux_.text();
  tmux_.send_keys("M-r");
  ASSERT_TRUE(eventually_shows("- - - End of Buffer - - - strike any key...")) << tmux_.text();
  EXPECT_TRUE(shows("- - - Top of Buffer - - -"));
  EXPECT_TRUE(shows("first remote line"));
  EXPECT_FALSE(shows("Press your F1 key for help"));  // the cleared screen
  tmux_.send_keys("x");
  ASSERT_TRUE(eventually_gone("End of Buffer")) << tmux_.text();
  EXPECT_TRUE(shows("Press your F1 key for help"));  // the screen of before
  EXPECT_EQ(pty_.receive(1, 300), "");                // the key went to no one else

  // Enough lines for a page break, then a save from it.
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "numbered line " + std::to_string(i) + "\r\n";
  pty_.send(lines);
  ASSERT_TRUE(eventually_shows("numbered line 30")) << tmux_.text();
  tmux_.send_keys("M-r");
  ASSERT_TRUE(eventually_shows("- - - MORE (ESC=exit, S=save, C=clear buffer)")) << tmux_.text();
  tmux_.send_keys("s");
  ASSERT_TRUE(eventually_shows("Filename to save to =>")) << tmux_.text();
  tmux_.send_literal("review.txt");
  tmux_.send_keys("Enter");
  ASSERT_TRUE(eventually_gone("Filename to save to =>")) << tmux_.text();
  ASSERT_TRUE(eventually([] { return !torvane_test::read_file("review.txt").empty(); }));
  const std::string saved = torvane_test::read_file("review.txt");
  EXPECT_EQ(saved, "first remote line\r\nsecond remote line\r\n" + lines);
}

TEST_F(ReviewAsciiInTmux, CaptureThenCancelThenSend) {
  tmux_.send_keys("M-a");
  ASSERT_TRUE(eventually_shows("ASCII [R]eceive, [S]end, [C]ancelReceive (R,S,C) =>")) << tmux_.text();
  tmux_.send_keys("r");
  ASSERT_TRUE(eventually_shows("Receive to which filename =>")) << tmux_.text();
  tmux_.send_literal("capture.txt");
  tmux_.send_keys("Enter");
  ASSERT_TRUE(eventually_shows("NOTE: ASCII capture now taking place!")) << tmux_.text();
  ASSERT_TRUE(eventually_gone("NOTE: ASCII capture")) << tmux_.text();

  pty_.send("captured ab\bc\r\nlogin: ");
  ASSERT_TRUE(eventually_shows("login:")) << tmux_.text();
  // What the user types next reaches the remote alone: the capture sends
  // nothing in front of it that a login would take for typed characters.
  tmux_.send_literal("u");
  EXPECT_EQ(pty_.receive(1), "u");
  ASSERT_TRUE(eventually_shows("captured ac")) << tmux_.text();

  tmux_.send_keys("M-a");
  ASSERT_TRUE(eventually_shows("(R,S,C) =>")) << tmux_.text();
  tmux_.send_keys("c");
  ASSERT_TRUE(eventually_shows("Capture Cancelled")) << tmux_.text();
  ASSERT_TRUE(eventually_gone("Capture Cancelled")) << tmux_.text();
  EXPECT_EQ(torvane_test::read_file("capture.txt"), "captured ac\r\nlogin: ");

  torvane_test::write_file("upload.txt", "line one\r\nline two\n\x1a");
  tmux_.send_keys("M-a");
  ASSERT_TRUE(eventually_shows("(R,S,C) =>")) << tmux_.text();
  tmux_.send_keys("s");
  ASSERT_TRUE(eventually_shows("Send which filename =>")) << tmux_.text();
  tmux_.send_literal("upload.txt");
  tmux_.send_keys("Enter");
  EXPECT_EQ(pty_.receive(19), "line one\r\nline two\n");
  ASSERT_TRUE(eventually_shows("File \"upload.txt\" sent")) << tmux_.text();
  ASSERT_TRUE(eventually_gone("File \"upload.txt\" sent")) << tmux_.text();
  EXPECT_TRUE(shows("Press your F1 key for help"));
}

}  // namespace
