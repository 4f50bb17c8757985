// A download whose directory cannot take the files (the script's dldir
// names a file, or a place that may not be written): the user is told
// why, and the board's sender, which would wait for a receiver that never
// comes, is told to stop, so that the board answers again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/e2e/harness.h"

namespace {

const char kBoard[] =
    "printf 'Board ready\\r\\n'\n"
    "stty icrnl -echo 2>/dev/null\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    send) sz -b -q one.bin; printf 'Board> sz ended\\r\\n' ;;\n"
    "    *) printf 'you said %s\\r\\n' \"$line\" ;;\n"
    "  esac\n"
    "done\n";

TEST(DownloadDirectory, ThatIsNoDirectoryIsNamedAndTheSenderStopped) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  torvane_e2e::Session s;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  o.files["vmodem.book"] = "1 exec bash board.sh\n";
  o.files["board.sh"] = kBoard;
  o.files["torvane.0"] = "set dldir incoming\n";
  o.files["incoming"] = "a file where the directory should be\n";
  o.files["one.bin"] = std::string(50000, 'x');
  o.env["PATH"] = torvane_e2e::path_with_transfer_programs(TORVANE_TOOLS_DIR);
  ASSERT_TRUE(s.start(o)) << s.describe();
  ASSERT_TRUE(s.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s.describe();
  ASSERT_TRUE(s.type("ATDT1"));
  ASSERT_TRUE(s.keys({"Enter"}));
  ASSERT_TRUE(s.wait_for_text("Board ready")) << s.describe();
  ASSERT_TRUE(s.type("send"));
  ASSERT_TRUE(s.keys({"Enter"}));
  ASSERT_TRUE(s.wait_for_text("Transfer failed: the download directory")) << s.describe();
  EXPECT_TRUE(s.wait_for_text("incoming: not a directory")) << s.describe();
  // sz waits far longer than this for a receiver of its own accord.
  ASSERT_TRUE(s.wait_for_text("Board> sz ended", 15000)) << s.describe();
  ASSERT_TRUE(s.type("hello"));
  ASSERT_TRUE(s.keys({"Enter"}));
  EXPECT_TRUE(s.wait_for_text("you said hello")) << s.describe();
}

}  // namespace
