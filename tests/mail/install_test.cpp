// make install and make uninstall into a staging directory, and the
// manual pages as man shows them.
#include <gtest/gtest.h>

#include <set>
#include <unistd.h>
#include <string>

#include "tests/mail/mail_fixture.h"

namespace torvane_mail_test {
namespace {

// Every file under dir, as paths relative to it.
std::set<std::string> files_under(const std::string& dir) {
  RunResult r = run({"/usr/bin/find", dir, "-type", "f", "-printf", "%P\\n"});
  std::set<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t lf = r.out.find('\n', pos);
    out.insert(r.out.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

RunResult make(const std::string& target, const std::string& destdir) {
  // -o build: the programs of this build as they are, never rebuilt here.
  return run({"/usr/bin/make", "-s", "-C", source_dir(), "-o", "build", target, "DESTDIR=" + destdir, "PREFIX=/usr",
              "BUILD=" + build_dir()});
}

TEST(Install, EveryFileUnderThePrefixAndUninstallRemovesThem) {
  if (::access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "make is not installed";
  TempDir stage;
  RunResult in = make("install", stage.path());
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_EQ(files_under(stage.path()),
            (std::set<std::string>{"usr/bin/torvane", "usr/bin/torvane-mail", "usr/bin/ulfile", "usr/bin/dlfile",
                                   "usr/share/man/man1/torvane.1", "usr/share/man/man1/torvane-mail.1"}));
  for (const char* program : {"torvane", "torvane-mail"}) {
    RunResult help = run({stage / (std::string("usr/bin/") + program), "--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_NE(help.out.find("Usage: "), std::string::npos) << program;
  }
  RunResult out = make("uninstall", stage.path());
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(files_under(stage.path()), std::set<std::string>{});
}

// man renders both pages without a warning from groff.
TEST(Install, ManualPagesRenderWithoutWarnings) {
  if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  struct Page {
    const char* file;
    const char* shows;
  } pages[] = {
      {"doc/torvane.1", "HOT KEYS"},
      {"doc/torvane-mail.1", "EXIT STATUS"},
  };
  for (const Page& p : pages) {
    for (const char* width : {"MANWIDTH=80", "MANWIDTH=60"}) {
      RunResult r = run({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", source_dir() + "/" + p.file}, "", "",
                        {width, "MANPAGER=cat", "PAGER=cat"});
      EXPECT_EQ(r.status, 0) << p.file;
      EXPECT_EQ(r.err, "") << p.file << " " << width;
      EXPECT_NE(r.out.find(p.shows), std::string::npos) << p.file;
      EXPECT_NE(r.out.find("NAME"), std::string::npos) << p.file;
    }
  }
}

}  // namespace
}  // namespace torvane_mail_test
