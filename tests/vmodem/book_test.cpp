// The virtual modem's phone book.
#include "platform/serial/vmodem/vmodem_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using platform::vmodem::BookTarget;
using platform::vmodem::parse_book;
using platform::vmodem::parse_target;

// One target text and every field expected from it. The text gives a delay in seconds and after_ms
// holds milliseconds, so "connect-after 3" expects 3000.
struct TargetCase {
  const char* text;
  BookTarget::Kind kind;
  const char* host;
  const char* port;
  const char* command;
  uint32_t after_ms;
};

// The rejected texts expect empty strings and a zero delay along with kNone, so a parser that
// gives up halfway must not leave its findings behind: "tcp host:telnet" may not keep "host", nor
// "connect-after 2 busy" its 2000.
TEST(VmodemBook, TargetTable) {
  const TargetCase cases[] = {
      {"tcp bbs.example.org:23", BookTarget::kTcp, "bbs.example.org", "23", "", 0},
      {"TCP [::1]:2323", BookTarget::kTcp, "::1", "2323", "", 0},
      {"raw 127.0.0.1:6000", BookTarget::kRaw, "127.0.0.1", "6000", "", 0},
      {"exec /bin/cat -u", BookTarget::kExec, "", "", "/bin/cat -u", 0},
      {"busy", BookTarget::kBusy, "", "", "", 0},
      {"no-answer", BookTarget::kNoAnswer, "", "", "", 0},
      {"no-dialtone", BookTarget::kNoDialtone, "", "", "", 0},
      {"connect-after 3", BookTarget::kSilent, "", "", "", 3000},
      {"connect-after 2 exec /bin/cat", BookTarget::kExec, "", "", "/bin/cat", 2000},
      // rejected
      {"tcp host", BookTarget::kNone, "", "", "", 0},
      {"tcp host:", BookTarget::kNone, "", "", "", 0},
      {"tcp host:telnet", BookTarget::kNone, "", "", "", 0},
      {"exec", BookTarget::kNone, "", "", "", 0},
      {"busy now", BookTarget::kNone, "", "", "", 0},
      {"connect-after x", BookTarget::kNone, "", "", "", 0},
      {"connect-after 2 busy", BookTarget::kNone, "", "", "", 0},
      {"ftp host:21", BookTarget::kNone, "", "", "", 0},
  };
  for (const TargetCase& c : cases) {
    BookTarget t = parse_target(c.text);
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.host, c.host) << c.text;
    EXPECT_EQ(t.port, c.port) << c.text;
    EXPECT_EQ(t.command, c.command) << c.text;
    EXPECT_EQ(t.answer_after_ms, c.after_ms) << c.text;
  }
}

TEST(VmodemBook, FileWithCommentsOptionsAndBadLines) {
  auto book = parse_book(
      "# the demo\n"
      "555-1234  exec ./demo   # our BBS\n"
      "\n"
      "  (555) 0100 busy\r\n"
      "delay 25\n"
      "trace line.trace\n"
      "12 tcp nowhere\n"      // unreadable target: skipped
      "hello world\n"         // neither a number nor an option: skipped
      "77 exec echo a#b\n",
      "/run");
  // Two lines are dropped without ending the parse: the 77 line after them still becomes the third
  // entry. Entries keep the order of the file, which the indexes below rely on.
  ASSERT_EQ(book.entries.size(), 3u);
  EXPECT_EQ(book.entries[0].digits, "5551234");
  // A # after a blank starts a comment, which goes together with the blanks before it; the one
  // inside a#b below belongs to the command.
  EXPECT_EQ(book.entries[0].target.command, "./demo");
  // The blank within "(555) 0100" is part of the number, so the number cannot simply be taken as
  // the first word of the line.
  EXPECT_EQ(book.entries[1].digits, "5550100");
  EXPECT_EQ(book.entries[1].target.kind, BookTarget::kBusy);
  EXPECT_EQ(book.entries[2].target.command, "echo a#b");
  EXPECT_EQ(book.delay_ms, 25);
  // A relative trace name is joined to the directory given as the second argument.
  EXPECT_EQ(book.trace, "/run/line.trace");
  // The result points into book.entries, so it holds only while the book lives and its entries are
  // not changed.
  EXPECT_EQ(platform::vmodem::find_entry(book, "5551234"), &book.entries[0]);
  EXPECT_EQ(platform::vmodem::find_entry(book, "12"), nullptr);
  EXPECT_EQ(platform::vmodem::find_entry(book, ""), nullptr);
}

// The directory is still taken from the path when nothing could be read there.
TEST(VmodemBook, MissingFileIsAnEmptyBook) {
  auto book = platform::vmodem::read_book("/nonexistent/dir/vmodem.book");
  EXPECT_TRUE(book.entries.empty());
  EXPECT_EQ(book.dir, "/nonexistent/dir");
}

// /dev/zero used to grow the book past a gigabyte, a FIFO to hold
// start-up in the open for ever: only a regular file is read, and not one
// too large to be a book.
TEST(VmodemBook, WhatIsNotARegularFileIsNotRead) {
  char tmpl[] = "/tmp/torvane-book-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait here.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  {
    // The inner scope closes the stream, so the whole file is on disk before it is read.
    std::ofstream big(dir + "/big");
    // The size is the limit plus the 13 bytes of the first line. That line is a good entry by
    // itself, so an empty book shows that the file was refused whole, not cut off at the limit.
    big << "5550100 busy\n" << std::string(platform::vmodem::kBookMaxBytes, '#');
  }
  std::ofstream(dir + "/good") << "5550100 busy\n";
  struct Case {
    const char* name;
    const char* error;  // the words after the path, or "" for a book that was read
  } cases[] = {
      {"fifo", " not read: not a regular file"},
      {"zero", " not read: not a regular file"},
      {"dir", " not read: a directory, not a file"},
      {"big", " not read: too large"},
      {"good", ""},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.name;
    auto book = platform::vmodem::read_book(path);
    EXPECT_EQ(book.dir, dir) << c.name;
    if (c.error[0] == 0) {
      EXPECT_EQ(book.error, "") << c.name;
      EXPECT_EQ(book.entries.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(book.error, "phone book " + path + c.error) << c.name;
      EXPECT_TRUE(book.entries.empty()) << c.name;
    }
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
