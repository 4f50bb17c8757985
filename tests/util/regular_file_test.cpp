/*
 * Checks which paths can be opened as a regular file and which error the others give, both by
 * opening them and by only looking. Every test gets a new directory holding a ten-byte file, a
 * directory and a FIFO, and the whole directory is removed afterwards; some tests add links or a
 * new file of their own. Both tables pair a path with the expected error, where 0 stands for
 * success.
 */
#include "platform/system/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace torvane;

namespace {

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvane-regular-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    put("file", "0123456789");
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void put(const char* name, const std::string& text) {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::string dir_;
};

// A FIFO without a writer would block the open, a device or a FIFO would
// feed a reader without end: each is refused at once.
TEST_F(RegularFile, OnlyARegularFileIsKept) {
  struct Case {
    std::string name;
    int flags;
    // 0 sets no limit. The ten bytes of the file pass at 10 and are too many at 9.
    int64_t max_size;
    int error;  // 0: opened
  } cases[] = {
      {path("file"), O_RDONLY, 0, 0},
      {path("file"), O_RDWR, 10, 0},
      {path("file"), O_RDONLY, 9, EFBIG},
      {path("dir"), O_RDONLY, 0, EISDIR},
      {path("fifo"), O_RDONLY, 0, kNotRegularFile},
      {path("fifo"), O_RDWR | O_CREAT, 0, kNotRegularFile},
      {path("missing"), O_RDONLY, 0, ENOENT},
      {"/dev/zero", O_RDONLY, 0, kNotRegularFile},
      {"/dev/null", O_RDWR, 0, kNotRegularFile},
  };
  for (const Case& c : cases) {
    int error = -1;
    int fd = open_regular_file(c.name.c_str(), c.flags, 0644, c.max_size, &error);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.name << ": " << regular_file_error_text(error);
      // Reads of the file that was opened wait as usual.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
      // The descriptor must not stay open in a program that this process starts with exec.
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(error, c.error) << c.name << ": " << regular_file_error_text(error);
    }
  }
  EXPECT_STREQ(regular_file_error_text(kNotRegularFile), "not a regular file");
}

// The look that opens nothing: a symbolic link is what it points at.
TEST_F(RegularFile, TheCheckTellsTheKindWithoutOpening) {
  ASSERT_EQ(::symlink("/dev/null", path("to-null").c_str()), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("to-file").c_str()), 0);
  // A link can be made to a name that does not exist; the lack shows only when the link is
  // followed, so the expected error is the same ENOENT as for the missing name itself.
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {path("file"), 0},
      {path("to-file"), 0},
      {path("dir"), EISDIR},
      {path("fifo"), kNotRegularFile},
      {path("to-null"), kNotRegularFile},
      {"/dev/zero", kNotRegularFile},
      {path("missing"), ENOENT},
      {path("dangling"), ENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(regular_file_check(c.name.c_str()), c.error) << c.name;
}

TEST_F(RegularFile, ANewFileIsCreated) {
  int error = 0;
  int fd = open_regular_file(path("new").c_str(), O_RDWR | O_CREAT, 0600, 0, &error);
  ASSERT_GE(fd, 0) << regular_file_error_text(error);
  // fstat asks about the descriptor, so the kind checked is that of the file really opened, not of
  // whatever the name leads to by now.
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ::close(fd);
}

}  // namespace
