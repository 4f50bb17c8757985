// The pieces of an external transfer: the shared record byte for byte, the
// segment's name, the argument blocks, the segment itself, and how the
// programs are found and started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/system/child_program.h"
#include "platform/system/process.h"
#include "platform/system/shm.h"
#include "transfer/buffered_bytes.h"
#include "transfer/transfer.h"
#include "transfer/transfer_request.h"

namespace torvane {
namespace {

// The bytes read ahead of the line reach the transfer program on their
// own descriptor, whose number its environment gives; the port keeps its.
TEST(TransferBufferedBytes, TheProgramReadsThemFromTheDescriptorItIsTold) {
  int port[2];
  ASSERT_EQ(pipe2(port, O_CLOEXEC), 0);
  int bytes = torvane::buffered_bytes_pipe(std::string("C\0x", 3));
  ASSERT_GE(bytes, 0);
  platform::ExtraDescriptor extra{bytes, torvane::kTransferBufferedFd, torvane::kTransferBufferedEnv};
  platform::ChildProgram child;
  std::string script = std::string("echo \"$") + torvane::kTransferBufferedEnv +
                       "\"; od -An -c <&4 | tr -s ' '; test -e /dev/fd/3 && echo port";
  ASSERT_EQ(platform::start_child_program("/bin/sh", {"sh", "-c", script}, port[0], torvane::kTransferPortFd, extra, "",
                                          &child),
            0);
  close(bytes);
  std::string out;
  while (platform::read_child_output(&child, 5000, &out)) {
  }
  platform::ProgramResult ran;
  EXPECT_TRUE(platform::child_ended(&child, true, &ran));
  platform::close_child_program(&child);
  close(port[0]);
  close(port[1]);
  EXPECT_EQ(out, "4\n C \\0 x\nport\n");
}

// The same descriptor carries back what the transfer program read from
// the line and no transfer took: once it has let go of its end, the
// program has all of it.
TEST(TransferBufferedBytes, WhatTheProgramGivesBackArrivesWhole) {
  int port[2];
  ASSERT_EQ(pipe2(port, O_CLOEXEC), 0);
  int ours = -1;
  int bytes = torvane::line_bytes_channel(std::string("C\0x", 3), &ours);
  ASSERT_GE(bytes, 0);
  ASSERT_GE(ours, 0);
  platform::ExtraDescriptor extra{bytes, torvane::kTransferBufferedFd, torvane::kTransferBufferedEnv};
  platform::ChildProgram child;
  std::string script = "od -An -c <&4 | tr -s ' '; printf 'Board> \\r\\n' >&4";
  ASSERT_EQ(platform::start_child_program("/bin/sh", {"sh", "-c", script}, port[0], torvane::kTransferPortFd, extra, "",
                                          &child),
            0);
  close(bytes);
  std::string out;
  std::string back;
  while (platform::read_child_output(&child, 5000, &out)) torvane::take_returned_bytes(ours, &back);
  platform::ProgramResult ran;
  EXPECT_TRUE(platform::child_ended(&child, true, &ran));
  platform::close_child_program(&child);
  EXPECT_FALSE(torvane::take_returned_bytes(ours, &back));  // its end is closed: that was all
  close(ours);
  close(port[0]);
  close(port[1]);
  EXPECT_EQ(out, " C \\0 x\n");
  EXPECT_EQ(back, "Board> \r\n");
}

TEST(TransferRequest, FieldsLieAtTheirOffsetsLittleEndian) {
  TransferRequest r;
  std::memset(&r, 0, sizeof r);
  r.port_handle = 0x1234;
  std::strcpy(r.file_names[0], "dummynam.");
  std::strcpy(r.file_names[9], "LAST");
  r.protocol = 'Z';
  r.results[0] = 0x01020304;
  r.results[5] = 0xA1B2C3D4;
  r.status = 1;
  unsigned char b[sizeof r];
  std::memcpy(b, &r, sizeof r);
  ASSERT_EQ(sizeof b, 639u);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 2)), "dummynam.");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 2 + 9 * 61)), "LAST");
  EXPECT_EQ(b[612], 'Z');
  EXPECT_EQ(b[613], 0x04);
  EXPECT_EQ(b[614], 0x03);
  EXPECT_EQ(b[615], 0x02);
  EXPECT_EQ(b[616], 0x01);
  EXPECT_EQ(b[613 + 20], 0xD4);
  EXPECT_EQ(b[613 + 23], 0xA1);
  EXPECT_EQ(b[637], 0x01);
  EXPECT_EQ(b[638], 0x00);
}

TEST(TransferSegmentName, MinutesBroughtToTenOrLessThenSeconds) {
  struct Case {
    int minutes, seconds;
    const char* name;
  } cases[] = {
      {37, 5, "\\sharemem\\torvane.75"},  {0, 0, "\\sharemem\\torvane.00"},  {10, 59, "\\sharemem\\torvane.1059"},
      {20, 7, "\\sharemem\\torvane.107"}, {59, 30, "\\sharemem\\torvane.930"}, {11, 1, "\\sharemem\\torvane.11"},
      {9, 9, "\\sharemem\\torvane.99"},   {41, 12, "\\sharemem\\torvane.112"},
  };
  for (const Case& c : cases) {
    platform::TimeOfDay t{2026, 12, 22, 12, c.minutes, c.seconds, 0};
    EXPECT_EQ(transfer_segment_name(t), c.name) << c.minutes << ":" << c.seconds;
  }
  EXPECT_EQ(platform::shm_posix_name("\\sharemem\\torvane.75"), "/torvane.75");
}

TEST(TransferOptions, EachLetterHasItsOptionText) {
  struct Case {
    bool upload;
    char letter;
    const char* options;
  } cases[] = {
      {true, 'Z', "-b -@SEG dummynam."},
      {true, 'Y', "-b -k -@SEG dummynam."},
      {true, 'G', "-b -k -@SEG dummynam."},
      {true, '1', "-b -k -X -@SEG dummynam."},
      {true, 'X', "-b -X -@SEG dummynam."},
      {true, 'C', "-b -X -@SEG dummynam."},
      {true, 'z', "-b -@SEG dummynam."},
      {true, 'R', ""},
      {true, 'Q', ""},
      {false, 'R', "-b -u -@SEG"},
      {false, 'Z', "-b -u -@SEG"},
      {false, 'Y', "-b -u -k -@SEG"},
      {false, 'G', "-b -u -k -@SEG"},
      {false, '1', "-b -u -k -@SEG"},
      {false, 'X', "-b -u -c -@SEG"},
      {false, 'C', "-b -u -c -@SEG"},
      {false, 'r', "-b -u -@SEG"},
      {false, 'Q', ""},
      {false, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transfer_options(c.upload, c.letter, "SEG"), c.options) << c.upload << " " << c.letter;
}

TEST(TransferArgumentBlock, PathZeroOptionsZeroZero) {
  std::string block = transfer_argument_block("dlfile.exe", "-b -u -@\\sharemem\\torvane.75");
  EXPECT_EQ(block, std::string("dlfile.exe\0-b -u -@\\sharemem\\torvane.75\0\0", 41));
  std::vector<std::string> argv = transfer_argument_vector(block);
  std::vector<std::string> expected = {"dlfile.exe", "-b", "-u", "-@\\sharemem\\torvane.75"};
  EXPECT_EQ(argv, expected);
  std::vector<std::string> upload =
      transfer_argument_vector(transfer_argument_block("ulfile.exe", "-b -k -X -@\\sharemem\\torvane.00 dummynam."));
  std::vector<std::string> up_expected = {"ulfile.exe", "-b", "-k", "-X", "-@\\sharemem\\torvane.00", "dummynam."};
  EXPECT_EQ(upload, up_expected);
}

TEST(SharedSegment, CreatedZeroedSharedAndGoneAfterRelease) {
  std::string name = "\\sharemem\\torvane-test." + std::to_string(getpid());
  platform::SharedSegment mine;
  ASSERT_EQ(platform::shm_create(name, 639, &mine), 0);
  EXPECT_EQ(static_cast<unsigned char*>(mine.data)[100], 0);
  platform::SharedSegment theirs;
  ASSERT_EQ(platform::shm_attach(name, 639, &theirs), 0);
  static_cast<unsigned char*>(theirs.data)[637] = 1;
  EXPECT_EQ(static_cast<unsigned char*>(mine.data)[637], 1);
  platform::shm_release(&theirs, false);
  platform::shm_release(&mine, true);
  platform::SharedSegment again;
  EXPECT_EQ(platform::shm_attach(name, 639, &again), ENOENT);
}

// Two copies of the program that start a transfer in the same second of
// the same minute digit get the same name: the second copy must neither
// take nor remove the first one's segment, which its transfer program reads.
TEST(SharedSegment, AnotherCopysSegmentOfTheSameNameIsLeftAloneAndANameOfOurOwnTaken) {
  std::string theirs_name = "\\sharemem\\torvane-test2." + std::to_string(getpid());
  platform::SharedSegment theirs;
  ASSERT_EQ(platform::shm_create(theirs_name, 639, &theirs), 0);
  std::memset(theirs.data, 0x55, 639);

  EXPECT_EQ(platform::shm_create(theirs_name, 639, &theirs), EEXIST);
  std::string name = theirs_name;
  platform::SharedSegment mine;
  ASSERT_EQ(create_transfer_segment(&name, &mine), 0);
  EXPECT_NE(name, theirs_name);
  EXPECT_EQ(static_cast<unsigned char*>(mine.data)[100], 0);
  EXPECT_EQ(static_cast<unsigned char*>(theirs.data)[100], 0x55);

  platform::SharedSegment attached;
  ASSERT_EQ(platform::shm_attach(theirs_name, 639, &attached), 0);
  EXPECT_EQ(static_cast<unsigned char*>(attached.data)[0], 0x55);
  platform::shm_release(&attached, false);
  platform::shm_release(&mine, true);
  platform::shm_release(&theirs, true);
}

// The sweep at start-up: a segment nobody holds goes; one another process
// holds open, or mapped, stays, and so does one of another prefix.
TEST(SharedSegment, TheSweepRemovesOnlySegmentsNoProcessHolds) {
  const std::string prefix = "torvane-sweep-test." + std::to_string(getpid()) + ".";
  auto name = [&](const char* tag) { return "\\sharemem\\" + prefix + tag; };
  auto exists = [&](const char* tag) { return access(("/dev/shm/" + prefix + tag).c_str(), F_OK) == 0; };
  platform::SharedSegment left;
  ASSERT_EQ(platform::shm_create(name("left"), 639, &left), 0);
  platform::shm_release(&left, false);
  platform::SharedSegment ours;
  ASSERT_EQ(platform::shm_create(name("ours"), 639, &ours), 0);
  for (const char* tag : {"open", "mapped"}) {
    platform::SharedSegment made;
    ASSERT_EQ(platform::shm_create(name(tag), 639, &made), 0);
    platform::shm_release(&made, false);
  }
  // Another process holds "open" by its descriptor alone and "mapped" by
  // its mapping alone, until this one lets it go.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = shm_open(("/" + prefix + "open").c_str(), O_RDWR, 0);
    platform::SharedSegment mapped;
    int rc = platform::shm_attach(name("mapped"), 639, &mapped);
    char c = fd >= 0 && rc == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  EXPECT_EQ(platform::shm_sweep_unheld(prefix), 1);
  EXPECT_FALSE(exists("left"));
  EXPECT_TRUE(exists("ours"));
  EXPECT_TRUE(exists("open"));
  EXPECT_TRUE(exists("mapped"));
  EXPECT_EQ(platform::shm_sweep_unheld(prefix + "open"), 0);

  // Once its holder has ended, a segment is a left-over too.
  ASSERT_EQ(write(done[1], "x", 1), 1);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(platform::shm_sweep_unheld(prefix), 2);
  EXPECT_FALSE(exists("open"));
  EXPECT_FALSE(exists("mapped"));
  EXPECT_TRUE(exists("ours"));
  platform::shm_release(&ours, true);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-lookup.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/here").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir((dir_ + "/here").c_str()), 0);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ + "/nothing:" + dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // Later tests in the same process must not start in a deleted directory.
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void make(const std::string& rel, mode_t mode = 0755) {
    std::ofstream(dir_ + "/" + rel) << "#!/bin/sh\nexit 0\n";
    chmod((dir_ + "/" + rel).c_str(), mode);
  }
  std::string dir_, old_path_, old_cwd_;
};

TEST_F(ProgramLookup, AsGivenThenWithoutExeOnThePath) {
  EXPECT_EQ(platform::find_program("ulfile.exe"), "");
  make("bin/ulfile");
  EXPECT_EQ(platform::find_program("ulfile.exe"), dir_ + "/bin/ulfile");
  make("bin/ulfile.exe");
  EXPECT_EQ(platform::find_program("ulfile.exe"), dir_ + "/bin/ulfile.exe");
}

// Files from remote systems land in the current directory (no download
// directory set) or in the download directory: a program there is never
// the one that runs, not even through an empty, "." or relative PATH entry,
// and a full path names only the program, not where to take it from.
TEST_F(ProgramLookup, NeverFromTheCurrentOrALandingDirectory) {
  make("here/ulfile");
  make("here/dlfile.exe");
  ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0755), 0);
  make("dl/dlfile");
  setenv("PATH", (":.:here:" + dir_ + "/here").c_str(), 1);
  EXPECT_EQ(platform::find_program("ulfile.exe"), "");
  EXPECT_EQ(platform::find_program(dir_ + "/here/dlfile.exe"), "");
  setenv("PATH", (":.:here:" + dir_ + "/here:" + dir_ + "/dl").c_str(), 1);
  EXPECT_EQ(platform::find_program("dlfile.exe", {dir_ + "/dl"}), "");
  EXPECT_EQ(platform::find_program("dlfile.exe", {dir_ + "/bin/../dl/"}), "");
  // Without the directory named as a landing place, PATH may hold it.
  EXPECT_EQ(platform::find_program("dlfile.exe"), dir_ + "/dl/dlfile");
  setenv("PATH", (":.:" + dir_ + "/here:" + dir_ + "/dl:" + dir_ + "/bin").c_str(), 1);
  make("bin/dlfile");
  EXPECT_EQ(platform::find_program(dir_ + "/elsewhere/dlfile.exe", {dir_ + "/dl"}), dir_ + "/bin/dlfile");
}

// Beside the running executable comes first: the installed program is
// preferred to one on PATH.
TEST_F(ProgramLookup, BesideTheRunningProgramFirst) {
  std::string own = platform::executable_directory();
  ASSERT_FALSE(own.empty());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(own + "/" + std::string(self).substr(own.size() + 1), std::string(self));
  std::string name = std::string(self).substr(own.size() + 1);
  make("bin/" + name);
  EXPECT_EQ(platform::find_program(name + ".exe"), std::string(self));
}

TEST_F(ProgramLookup, AFileThatCannotRunIsNotAProgram) {
  make("bin/ulfile.exe", 0644);
  make("bin/ulfile", 0644);
  EXPECT_EQ(platform::find_program("ulfile.exe"), "");
}

TEST_F(ProgramLookup, TheChildKeepsOnlyThePortAndRunsWhereAsked) {
  int port = open("/dev/null", O_RDWR | O_CLOEXEC);
  int other = open("/dev/null", O_RDONLY);  // inheritable: must still not reach the child
  ASSERT_GE(port, 0);
  ASSERT_GE(other, 0);
  ASSERT_GT(other, 3);
  std::string script = "[ \"$(pwd)\" = '" + dir_ + "/bin' ] || exit 5; [ -e /proc/$$/fd/3 ] || exit 3; " +
                       "[ -e /proc/$$/fd/" + std::to_string(other) + " ] && exit 4; exit 7";
  platform::ProgramResult r;
  ASSERT_EQ(platform::run_program("/bin/sh", {"sh", "-c", script}, port, 3, dir_ + "/bin", &r), 0);
  EXPECT_EQ(r.termination, 0);
  EXPECT_EQ(r.result, 7);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(std::string(here), dir_ + "/here");
  EXPECT_EQ(platform::run_program(dir_ + "/missing", {"missing"}, port, 3, "", &r), -1);
  close(port);
  close(other);
}

}  // namespace
}  // namespace torvane
