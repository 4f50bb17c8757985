// The 't' ('T') and 'e' framings of commands and files, byte for byte,
// against a scripted remote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/scripted_line.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/transfer.h"

namespace torvane_test {
namespace {

using torvane::uucp::kCommandSize;

std::string nul(size_t n) { return std::string(n, '\0'); }
std::string t_length(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string e_length(size_t n) {
  std::string digits = std::to_string(n);
  return digits + nul(20 - digits.size());
}

class StreamProtocols : public ScriptedLineTest {
 protected:
  std::string make_file(const std::string& setup_dir, const std::string& contents) {
    std::string path = setup_dir + "/outgoing";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    return path;
  }
  // Receives one file into the work directory: its name from email.in and
  // its contents.
  int receive(const std::string& dir, std::string* contents, std::string* listed) {
    std::string in = dir + "/email.in";
    int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    torvane::uucp::IncomingFile file;
    int rc = torvane::uucp::create_incoming(&file) == 0 ? torvane::uucp::receive_file(file, fd) : 1;
    ::close(fd);
    *listed = read_whole_file(in);
    if (listed->size() > 2) *contents = read_whole_file(listed->substr(0, listed->size() - 2));
    return rc;
  }
};

TEST_F(StreamProtocols, CommandFraming) {
  struct Case {
    char protocol;
    const char* text;
    std::string wire;
  } cases[] = {
      {'t', "SY", "SY" + nul(510)},
      {'T', "SY", "SY" + nul(510)},
      {'e', "SY", "SY" + nul(1)},
      {'t', "CY\rjunk", "CY" + nul(510)},  // cut at the carriage return
      {'e', "H\r\n", "H" + nul(1)},
  };
  for (const Case& c : cases) {
    ConversationSetup setup(c.protocol);
    line_ = install_line({expect(c.wire)});
    torvane::uucp::send_command(c.text);
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << c.protocol << " " << c.text << ": " << why;
    EXPECT_EQ(line_->written(), c.wire);
  }
  line_.reset();
}

// A 't' command completes only with its 512th byte, however the block is cut.
TEST_F(StreamProtocols, TCommandInPieces) {
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{511}}) {
    ConversationSetup setup('t');
    line_ = install_line({send("CY" + nul(510) + "SN2" + nul(509))});
    line_->set_read_chunk(chunk);
    char buffer[kCommandSize];
    torvane::uucp::receive_command(buffer);
    EXPECT_STREQ(buffer, "CY") << chunk;
    torvane::uucp::receive_command(buffer);
    EXPECT_STREQ(buffer, "SN2") << chunk;
  }
}

// A 't' command without a NUL in its first block goes on in the next one;
// what does not fit the command area is dropped, the line stays in step.
TEST_F(StreamProtocols, TLongCommandSpansBlocks) {
  ConversationSetup setup('t');
  std::string text = "S " + std::string(600, 'x');
  line_ = install_line({send(text + nul(1024 - text.size()) + "CY" + nul(510))});
  char buffer[kCommandSize];
  torvane::uucp::receive_command(buffer);
  EXPECT_EQ(std::string(buffer), text.substr(0, kCommandSize - 1));
  torvane::uucp::receive_command(buffer);
  EXPECT_STREQ(buffer, "CY");
}

TEST_F(StreamProtocols, ECommandsBackToBack) {
  ConversationSetup setup('e');
  line_ = install_line({send("SY" + nul(1) + "CY" + nul(1))});
  line_->set_read_chunk(1);
  char buffer[kCommandSize];
  torvane::uucp::receive_command(buffer);
  EXPECT_STREQ(buffer, "SY");
  torvane::uucp::receive_command(buffer);
  EXPECT_STREQ(buffer, "CY");
}

TEST_F(StreamProtocols, TSendsBlocksOf64) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  } cases[] = {
      {100, {64, 36}},
      {0, {}},
      {64, {64}},
      {129, {64, 64, 1}},
      {300, {64, 64, 64, 64, 44}},
  };
  for (const Case& c : cases) {
    ConversationSetup setup('t');
    std::string data = all_bytes(c.size);
    std::string wire;
    size_t at = 0;
    for (size_t b : c.blocks) {
      wire += t_length(static_cast<uint32_t>(b)) + data.substr(at, b);
      at += b;
    }
    wire += t_length(0);
    line_ = install_line({expect(wire)});
    EXPECT_EQ(torvane::uucp::send_file(make_file(setup.workdir, data).c_str()), 0);
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << c.size << ": " << why;
  }
  line_.reset();
}

// Blocks of any length are put together whatever pieces the line brings.
TEST_F(StreamProtocols, TReceivesBlocksInPieces) {
  std::string data = all_bytes(256 + 1024 + 3);
  std::string wire = t_length(256) + data.substr(0, 256) + t_length(1024) + data.substr(256, 1024) + t_length(3) +
                     data.substr(1280) + t_length(0);
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{100}}) {
    ConversationSetup setup('t');
    line_ = install_line({send(wire + "CY" + nul(510))});
    line_->set_read_chunk(chunk);
    std::string contents, listed;
    EXPECT_EQ(receive(setup.workdir, &contents, &listed), 0);
    EXPECT_TRUE(contents == data) << chunk;
    EXPECT_EQ(listed.rfind(setup.workdir + "/$", 0), 0u) << listed;
    EXPECT_NE(screen_text().find(" Read l = 00 00 01 00"), std::string::npos);
    // The command behind the file is intact.
    char buffer[kCommandSize];
    torvane::uucp::receive_command(buffer);
    EXPECT_STREQ(buffer, "CY");
  }
}

TEST_F(StreamProtocols, ESendsLengthFieldThenData) {
  for (size_t size : {size_t{1234}, size_t{0}, size_t{1}}) {
    ConversationSetup setup('e');
    std::string data = all_bytes(size);
    line_ = install_line({expect(e_length(size) + data)});
    EXPECT_EQ(torvane::uucp::send_file(make_file(setup.workdir, data).c_str()), 0);
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << size << ": " << why;
  }
  line_.reset();
}

// The 'e' receiver stops at the announced length: the next command, sent
// in the same burst, is not written into the file and is not lost.
TEST_F(StreamProtocols, EReceiveKeepsTheBytesBehindTheFile) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{5000}}) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{33}}) {
      ConversationSetup setup('e');
      std::string data = all_bytes(size);
      line_ = install_line({send(e_length(size) + data + "H" + nul(1))});
      line_->set_read_chunk(chunk);
      std::string contents, listed;
      EXPECT_EQ(receive(setup.workdir, &contents, &listed), 0);
      EXPECT_TRUE(contents == data) << size << "/" << chunk << ": " << contents.size() << " bytes";
      // An empty file is a file too: listed like any other.
      EXPECT_FALSE(listed.empty()) << size;
      char buffer[kCommandSize];
      torvane::uucp::receive_command(buffer);
      EXPECT_STREQ(buffer, "H") << size << "/" << chunk;
    }
  }
}

TEST_F(StreamProtocols, EGarbledLengthFails) {
  ConversationSetup setup('e');
  line_ = install_line({send("abc" + nul(17))});
  std::string contents, listed;
  EXPECT_NE(receive(setup.workdir, &contents, &listed), 0);
  EXPECT_TRUE(listed.empty());
}

}  // namespace
}  // namespace torvane_test
