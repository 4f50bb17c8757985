// The locks between the program and torvane-mail on email.out: what the
// program has read to its end is deleted, what was appended meanwhile is
// read on, and a newer email.out is never deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/mail/mail_fixture.h"
#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane_mail_test {
namespace {

using torvane::uucp::EmailOut;

std::string record(const std::string& tag) { return "\x03" "C  " + tag + "\nS " + tag + "\n"; }

class SpoolLock : public ::testing::Test {
 protected:
  std::unique_ptr<EmailOut> open_out() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_unique<EmailOut>(fd);
  }
  // Reads lines to the end of the file; the lines read.
  static std::string read_to_end(EmailOut& out) {
    std::string all;
    char line[200];
    while (out.read_line(line, sizeof line) != 0) all += std::string(line) + "|";
    return all;
  }
  bool append(const std::string& text) {
    return torvane::uucp::append_spool_file(path_, text.data(), text.size()) == 0;
  }

  TempDir dir_;
  std::string path_ = dir_ / "email.out";
};

TEST_F(SpoolLock, ReadToItsEndTheFileIsDeleted) {
  ASSERT_TRUE(append(record("a")));
  EXPECT_EQ(file_mode(path_), 0600);
  auto out = open_out();
  EXPECT_EQ(read_to_end(*out), "\x03" "C  a|S a|");
  EXPECT_TRUE(out->finish(path_));
  EXPECT_FALSE(exists(path_));
}

TEST_F(SpoolLock, WhatWasAppendedAfterThePointReadIsReadOn) {
  ASSERT_TRUE(append(record("a")));
  auto out = open_out();
  EXPECT_EQ(read_to_end(*out), "\x03" "C  a|S a|");
  ASSERT_TRUE(append(record("b")));
  EXPECT_FALSE(out->finish(path_));
  EXPECT_TRUE(exists(path_));
  EXPECT_EQ(read_to_end(*out), "\x03" "C  b|S b|");
  EXPECT_TRUE(out->finish(path_));
  EXPECT_FALSE(exists(path_));
}

TEST_F(SpoolLock, TheEndingNeverDeletesANewerFile) {
  ASSERT_TRUE(append(record("a")));
  auto out = open_out();
  read_to_end(*out);
  ASSERT_TRUE(out->finish(path_));
  // Queued after the file was read and deleted: a new email.out.
  ASSERT_TRUE(append(record("b")));
  EXPECT_FALSE(torvane::uucp::remove_if_same(out->fd(), path_));
  EXPECT_EQ(read_file(path_), record("b"));
}

TEST_F(SpoolLock, TheEndingDeletesTheFileItReadWhenItIsStillThere) {
  ASSERT_TRUE(append(record("a")));
  auto out = open_out();
  EXPECT_TRUE(torvane::uucp::remove_if_same(out->fd(), path_));
  EXPECT_FALSE(exists(path_));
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

// An append that opened the file just before the reader deleted it, and so
// waited for the lock on a file no longer there, goes to a new email.out.
TEST_F(SpoolLock, AnAppendWaitingOnADeletedFileGoesToANewOne) {
  ASSERT_TRUE(append(record("a")));
  auto out = open_out();
  read_to_end(*out);
  ASSERT_EQ(torvane::uucp::lock_spool_file(out->fd(), true), 0);
  struct stat st;
  ASSERT_EQ(::fstat(out->fd(), &st), 0);
  std::thread appender([&] { EXPECT_TRUE(append(record("b"))); });
  // Until the appender has the old file open (and so waits for its lock).
  bool opened = false;
  for (int i = 0; i < 100000 && !opened; ++i) {
    opened = open_descriptors_on(st.st_ino) >= 2;
    if (!opened) std::this_thread::yield();
  }
  EXPECT_TRUE(opened);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  torvane::uucp::unlock_spool_file(out->fd());
  appender.join();
  EXPECT_EQ(read_file(path_), record("b"));
  EXPECT_EQ(read_to_end(*out), "");
}

}  // namespace
}  // namespace torvane_mail_test
