/*
 * Tests two path helpers: one rewrites DOS-style paths with slashes and no drive, the other gives
 * each component the spelling it has on disk. The first is checked from a table alone, the second
 * against a small directory tree that the fixture builds for each test and deletes afterwards. The
 * last test chains the two and changes the working directory of the whole process.
 */
#include "platform/system/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace platform;

namespace {

struct PathCase {
  const char* in;
  const char* out;
};

// A drive prefix is dropped only when a letter stands before the colon: "D:file.txt" becomes the
// relative "file.txt", while "1:abc" and a lone "C" stay as they are.
TEST(NormalisePath, BackslashesAndDriveLetters) {
  const PathCase cases[] = {
      {"C:\\TORVANE\\DL", "/TORVANE/DL"}, {"c:\\x", "/x"},        {"D:file.txt", "file.txt"},
      {"\\dl\\", "/dl/"},                 {"dl/files", "dl/files"}, {"", ""},
      {"1:abc", "1:abc"},                 {"C", "C"},               {"/dev/ttyS0", "/dev/ttyS0"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
}

class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/torvane-paths-XXXXXX";
    root = ::mkdtemp(tmpl);
    ASSERT_EQ(::mkdir((root + "/Download").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/Download/Mail").c_str(), 0755), 0);
    std::ofstream(root + "/Download/Mail/Email.In") << "x";
    std::ofstream(root + "/Download/readme") << "x";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE();
  }
  std::string root;
};

TEST_F(ResolvePath, EachComponentTakesTheCaseOnDisk) {
  const PathCase cases[] = {
      {"/DOWNLOAD/MAIL/EMAIL.IN", "/Download/Mail/Email.In"},
      {"/download/mail/email.in", "/Download/Mail/Email.In"},
      {"/Download/Mail/Email.In", "/Download/Mail/Email.In"},  // as given
      {"/DOWNLOAD/README", "/Download/readme"},
      {"/DOWNLOAD/", "/Download/"},
      // What does not exist keeps its case: a file about to be created.
      {"/DOWNLOAD/NEW.TXT", "/Download/NEW.TXT"},
      {"/DOWNLOAD/NODIR/NEW.TXT", "/Download/NODIR/NEW.TXT"},
      {"/NOTHERE/MAIL", "/NOTHERE/MAIL"},
      {"/DOWNLOAD//MAIL", "/Download//Mail"},
  };
  // The root goes in front of both sides, so its own components must come back unchanged too.
  for (const PathCase& c : cases)
    EXPECT_EQ(resolve_path_case_insensitive(root + c.in), root + c.out) << c.in;
}

TEST_F(ResolvePath, RelativePathsResolveFromTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(resolve_path_case_insensitive("DOWNLOAD/MAIL"), "Download/Mail");
  // Dot components are kept, not collapsed, and the name after ".." is still matched on disk.
  EXPECT_EQ(resolve_path_case_insensitive("./download/../DOWNLOAD/readme"), "./Download/../Download/readme");
  EXPECT_EQ(resolve_path_case_insensitive(normalise_path("C:DOWNLOAD\\README")), "Download/readme");
  // Later tests would otherwise run in a directory that TearDown deletes.
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
