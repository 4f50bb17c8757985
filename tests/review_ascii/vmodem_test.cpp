// The whole program in a real tmux on the virtual modem: ASCII send and
// capture on calls to remotes that take, give and hang up as real ones do.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using torvane_e2e::Session;

class AsciiOnTheVirtualModem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  }

  // Starts the program with these files and waits until the modem is set up.
  void start(std::map<std::string, std::string> files) {
    files["torvane.dat"] = torvane_e2e::kModemConfig;
    torvane_e2e::SessionOptions o;
    o.files = files;
    ASSERT_TRUE(s_.start(o)) << "cannot start " << torvane_e2e::torvane_binary();
    ASSERT_TRUE(s_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s_.describe();
  }

  void dial(const std::string& number) {
    ASSERT_TRUE(s_.type("ATDT" + number));
    ASSERT_TRUE(s_.keys({"Enter"}));
    ASSERT_TRUE(s_.wait_for_trace_note("result CONNECT")) << s_.describe();
  }

  void send_file(const std::string& name) {
    ASSERT_TRUE(s_.keys({"M-a"}));
    ASSERT_TRUE(s_.wait_for_text("(R,S,C) =>")) << s_.describe();
    ASSERT_TRUE(s_.keys({"s"}));
    ASSERT_TRUE(s_.wait_for_text("Send which filename =>")) << s_.describe();
    ASSERT_TRUE(s_.type(name));
    ASSERT_TRUE(s_.keys({"Enter"}));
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

}  // namespace
