// email.out as the master reads it, the spool paths and temporary names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/spool.h"
#include "uucp/spool_keep.h"
#include "uucp/spool_lock.h"

namespace torvane_test {
namespace {

using torvane::uucp::EmailOut;

class Spool : public ::testing::Test {
 protected:
  // An EmailOut over a file holding text.
  std::unique_ptr<EmailOut> open_text(const std::string& text) {
    std::string path = setup_.workdir + "/email.out";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    return std::make_unique<EmailOut>(fd);
  }
  std::string copy(EmailOut& out) {
    std::string path = setup_.workdir + "/copy";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(out.copy_content(fd), 0);
    ::close(fd);
    return read_whole_file(path);
  }
  // The content as a protocol reads it in place: measured, then read in
  // pieces of the given size, and once more after a rewind.
  std::string in_place(EmailOut& out, size_t piece = 777) {
    torvane::uucp::SpoolRecord record;
    EXPECT_EQ(out.take_content(&record), 0);
    std::string first, again;
    for (std::string* text : {&first, &again}) {
      torvane::uucp::RecordCursor cursor = torvane::uucp::record_cursor(record);
      std::vector<uint8_t> area(piece);
      for (;;) {
        int error = 0;
        ssize_t n = torvane::uucp::read_record(cursor, area.data(), area.size(), &error);
        EXPECT_GE(n, 0) << error;
        if (n <= 0) break;
        text->append(reinterpret_cast<const char*>(area.data()), static_cast<size_t>(n));
      }
    }
    EXPECT_EQ(first.size(), record.length);
    EXPECT_TRUE(again == first);
    return first;
  }
  // Either way of taking a record's content.
  std::string take(EmailOut& out, bool read_in_place) { return read_in_place ? in_place(out) : copy(out); }
  ConversationSetup setup_{'e'};
};

TEST_F(Spool, Paths) {
  using torvane::uucp::spool_path;
  EXPECT_EQ(spool_path("", "email.in"), "email.in");
  EXPECT_EQ(spool_path("/var/mail", "email.in"), "/var/mail/email.in");
  EXPECT_EQ(spool_path("/var/mail/", "email.in"), "/var/mail/email.in");
  EXPECT_EQ(spool_path("C:\\UUCP\\", "email.out"), "/UUCP/email.out");
  EXPECT_EQ(spool_path("spool", "$1$.001"), "spool/$1$.001");
}

TEST_F(Spool, TemporaryNames) {
  platform::TimeOfDay t{2026, 1, 2, 7, 5, 3, 9};
  EXPECT_EQ(torvane::uucp::temporary_name(t, 0), "$070503$.009");
  EXPECT_EQ(torvane::uucp::temporary_name(t, 991), "$070503$.000");
}

TEST_F(Spool, LinesFollowTheLineReader) {
  std::string text = std::string("a\tb\r\n") + "ends at nul" + '\0' + "ctrl-z\x1a" + "cut\rhere\n" +
                     std::string(2000, 'x') + "\nlast";
  auto out = open_text(text);
  char line[1024];
  EXPECT_EQ(out->read_line(line, sizeof line), 5u);
  EXPECT_STREQ(line, "a b");
  out->read_line(line, sizeof line);
  EXPECT_STREQ(line, "ends at nul");
  out->read_line(line, sizeof line);
  EXPECT_STREQ(line, "ctrl-z");
  out->read_line(line, sizeof line);
  EXPECT_STREQ(line, "cut");
  // A long line is kept up to the buffer, the rest of it dropped.
  EXPECT_EQ(out->read_line(line, sizeof line), 2001u);
  EXPECT_EQ(std::string(line), std::string(1023, 'x'));
  EXPECT_EQ(out->read_line(line, sizeof line), 4u);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(out->read_line(line, sizeof line), 0u);
}

// Record content is copied as bytes (NUL included) without its carriage
// returns, up to the next marker, which is read next whether or not the
// content ended with a line feed.
TEST_F(Spool, ContentStopsBeforeTheNextMarker) {
  std::string binary = all_bytes(5000, "\x03\r");
  for (bool read_in_place : {false, true})
  for (const std::string& content : {std::string("line\r\nline two\r\n"), std::string("no line end"), binary,
                                     std::string(), std::string("\r\r\r")}) {
    auto out = open_text("\x03" "D  t\n" + content + "\x03" "C  u\nS next\n");
    char line[1024];
    out->read_line(line, sizeof line);
    std::string expected = content;
    std::erase(expected, '\r');
    EXPECT_TRUE(take(*out, read_in_place) == expected) << content.size() << " " << read_in_place;
    out->read_line(line, sizeof line);
    EXPECT_STREQ(line, "\x03" "C  u");
    out->read_line(line, sizeof line);
    EXPECT_STREQ(line, "S next");
  }
}

// Content longer than one read of the file, with carriage returns alone, in
// runs and on every side of a read's end, comes out whole and in order; the
// record behind it is read next.
TEST_F(Spool, ContentLongerThanOneRead) {
  std::string content;
  for (size_t i = 0; content.size() < 300000; ++i) {
    content += std::string(i % 97, static_cast<char>('a' + i % 26));
    content += std::string(i % 4, '\r');
    if (i % 7 == 0) content += '\n';
  }
  for (bool read_in_place : {false, true})
  for (size_t shift : {0u, 1u, 2u, 3u}) {
    std::string head = "\x03" "D  t\n" + std::string(shift, 'h') + "\n";
    auto out = open_text(head + content + "\x03" "D  u\n" + content + "\x03" "C  v\nS next\n");
    char line[1024];
    out->read_line(line, sizeof line);
    out->read_line(line, sizeof line);
    std::string expected = content;
    std::erase(expected, '\r');
    EXPECT_TRUE(take(*out, read_in_place) == expected) << shift;
    out->read_line(line, sizeof line);
    EXPECT_STREQ(line, "\x03" "D  u");
    EXPECT_TRUE(take(*out, read_in_place) == expected) << shift;
    out->read_line(line, sizeof line);
    EXPECT_STREQ(line, "\x03" "C  v");
  }
}

// A copy that cannot be written says why.
TEST_F(Spool, ContentWriteFailureIsReported) {
  auto out = open_text("\x03" "D  t\nsome\r\ntext\n\x03" "C  u\n");
  char line[1024];
  out->read_line(line, sizeof line);
  std::string path = setup_.workdir + "/copy";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(out->copy_content(fd), EBADF);
  ::close(fd);
}

TEST_F(Spool, ContentToTheEndOfTheFile) {
  for (bool read_in_place : {false, true}) {
    auto out = open_text("\x03" "X  t\nU alice caller\nC rmail bob\n");
    char line[1024];
    out->read_line(line, sizeof line);
    EXPECT_EQ(take(*out, read_in_place), "U alice caller\nC rmail bob\n");
    EXPECT_EQ(out->read_line(line, sizeof line), 0u);
  }
}

// A record read in place is the record as it was measured: a message the
// mail software appends meanwhile is not part of it (and is read next),
// and a file cut short under the reader is an error, not a shorter file.
TEST_F(Spool, ContentReadInPlaceKeepsToTheMeasuredRecord) {
  const std::string text = "\x03" "D  t\nlast\r\nrecord\n";
  auto out = open_text(text);
  char line[1024];
  out->read_line(line, sizeof line);
  torvane::uucp::SpoolRecord record;
  ASSERT_EQ(out->take_content(&record), 0);
  const std::string path = setup_.workdir + "/email.out";
  const std::string appended = "\x03" "C  u\nS next\n";
  ASSERT_EQ(torvane::uucp::append_spool_file(path, appended.data(), appended.size()), 0);
  torvane::uucp::RecordCursor cursor = torvane::uucp::record_cursor(record);
  uint8_t area[64];
  int error = 0;
  ssize_t n = torvane::uucp::read_record(cursor, area, sizeof area, &error);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), n > 0 ? static_cast<size_t>(n) : 0), "last\nrecord\n");
  EXPECT_EQ(torvane::uucp::read_record(cursor, area, sizeof area, &error), 0);
  EXPECT_TRUE(out->finish(path) == false) << "the appended message is read in this call";
  out->read_line(line, sizeof line);
  EXPECT_STREQ(line, "\x03" "C  u");

  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  cursor = torvane::uucp::record_cursor(record);
  std::string got;
  ssize_t r = 0;
  while ((r = torvane::uucp::read_record(cursor, area, 4, &error)) > 0) got.append(reinterpret_cast<const char*>(area), r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(error, EIO);
}

// Descriptors of this process open on the file with that inode.
int open_descriptors_on(ino_t inode) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (e->d_name[0] != '.' && ::stat(p.c_str(), &st) == 0 && st.st_ino == inode) ++count;
  }
  ::closedir(d);
  return count;
}

std::string record(const std::string& tag) { return "\x03" "C  " + tag + "\nS " + tag + "\n"; }

// After a call only the jobs the remote did not take stay: the taken ranges
// go, the file keeps its mode, and nothing but them is lost; with every
// record taken the file goes.
TEST_F(Spool, WhatTheRemoteDidNotTakeStays) {
  const std::string a = record("a"), b = record("b"), c = record("c");
  struct Case {
    std::vector<torvane::uucp::SpoolRange> taken;
    std::string left;  // empty: no file
  };
  const uint64_t ab = a.size() + b.size(), all = ab + c.size();
  const Case cases[] = {
      {{}, a + b + c},
      {{{0, a.size()}}, b + c},
      {{{a.size(), ab}}, a + c},
      {{{0, a.size()}, {ab, all}}, b},
      {{{0, all}}, ""},
  };
  const std::string path = setup_.workdir + "/email.out";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.left);
    auto out = open_text(a + b + c);
    char line[200];
    while (out->read_line(line, sizeof line) != 0) {
    }
    EXPECT_TRUE(out->finish(path, k.taken));
    if (k.left.empty()) {
      EXPECT_FALSE(file_present(path));
    } else {
      EXPECT_EQ(read_whole_file(path), k.left);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// The message of a job the remote never answered goes behind everything
// else that stays: all its records (one tag, whatever the case, a content
// without a line end included), byte for byte, and nothing else moves.
TEST_F(Spool, AnUnansweredMessageGoesBehindTheRest) {
  const std::string a = record("a");
  const std::string b = record("b") + "\x03" "D  b\nbody\n" + record("B") + "\x03" "X  b\nno line end";
  const std::string c = record("c") + "\x03" "D  c\nthree\n";
  struct Case {
    const char* what;
    std::vector<torvane::uucp::SpoolRange> taken;
    uint64_t unanswered;
    std::string left;
  };
  const uint64_t ab = a.size() + b.size();
  const size_t b_second = b.find("\x03" "C  B");  // its execute file's job
  const uint64_t at_b_second = a.size() + b_second;
  const Case cases[] = {
      {"the first unanswered", {}, 0, b + c + a},
      {"after a taken job", {{0, a.size()}}, a.size(), c + b},
      {"the second job of its message", {{0, at_b_second}}, at_b_second, c + b.substr(b_second)},
      {"the last message", {{0, a.size()}}, ab, b + c},
  };
  const std::string path = setup_.workdir + "/email.out";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto out = open_text(a + b + c);
    ASSERT_EQ(torvane::uucp::lock_spool_file(out->fd(), true), 0);
    EXPECT_EQ(torvane::uucp::keep_untaken_locked(out->fd(), path, k.taken, k.unanswered), 0);
    torvane::uucp::unlock_spool_file(out->fd());
    EXPECT_EQ(read_whole_file(path), k.left);
  }
}

// A call that ended early: the rest of the file stays, and an append that
// waited for the lock while the file was rewritten goes to the new file.
TEST_F(Spool, AnAppendWaitingWhileTheFileIsRewrittenGoesToTheNewOne) {
  const std::string path = setup_.workdir + "/email.out";
  auto out = open_text(record("a") + record("b"));
  char line[200];
  out->read_line(line, sizeof line);
  out->read_line(line, sizeof line);
  const uint64_t a_end = out->offset();
  ASSERT_EQ(a_end, record("a").size());
  ASSERT_EQ(torvane::uucp::lock_spool_file(out->fd(), true), 0);
  struct stat st;
  ASSERT_EQ(::fstat(out->fd(), &st), 0);
  std::thread appender([&] {
    const std::string c = record("c");
    EXPECT_EQ(torvane::uucp::append_spool_file(path, c.data(), c.size()), 0);
  });
  // Until the appender has the old file open (and so waits for its lock).
  bool opened = false;
  for (int i = 0; i < 100000 && !opened; ++i) {
    opened = open_descriptors_on(st.st_ino) >= 2;
    if (!opened) std::this_thread::yield();
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(torvane::uucp::keep_untaken_locked(out->fd(), path, {{0, a_end}}), 0);
  torvane::uucp::unlock_spool_file(out->fd());
  appender.join();
  EXPECT_EQ(read_whole_file(path), record("b") + record("c"));
}

}  // namespace
}  // namespace torvane_test
