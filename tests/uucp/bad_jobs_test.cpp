// Jobs of email.out that the real uucico will never carry out, each in front
// of a good message: a command it cannot parse (it logs "garbled" and never
// answers), a command of another kind than S (R is answered RN2, X is
// answered XY, and then nothing comes: no file, no verdict), a file it
// refuses for good (SN2, a destination it may not write), and a file it
// takes but cannot move into place (CN5: a file stands where its directory
// should be), which would fail the same way every call. None of them may
// stop the call or the calls after it: the message behind goes in the same
// call, and the bad one leaves the queue for email.failed, whole, behind a
// note that says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"

namespace torvane_test {
namespace {

struct BadJob {
  const char* name;
  const char* command;
  const char* note;  // the start of the reason email.failed gives
  const char* blocker = nullptr;  // a plain file made in the remote's public directory
};

void PrintTo(const BadJob& c, std::ostream* os) { *os << c.name; }

constexpr BadJob kBadJobs[] = {
    {"garbled", "S D.callerB0009", "not an S command"},
    {"unknown_command", "Q D.callerB0009 D.callerB0009 alice -", "not an S command"},
    {"request", "R /etc/passwd D.callerB0009 alice -", "not an S command"},
    {"execute", "X D.callerB0009 X.callerB0009 alice -", "not an S command"},
    {"not_permitted", "S D.callerB0009 /etc/torvane-test alice - D.callerB0009 0666", "SN2 from remote: "},
    {"not_stored", "S D.callerB0009 ~/blocker/mail alice - D.callerB0009 0666", "CN5 from remote: ", "blocker"},
};

class BadJobs : public ::testing::TestWithParam<BadJob> {};

TEST_P(BadJobs, NeitherStopTheCallNorStayInTheQueue) {
  const BadJob& c = GetParam();
  std::string why;
  if (!UucicoPeer::available(&why)) GTEST_SKIP() << why;
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  const std::string bad = "\x03" "C  bad\n" + std::string(c.command) + "\n\x03" "D  bad\nnever sent\n";
  const std::string spool = bad + email_out_message("good", 2, "good mail\n", "bob@remote");
  const std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, spool.data(), spool.size()), static_cast<ssize_t>(spool.size()));
  ::close(fd);

  UucicoPeer peer({.protocols = "g"});
  ASSERT_TRUE(peer.prepare());
  if (c.blocker) {
    // The remote's own file: uucico may write there, so the S command
    // passes, and only the move after the transfer fails.
    fd = ::open((peer.root() + "/pub/" + c.blocker).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const struct passwd* uucp = ::getpwnam("uucp");
    ASSERT_NE(uucp, nullptr);
    ASSERT_EQ(::fchown(fd, uucp->pw_uid, uucp->pw_gid), 0);
    ASSERT_EQ(::fchmod(fd, 0777), 0);
    ::close(fd);
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status << "\n" << r.screen;
  EXPECT_NE(r.screen.find("Received \"HY\""), std::string::npos) << "the call did not end by agreement\n" << r.screen;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  // By agreement, as the remote saw it too.
  EXPECT_NE(peer.log().find("Call complete"), std::string::npos) << "the call did not end by agreement\n"
                                                                 << peer.log() << "\n" << r.screen;
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_EQ(peer.mailbox("bob@remote"), "good mail\n");
  EXPECT_FALSE(file_present(email_out)) << read_whole_file(email_out);
  const std::string failed = read_whole_file(setup.workdir + "/email.failed");
  const std::string note = "\x03N  bad\n" + std::string(c.note);
  EXPECT_EQ(failed.substr(0, note.size()), note) << failed;
  const size_t records = failed.find('\n', note.size());
  ASSERT_NE(records, std::string::npos);
  EXPECT_EQ(failed.substr(records + 1), bad);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadJobs, ::testing::ValuesIn(kBadJobs),
                         [](const ::testing::TestParamInfo<BadJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane_test
