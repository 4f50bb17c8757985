#include "dialing/phone_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"

namespace torvane {
namespace {

class PhoneDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::set_clock(&fast_clock_);
    char templ[] = "/tmp/torvane-pho-XXXXXX";
    dir_ = mkdtemp(templ);
    // Back there at the end, so that the next test in this process does
    // not start in a directory that is gone.
    ASSERT_NE(getcwd(started_in_, sizeof started_in_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    close_phone_directory();
    platform::set_clock(nullptr);
    EXPECT_EQ(chdir(started_in_), 0);
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string contents() {
    std::ifstream in(kPhoneFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::FastClock fast_clock_{1000};
  std::string dir_;
  char started_in_[4096] = {};
};

TEST_F(PhoneDirectoryTest, MissingFileIsCreatedWithDefaults) {
  open_phone_directory();
  ASSERT_GE(shared().phone_file, 0);
  std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 14000u);
  PhoneEntry first;
  std::memcpy(&first, bytes.data(), 70);
  EXPECT_NE(first.name[0], 0);
  EXPECT_NE(first.phone[0], 0);
  for (int n = 1; n <= 200; ++n) {
    PhoneEntry e;
    std::memcpy(&e, bytes.data() + (n - 1) * 70, 70);
    EXPECT_EQ(e.parity, 'N');
    EXPECT_EQ(e.data_bits, 8);  // the number, not the character '8'
    EXPECT_STREQ(e.stop_bits, "1");
    EXPECT_EQ(e.bit_rate, 2400);
    if (n > 1) {
      EXPECT_EQ(e.name[0], 0);
      EXPECT_EQ(e.phone[0], 0);
    }
  }
  // Little-endian bit rate at offset 68.
  EXPECT_EQ(static_cast<uint8_t>(bytes[68]), 2400 & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[69]), 2400 >> 8);
}

TEST_F(PhoneDirectoryTest, ExistingFileIsUsedUnchangedAndRewrittenInPlace) {
  {
    std::ofstream out(kPhoneFileName, std::ios::binary);
    out << std::string(37 * 70 + 10, 'x');  // a short, odd file
  }
  open_phone_directory();
  EXPECT_EQ(contents().size(), 37u * 70 + 10);
  ASSERT_EQ(read_phone_entry(37), 0);
  EXPECT_EQ(std::strlen(shared().current_entry.name), 35u);  // cut inside its field
  std::strcpy(shared().current_entry.name, "Entry 37");
  shared().current_entry.bit_rate = 1152;
  ASSERT_EQ(rewrite_phone_entry(37), 0);
  std::string bytes = contents();
  EXPECT_EQ(bytes.substr(2520, 9), std::string("Entry 37\0", 9));
  EXPECT_EQ(static_cast<uint8_t>(bytes[2520 + 68]), 1152 & 0xFF);
  EXPECT_EQ(bytes[2519], 'x');
  // Beyond the end of a short file an entry reads as empty.
  ASSERT_EQ(read_phone_entry(150), 0);
  EXPECT_EQ(shared().current_entry.name[0], 0);
  EXPECT_NE(read_phone_entry(0), 0);
  EXPECT_NE(read_phone_entry(201), 0);
}

// An entry beyond the end of a short file is an empty entry with the
// settings of a new directory's, and so is every entry between the old end
// and an entry written there: none of them lists or dials with zero data
// bits, no stop bits and a rate of 0.
TEST_F(PhoneDirectoryTest, EntriesBeyondAShortFilesEndAreEmptyDefaultsAndStayThatWayWhenOneIsWritten) {
  auto expect_empty_default = [](const PhoneEntry& e, int n) {
    EXPECT_EQ(e.name[0], 0) << n;
    EXPECT_EQ(e.phone[0], 0) << n;
    EXPECT_EQ(e.parity, 'N') << n;
    EXPECT_EQ(e.data_bits, 8) << n;
    EXPECT_STREQ(e.stop_bits, "1") << n;
    EXPECT_EQ(e.bit_rate, 2400) << n;
  };
  {
    std::ofstream out(kPhoneFileName, std::ios::binary);
    out << std::string(10 * 70, 'y');  // ten entries of garbage
  }
  open_phone_directory();
  ASSERT_EQ(read_phone_entry(150), 0);
  expect_empty_default(shared().current_entry, 150);
  std::strcpy(shared().current_entry.name, "Entry 150");
  std::strcpy(shared().current_entry.phone, "555-0150");
  ASSERT_EQ(rewrite_phone_entry(150), 0);
  const std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 150u * 70);
  EXPECT_EQ(bytes.substr(0, 700), std::string(700, 'y'));
  for (int n = 11; n < 150; ++n) {
    PhoneEntry e;
    std::memcpy(&e, bytes.data() + (n - 1) * 70, 70);
    expect_empty_default(e, n);
  }
  ASSERT_EQ(read_phone_entry(150), 0);
  EXPECT_STREQ(shared().current_entry.name, "Entry 150");
  EXPECT_STREQ(shared().current_entry.phone, "555-0150");
  ASSERT_EQ(read_phone_entry(151), 0);
  expect_empty_default(shared().current_entry, 151);
}

// A directory the user may read but not write (a shared one, a read-only
// mount): its entries are listed and dialled as they are, and writing one
// back fails, leaving the file unchanged, instead of every entry reading
// as zero bytes. Run as a user the file's modes apply to.
TEST_F(PhoneDirectoryTest, AReadOnlyFileIsReadAndOnlyTheRewriteFails) {
  open_phone_directory();  // a new directory: entry 1 is the default one
  close_phone_directory();
  const std::string before = contents();
  ASSERT_EQ(chmod(kPhoneFileName, 0444), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(result[0]);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    capture_stdout();
    open_phone_directory();
    std::string out = captured_stdout();
    int rc = read_phone_entry(1);
    out += "\nfile " + std::to_string(shared().phone_file >= 0) + " read " + std::to_string(rc) + " name " +
           shared().current_entry.name;
    std::strcpy(shared().current_entry.name, "Changed");
    out += " rewrite " + std::to_string(rewrite_phone_entry(1) != 0);
    ssize_t w = ::write(result[1], out.data(), out.size());
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(result[1]);
  std::string out;
  char buf[512];
  for (ssize_t r; (r = ::read(result[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
  EXPECT_NE(out.find("file 1 read 0 name Torvane demo board (virtual modem) rewrite 1"), std::string::npos) << out;
  EXPECT_NE(out.find(" \"torvane.pho\" is read-only"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_EQ(contents(), before);
}

// A FIFO under the name used to hold the open (and with it the keyboard
// thread) until a writer came; a device or a directory is no directory of
// entries either. Each is reported, and the screen goes on without a file.
TEST_F(PhoneDirectoryTest, WhatIsNotARegularFileIsReportedNotOpened) {
  struct Case {
    const char* what;
    int (*make)();
    const char* words;
  } cases[] = {
      {"fifo", [] { return mkfifo(kPhoneFileName, 0644); }, "not a regular file"},
      {"device", [] { return symlink("/dev/zero", kPhoneFileName); }, "not a regular file"},
      {"directory", [] { return mkdir(kPhoneFileName, 0755); }, "a directory, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(), 0);
    capture_stdout();
    open_phone_directory();
    std::string out = captured_stdout();
    EXPECT_LT(shared().phone_file, 0);
    EXPECT_NE(out.find(" opening file \"torvane.pho\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(" \"torvane.pho\" is ") + c.words), std::string::npos) << out;
    close_phone_directory();
    std::string cmd = std::string("rm -rf ") + kPhoneFileName;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

}  // namespace
}  // namespace torvane
