/*
 * Checks the line and byte helpers on real file descriptors. Each test works on a temporary file
 * that is closed and deleted when its object goes out of scope. The helpers share the descriptor's
 * file position, so the order of the calls matters: each read starts where the call before it left
 * off.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace torvane;

namespace {

// A temporary file with given contents, open for reading and writing.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    char tmpl[] = "/tmp/torvane-util-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    if (!contents.empty() && ::write(fd_, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
      ADD_FAILURE() << "short write";
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // pread takes its own offset, so looking at the contents leaves the position that the helpers
  // share untouched.
  std::string contents() const {
    std::string out;
    char buf[256];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

struct Piece {
  // Bytes taken from the file, line ending included: 5 for abc CR LF, though the text has 3.
  int consumed;
  std::string text;
};

struct ReadLineCase {
  const char* name;
  std::string file;
  int limit;
  std::vector<Piece> pieces;  // then a call returning 0
};

TEST(ReadLine, TableOfLines) {
  // The row with a zero byte gives its length, 6, since a string built from the literal alone
  // would stop at that byte.
  const ReadLineCase cases[] = {
      {"lf", "abc\ndef\n", 80, {{4, "abc"}, {4, "def"}}},
      {"crlf cut at cr", "abc\r\ndef\r\n", 80, {{5, "abc"}, {5, "def"}}},
      {"no ending at eof", "abc", 80, {{3, "abc"}}},
      {"ctrl-z ends", std::string("ab\x1a" "cd\n"), 80, {{3, "ab"}, {3, "cd"}}},
      {"zero byte ends", std::string("ab\0cd\n", 6), 80, {{3, "ab"}, {3, "cd"}}},
      {"empty lines", "\n\r\n", 80, {{1, ""}, {2, ""}}},
      {"tab to blank", "a\tb\n", 80, {{4, "a b"}}},
      {"cr in the middle cuts", "ab\rcd\n", 80, {{6, "ab"}}},
      {"pieces of limit", "abcdefgh\n", 3, {{3, "abc"}, {3, "def"}, {3, "gh"}}},
      // Exactly limit bytes: the line feed comes as an empty piece.
      {"exact limit", "abc\nd\n", 3, {{3, "abc"}, {1, ""}, {2, "d"}}},
      {"cr counted in piece", "ab\r\n", 2, {{2, "ab"}, {2, ""}}},
      {"empty file", "", 80, {}},
  };
  for (const ReadLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.file);
    // One place more than limit, for the closing zero; the X filling makes a zero that was not
    // written show up.
    std::vector<char> buf(static_cast<size_t>(c.limit) + 1, 'X');
    for (const Piece& p : c.pieces) {
      EXPECT_EQ(read_line(f.fd(), buf.data(), c.limit), p.consumed);
      EXPECT_EQ(std::string(buf.data()), p.text);
    }
    EXPECT_EQ(read_line(f.fd(), buf.data(), c.limit), 0);
    EXPECT_EQ(std::string(buf.data()), "");
  }
}

TEST(FileHelpers, WriteLineAndBytes) {
  TempFile f("");
  EXPECT_EQ(write_line(f.fd(), "ATZ"), 0);
  EXPECT_EQ(write_byte(f.fd(), 0xB3), 0);
  EXPECT_EQ(write_line(f.fd(), ""), 0);
  EXPECT_EQ(f.contents(), "ATZ\r\n\xB3\r\n");
  EXPECT_EQ(seek_file(f.fd(), 5), 0);
  EXPECT_EQ(read_byte(f.fd()), 0xB3);  // bytes above 127 come back unsigned
  EXPECT_EQ(file_position(f.fd()), 6);
  EXPECT_EQ(file_length(f.fd()), 8);
  EXPECT_EQ(file_position(f.fd()), 6);  // the length query moves nothing
  EXPECT_EQ(seek_file(f.fd(), 8), 0);
  EXPECT_EQ(read_byte(f.fd()), -1);
  EXPECT_NE(seek_file(f.fd(), -1), 0);
  EXPECT_EQ(file_length(-1), -1);
  EXPECT_NE(write_byte(-1, 'x'), 0);
}

TEST(FileHelpers, FileExists) {
  TempFile f("x");
  EXPECT_TRUE(file_exists(f.path().c_str()));
  EXPECT_FALSE(file_exists((f.path() + ".none").c_str()));
  EXPECT_FALSE(file_exists(""));
}

}  // namespace
