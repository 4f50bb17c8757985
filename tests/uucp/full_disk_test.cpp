// The work directory runs out of room while the real uucico sends us mail.
// uucico drops a file for good when the receiver's verdict is CN (any
// reason), so a file that this side could not store must never get one:
// it is refused before it comes (SN4, "try later") when its temporary file
// or its email.in entry cannot be made, and when the room runs out during
// the file the call ends without a verdict. Either way the remote keeps the
// job, no partial file is left to keep the disk full, and the next call,
// with room again, brings the mail whole.
//
// The work directory gets a small tmpfs of its own in a mount namespace of
// the test's process, so that the mount goes when the process does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"

namespace torvane_test {
namespace {

enum class Shortage {
  file_too_big,     // the file's bytes do not fit
  no_inode,         // no temporary file can be made
  email_in_full,    // the entry in email.in cannot be written
};

struct DiskCase {
  Shortage shortage;
  char protocol;
};

const char* shortage_name(Shortage s) {
  switch (s) {
    case Shortage::file_too_big: return "file_too_big";
    case Shortage::no_inode: return "no_inode";
    case Shortage::email_in_full: return "email_in_full";
  }
  return "?";
}

void PrintTo(const DiskCase& c, std::ostream* os) { *os << shortage_name(c.shortage) << " '" << c.protocol << "'"; }

std::string case_name(const ::testing::TestParamInfo<DiskCase>& info) {
  return std::string(shortage_name(info.param.shortage)) + "_" + info.param.protocol;
}

constexpr size_t kPage = 4096;

// A tmpfs over dir in a private mount namespace (made while the process
// has one thread), taken away again at the end of the test.
class SmallDisk {
 public:
  bool mount(const std::string& dir, const std::string& options, std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) {
      *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = std::string("making / private: ") + std::strerror(errno);
      return false;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    dir_ = dir;
    return true;
  }
  bool give_room() { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=64m,nr_inodes=10000") == 0; }
  ~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

bool write_whole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// email.in of an earlier call that ends exactly on a page, and a file that
// takes every page left: the next entry needs a page there is not.
bool fill_email_in_to_the_page(const std::string& dir) {
  std::string entries;
  for (int n = 1; entries.size() + 200 < kPage; ++n)
    entries += "\x03" "C\r\nS D.0001 D.remoteN" + std::to_string(1000 + n) + " root - D.0001 0666  \r\n" + dir +
               "/$000000$." + std::to_string(100 + n) + "\r\n";
  std::string last = "\x03" "C\r\nS D.0002 D.remoteN0999 root - D.0002 0666";
  last += std::string(kPage - entries.size() - last.size() - 2, ' ') + "\r\n";
  if (!write_whole(dir + "/email.in", entries + last)) return false;
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string page(kPage, 'f');
  while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// The names in dir but email.in and the test's filler.
std::vector<std::string> left_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "email.in" && n != "filler") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

std::vector<EmailInEntry> entries_of(const std::string& dir) {
  std::vector<EmailInEntry> entries;
  std::string error;
  EXPECT_TRUE(parse_email_in(read_whole_file(dir + "/email.in"), &entries, &error)) << error;
  return entries;
}

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, TheRemoteKeepsTheMailUntilThereIsRoom) {
  const DiskCase& c = GetParam();
  std::string why;
  if (!UucicoPeer::available(&why)) GTEST_SKIP() << why;
  ConversationSetup setup(c.protocol, true);
  ASSERT_FALSE(setup.workdir.empty());
  const char* options = c.shortage == Shortage::file_too_big ? "size=1m"
                        : c.shortage == Shortage::no_inode   ? "size=1m,nr_inodes=2"
                                                             : "size=64k";
  SmallDisk disk;
  if (!disk.mount(setup.workdir, options, &why)) {
    GTEST_SKIP() << "no small disk here: " << why;
  }
  if (c.shortage == Shortage::email_in_full) {
    ASSERT_TRUE(fill_email_in_to_the_page(setup.workdir));
  }
  const std::string before = read_whole_file(setup.workdir + "/email.in");

  UucicoPeer peer({.protocols = std::string(1, c.protocol)});
  ASSERT_TRUE(peer.prepare());
  const std::string message = "From: carol\n\n" + all_bytes(c.shortage == Shortage::file_too_big ? 2 << 20 : 3000);
  ASSERT_TRUE(peer.queue_mail("carol@caller", message));
  ASSERT_EQ(peer.queued_jobs(), 1);

  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult first = run_uucp_in_child();
  EXPECT_TRUE(first.ended_cleanly()) << "exit status " << first.exit_status << "\n" << first.screen;
  peer.hang_up();
  EXPECT_NE(peer.wait_exit(15000), -1);
  EXPECT_EQ(peer.queued_jobs(), 1) << "the remote gave the mail up\n" << peer.log();
  EXPECT_EQ(left_in(setup.workdir), std::vector<std::string>{}) << "a partial file keeps the disk full";
  const std::string after = read_whole_file(setup.workdir + "/email.in");
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << "email.in lost what it had";
  std::vector<EmailInEntry> added;
  std::string error;
  EXPECT_TRUE(parse_email_in(after.substr(before.size()), &added, &error)) << error;
  for (const EmailInEntry& e : added) EXPECT_TRUE(e.file.empty()) << e.command << " lists " << e.file;

  ASSERT_TRUE(disk.give_room());
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult second = run_uucp_in_child();
  EXPECT_TRUE(second.ended_cleanly()) << "exit status " << second.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_EQ(peer.queued_jobs(), 0);
  int data_files = 0;
  for (const EmailInEntry& e : entries_of(setup.workdir))
    if (!e.file.empty() && read_whole_file(e.file) == message) ++data_files;
  EXPECT_EQ(data_files, 1) << "the mail did not arrive whole, once";
}

INSTANTIATE_TEST_SUITE_P(Shortages, FullDisk,
                         ::testing::Values(DiskCase{Shortage::file_too_big, 'g'}, DiskCase{Shortage::file_too_big, 'f'},
                                           DiskCase{Shortage::file_too_big, 't'}, DiskCase{Shortage::file_too_big, 'e'},
                                           DiskCase{Shortage::file_too_big, 'y'}, DiskCase{Shortage::no_inode, 'g'},
                                           DiskCase{Shortage::no_inode, 'e'}, DiskCase{Shortage::email_in_full, 'g'}),
                         case_name);

}  // namespace
}  // namespace torvane_test
