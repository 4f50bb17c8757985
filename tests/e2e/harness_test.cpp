// The harness's own pieces that do not need tmux.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

TEST(E2eHarness, TraceRecordsDecodeBackToBytes) {
  EXPECT_EQ(torvane_e2e::decode_trace_text("AT\\r\\n\\\\x\\x1b[0m\\xff\\x00"), std::string("AT\r\n\\x\x1b[0m\xff\x00", 12));
  char path[] = "/tmp/torvane-harness-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "# open book\n> ATD1\\r\n< ATD1\\r\n# dialling 1\n< \\r\\nCONNECT 9600\\r\\n\n> x\n";
  }
  torvane_e2e::LineTrace t = torvane_e2e::read_line_trace(path);
  unlink(path);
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
  EXPECT_EQ(status, 3);
}

}  // namespace
