// torvane-mail and the program at work on the same spool files at once,
// against the real uucico: nothing is lost and nothing goes twice.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/mail/exim_instance.h"
#include "tests/mail/mail_fixture.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"

namespace torvane_mail_test {
namespace {

using torvane_test::ConversationResult;
using torvane_test::ConversationSetup;
using torvane_test::UucicoPeer;

// A shell loop beside the conversation, ended by the file stop in dir.
class Looper {
 public:
  Looper(const TempDir& dir, const std::string& script) : stop_(dir / "stop") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Asks it to stop and waits for it: its exit status.
  int finish() {
    write_file(stop_, "");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Looper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string stop_;
  pid_t pid_ = -1;
};

// Polls until the condition holds (10 s at most).
bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A message "Subject: n" with "message n" in it; a filler of that many
// bytes after it makes the call take long enough to queue more meanwhile.
std::string queue_command(const std::string& spool, const std::string& n, size_t filler = 0) {
  std::string fill = filler == 0 ? "" : "; head -c " + std::to_string(filler) + " /dev/zero | tr '\\0' x";
  return "{ printf \"Subject: " + n + "\\n\\nmessage " + n + "\\n\"" + fill + "; } | " + mail_binary() +
         " queue --spool " + spool + " --host caller --from alice u" + n + "@remote";
}

class SpoolRace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!UucicoPeer::available(&why)) GTEST_SKIP() << why;
  }
};

// Messages are queued in a tight loop from the moment the remote starts
// receiving (with a megabyte still to send) until the call is over: each one reaches the remote's rmail in
// this call or waits in email.out for the next, never both, never twice.
TEST_F(SpoolRace, QueueWhileTheCallSendsEmailOut) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "g"});
  ASSERT_TRUE(peer.prepare());
  // rmail appends, so that a message sent twice shows twice, and notes
  // each message it has finished.
  std::string mail = peer.root() + "/mail/";
  ASSERT_TRUE(write_file(peer.root() + "/bin/rmail",
                         "#!/bin/sh\n/bin/cat >> '" + mail + "'\"$1\" && echo \"$1\" >> '" + mail + "done'\n", 0755));
  constexpr int kBefore = 10, kAll = 60;
  for (int i = 1; i <= kBefore; ++i) {
    RunResult r = run({"/bin/sh", "-c", queue_command(setup.workdir, std::to_string(i), 100000)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  TempDir loop;
  Looper looper(loop, "until grep -q 'Receiving D.callerN' " + peer.root() + "/log/Log 2>/dev/null; do\n"
                      "  [ -e " + (loop / "stop") + " ] && exit 2; sleep 0.01; done\n"
                      "i=" + std::to_string(kBefore) + "\n"
                      "while [ $i -lt " + std::to_string(kAll) + " ]; do i=$((i+1))\n"
                      "  " + queue_command(setup.workdir, "$i") + " || exit 1\n"
                      "done\n");
  ConversationResult r = torvane_test::run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(looper.finish(), 0);
  EXPECT_EQ(peer.wait_exit(15000), 0);
  ASSERT_TRUE(peer.run_uuxqt());
  // uuxqt may return before its last commands have ended.
  size_t executed = count(peer.log(), "Executing X.");
  EXPECT_TRUE(wait_until([&] { return count(read_file(mail + "done"), "\n") == executed; }));

  std::string left = read_file(setup.workdir + "/email.out");
  int sent_late = 0;
  for (int i = 1; i <= kAll; ++i) {
    std::string n = std::to_string(i);
    size_t sent = count(peer.mailbox("u" + n + "@remote"), "message " + n + "\n");
    size_t waiting = count(left, "C rmail u" + n + "@remote\n");
    EXPECT_EQ(sent + waiting, 1u) << "message " << n << ": sent " << sent << " times, waiting " << waiting;
    if (i > kBefore && sent == 1) ++sent_late;
  }
  // What was queued during the call was sent in it, at least in part.
  EXPECT_GT(sent_late, 0);
}

// A mail system queues hundreds of messages, several at once, while the
// call sends email.out: exim's pipe transport runs queue in parallel
// deliveries. Every message goes once, in this call or the next.
TEST_F(SpoolRace, EximQueuesHundredsAtOnceWhileTheCallSends) {
  std::string why;
  if (!EximInstance::available(&why)) GTEST_SKIP() << why;
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "g"});
  ASSERT_TRUE(peer.prepare());
  std::string mail = peer.root() + "/mail/";
  ASSERT_TRUE(write_file(peer.root() + "/bin/rmail",
                         "#!/bin/sh\n/bin/cat >> '" + mail + "'\"$1\" && echo \"$1\" >> '" + mail + "done'\n", 0755));
  TempDir exim_dir;
  EximInstance exim;
  ASSERT_TRUE(exim.create(exim_dir.path(), setup.workdir, "carol"));
  // Through exim too: the spool and its files are the mail user's.
  constexpr int kBefore = 10, kAll = 510;
  for (int i = 1; i <= kBefore; ++i) {
    const std::string n = std::to_string(i);
    RunResult r = exim.send("alice@caller", "u" + n + "@remote",
                            "Subject: " + n + "\n\nmessage " + n + "\n" + std::string(100000, 'x'));
    ASSERT_EQ(r.status, 0) << r.err << exim.log();
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  TempDir loop;
  Looper looper(loop, "until grep -q 'Receiving D.callerN' " + peer.root() + "/log/Log 2>/dev/null; do\n"
                      "  [ -e " + (loop / "stop") + " ] && exit 2; sleep 0.01; done\n"
                      "seq " + std::to_string(kBefore + 1) + " " + std::to_string(kAll) +
                      " | xargs -P 8 -I{} sh -c 'printf \"Subject: {}\\n\\nmessage {}\\n\" | " +
                      exim.sendmail_command() + " -oi -f alice@caller u{}@remote'\n");
  ConversationResult r = torvane_test::run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(looper.finish(), 0) << exim.log();
  EXPECT_EQ(peer.wait_exit(15000), 0);
  ASSERT_TRUE(peer.run_uuxqt());
  size_t executed = count(peer.log(), "Executing X.");
  EXPECT_TRUE(wait_until([&] { return count(read_file(mail + "done"), "\n") == executed; }));

  std::string left = read_file(setup.workdir + "/email.out");
  int sent_late = 0;
  for (int i = 1; i <= kAll; ++i) {
    std::string n = std::to_string(i);
    size_t sent = count(peer.mailbox("u" + n + "@remote"), "message " + n + "\n");
    size_t waiting = count(left, "C rmail u" + n + "@remote\n");
    EXPECT_EQ(sent + waiting, 1u) << "message " << n << ": sent " << sent << " times, waiting " << waiting;
    if (i > kBefore && sent == 1) ++sent_late;
  }
  EXPECT_GT(sent_late, 0);
  EXPECT_EQ(exim.log().find(" ** "), std::string::npos) << "exim bounced some\n" << exim.log();
}

// The remote refuses every message for good while deliver runs again and
// again: the call moves them to email.failed one by one as deliver reads
// it, and each sender gets one report, neither none nor two.
TEST_F(SpoolRace, DeliverWhileTheCallPutsRefusedMailAside) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "g", .sys_lines = {"receive-request no"}});
  ASSERT_TRUE(peer.prepare());
  constexpr int kMessages = 40;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string n = std::to_string(i);
    RunResult r = run({mail_binary(), "queue", "--spool", setup.workdir, "--host", "caller", "--from",
                       "s" + n + "@caller", "u" + n + "@remote"},
                      "Subject: " + n + "\n\nmessage " + n + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  TempDir out;
  std::string deliver = mail_binary() + " deliver --spool " + setup.workdir + " --mbox " + (out / "mbox");
  Looper looper(out, "while [ ! -e " + (out / "stop") + " ]; do\n  " + deliver +
                         " >/dev/null 2>&1\n  echo run >> " + (out / "runs") + "\ndone\n");
  ConversationResult r = torvane_test::run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(looper.finish(), 0);
  EXPECT_EQ(peer.wait_exit(15000), 0);
  RunResult last = run({"/bin/sh", "-c", deliver});
  EXPECT_EQ(last.status, 65) << last.err;

  EXPECT_FALSE(exists(setup.workdir + "/email.out"));
  const std::string failed = read_file(setup.workdir + "/email.failed");
  const std::string mbox = read_file(out / "mbox");
  for (int i = 1; i <= kMessages; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(count(failed, "C rmail u" + n + "@remote\n"), 1u) << "message " << n;
    EXPECT_EQ(count(mbox, "\nTo: s" + n + "@caller\n"), 1u) << "report to s" << n;
  }
  EXPECT_EQ(count(mbox, "\nFrom MAILER-DAEMON "), size_t{kMessages} - 1) << "reports in the mbox";
  EXPECT_GT(count(read_file(out / "runs"), "run"), 1u);
}

// deliver runs again and again while the call appends to email.in: every
// message the remote sent is delivered once, and email.in ends empty.
TEST_F(SpoolRace, DeliverWhileTheCallAppendsToEmailIn) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "g"});
  ASSERT_TRUE(peer.prepare());
  constexpr int kMessages = 12;
  for (int i = 1; i <= kMessages; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(peer.queue_mail("carol@caller", "Subject: " + n + "\n\nmessage " + n + "\n" + binary_bytes(20000, i)));
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  TempDir out;
  std::string deliver = mail_binary() + " deliver --spool " + setup.workdir + " --mbox " + (out / "mbox");
  Looper looper(out, "while [ ! -e " + (out / "stop") + " ]; do\n  " + deliver +
                         " >/dev/null 2>&1\n  echo run >> " + (out / "runs") + "\ndone\n");
  ConversationResult r = torvane_test::run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(looper.finish(), 0);
  EXPECT_EQ(peer.wait_exit(15000), 0);
  RunResult last = run({"/bin/sh", "-c", deliver});
  EXPECT_EQ(last.status, 0) << last.err;

  std::string mbox = read_file(out / "mbox");
  for (int i = 1; i <= kMessages; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(count(mbox, "\nSubject: " + n + "\n\nmessage " + n + "\n"), 1u) << "message " << n;
  }
  EXPECT_EQ(count(mbox, "\nReturn-Path: <remote!root>\n"), size_t{kMessages});
  EXPECT_EQ(read_file(setup.workdir + "/email.in"), "");
  EXPECT_GT(count(read_file(out / "runs"), "run"), 1u);
  DIR* d = ::opendir(setup.workdir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) EXPECT_NE(e->d_name[0], '$') << e->d_name << " was left";
  ::closedir(d);
}

}  // namespace
}  // namespace torvane_mail_test
