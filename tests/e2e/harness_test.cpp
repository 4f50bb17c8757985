// The harness's own pieces that do not need tmux.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

// The expected string is built with an explicit length of 12 because it ends in a NUL byte, which
// a plain C string constructor would drop. The doubled backslash must decode to one backslash
// followed by a literal x, not start a hex escape.
TEST(E2eHarness, TraceRecordsDecodeBackToBytes) {
  EXPECT_EQ(torvane_e2e::decode_trace_text("AT\\r\\n\\\\x\\x1b[0m\\xff\\x00"), std::string("AT\r\n\\x\x1b[0m\xff\x00", 12));
  char path[] = "/tmp/torvane-harness-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, so the text is on disk before read_line_trace opens the
    // file.
    std::ofstream f(path);
    f << "# open book\n> ATD1\\r\n< ATD1\\r\n# dialling 1\n< \\r\\nCONNECT 9600\\r\\n\n> x\n";
  }
  torvane_e2e::LineTrace t = torvane_e2e::read_line_trace(path);
  unlink(path);
  // Records of one direction are joined with nothing between them: "ATD1\r" and the later "x" give
  // "ATD1\rx", though received records stand between them.
  EXPECT_EQ(t.sent, "ATD1\rx");
  EXPECT_EQ(t.received, "ATD1\r\r\nCONNECT 9600\r\n");
  ASSERT_EQ(t.notes.size(), 2u);
  EXPECT_EQ(t.notes[1], "dialling 1");
}

TEST(E2eHarness, PtyPairCarriesBytes) {
  int m = -1, s = -1;
  std::string name;
  ASSERT_EQ(torvane_e2e::open_pty_pair(&m, &s, &name), 0);
  EXPECT_EQ(name.rfind("/dev/pts/", 0), 0u);
  // With input translation on, the CR would reach the slave as a newline, and in line mode the
  // read would wait for a line end.
  ASSERT_EQ(write(m, "\xff\x00\r", 3), 3);
  char buf[8];
  ASSERT_EQ(read(s, buf, sizeof buf), 3);  // raw: nothing translated
  EXPECT_EQ(std::string(buf, 3), std::string("\xff\x00\r", 3));
  close(m);
  close(s);
}

TEST(E2eHarness, RunCaptureGivesOutputAndStatus) {
  std::string out;
  int status = -1;
  ASSERT_TRUE(torvane_e2e::run_capture({"/bin/sh", "-c", "echo hi; exit 3"}, &out, &status));
  EXPECT_EQ(out, "hi\n");
  // The status is the decoded exit code 3, not the raw wait status.
  EXPECT_EQ(status, 3);
}

TEST(E2eHarness, SessionRunsAProgramInTmuxAndCollectsItsExitCode) {
  std::string why;
  if (!torvane_e2e::tmux_available(&why)) GTEST_SKIP() << why;
  torvane_e2e::Session s;
  torvane_e2e::SessionOptions o;
  o.program = "/bin/sh";
  // The first read holds the program until "abc" and Enter arrive; the second keeps it alive until
  // the next Enter, so the screen can be checked before exit 7.
  o.args = {"-c", "cat given.txt; printf '\\033[31mred\\033[0m\\n'; read x; echo \"got $x\"; read y; exit 7"};
  o.files["given.txt"] = "a file of the test\n";
  ASSERT_TRUE(s.start(o));
  ASSERT_TRUE(s.wait_for_text("a file of the test")) << s.describe();
  ASSERT_TRUE(s.wait_for_text("red")) << s.describe();
  EXPECT_NE(s.screen_with_colours().find("\x1b[31mred"), std::string::npos) << s.screen_with_colours();
  EXPECT_FALSE(s.exited());
  ASSERT_TRUE(s.type("abc"));
  ASSERT_TRUE(s.keys({"Enter"}));
  ASSERT_TRUE(s.wait_for_text("got abc")) << s.describe();
  ASSERT_TRUE(s.keys({"Enter"}));
  int code = -1;
  ASSERT_TRUE(s.wait_for_exit(&code)) << s.describe();
  EXPECT_EQ(code, 7);
  EXPECT_NE(s.screen().find("got abc"), std::string::npos);  // the last screen stays readable
}

}  // namespace
