// The sender of a message the remote refused for good is told: deliver
// sends a delivery-failure report from the null sender, once per failure,
// through the mail command it delivers with (or into the mailbox it
// delivers to), and leaves email.failed as it is.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/mail/mail_fixture.h"

namespace torvane_mail_test {
namespace {

class ReturnToSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "sent").c_str(), 0755), 0);
    // A sendmail that keeps its arguments and its input, numbered. With
    // STOP_DELIVER set it then kills the deliver that started it, as a
    // crash after the mail system took the report would.
    ASSERT_TRUE(write_file(dir_ / "sendmail",
                           "#!/bin/sh\n"
                           "n=$(ls " + dir_.path() + "/sent | grep -c args)\n"
                           "printf '%s\\n' \"$@\" > " + dir_.path() + "/sent/$n.args\n"
                           "cat > " + dir_.path() + "/sent/$n.message\n"
                           "if [ -n \"$STOP_DELIVER\" ]; then\n"
                           "  p=$$\n"
                           "  while [ \"$(cat /proc/$p/comm)\" != torvane-mail ]; do\n"
                           "    p=$(sed 's/.*) . //' /proc/$p/stat | cut -d' ' -f1)\n"
                           "  done\n"
                           "  kill -KILL $p\n"
                           "fi\n"
                           "exit ${SENDMAIL_EXIT:-0}\n",
                           0755));
  }

  RunResult mail(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {mail_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, dir_.path(), env);
  }
  RunResult deliver(const std::vector<std::string>& env = {}) {
    return mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "sendmail"}, "", env);
  }
  RunResult list() { return mail({"list", "--spool", spool_}); }

  // A message queued as exim's pipe transport queues it, then refused for
  // good: the program's note and the message's records, moved from
  // email.out to the end of email.failed.
  void refused(const std::vector<std::string>& queue_args, const std::string& message, const std::string& why,
               const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"queue", "--host", "caller", "--spool", spool_};
    args.insert(args.end(), queue_args.begin(), queue_args.end());
    RunResult q = mail(args, message, env);
    ASSERT_EQ(q.status, 0) << q.err;
    const std::string records = read_file(spool_ + "/email.out");
    ASSERT_EQ(::unlink((spool_ + "/email.out").c_str()), 0);
    const std::string tag = records.substr(4, records.find('\n') - 4);
    put_failed("\x03N  " + tag + "\n" + why + "\n" + records);
  }
  void put_failed(const std::string& text) {
    ASSERT_TRUE(write_file(spool_ + "/email.failed", read_file(spool_ + "/email.failed") + text, 0600));
  }

  int reports_sent() {
    int n = 0;
    while (exists(dir_ / ("sent/" + std::to_string(n) + ".args"))) ++n;
    return n;
  }
  std::string report(int n) { return read_file(dir_ / ("sent/" + std::to_string(n) + ".message")); }
  std::string report_args(int n) { return read_file(dir_ / ("sent/" + std::to_string(n) + ".args")); }

  TempDir dir_;
  std::string spool_ = dir_ / "spool";
};

// What a report carries of a large message's header at most.
constexpr size_t kReturnedHeaderLimit = 64 * 1024;

const std::string kWhy = "SN2 from remote: permission denied by the remote 2026-12-25 08:10:00";

::testing::AssertionResult holds(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text.substr(0, 3000);
}

TEST_F(ReturnToSender, TheSenderGetsOneReportInTheStandardForm) {
  const std::string message =
      "From: Alice <alice@caller>\nTo: bob@remote\nSubject: the plan\nMessage-Id: <17@caller>\n\nSee you at\n"
      "From the station.\n";
  refused({"--from", "alice@caller", "bob@remote", "carl@remote"}, message, kWhy);
  const std::string failed = read_file(spool_ + "/email.failed");

  RunResult d = deliver();
  EXPECT_EQ(d.status, 65) << d.err;
  ASSERT_EQ(reports_sent(), 1) << d.out << d.err;
  EXPECT_EQ(report_args(0), "-oi\n-f\n<>\nalice@caller\n");
  const std::string r = report(0);
  for (const std::string& part :
       {std::string("From: Mail Delivery System <MAILER-DAEMON>\n"), std::string("To: alice@caller\n"),
        std::string("Subject: Mail delivery failed: returning message to sender\n"),
        std::string("In-Reply-To: <17@caller>\n"), std::string("Auto-Submitted: auto-replied\n"),
        std::string("MIME-Version: 1.0\n"),
        std::string("Content-Type: multipart/report; report-type=delivery-status;"), std::string("  bob@remote\n"),
        std::string("  carl@remote\n"), "  " + kWhy + "\n", std::string("Content-Type: message/delivery-status\n"),
        std::string("Final-Recipient: rfc822; bob@remote\nAction: failed\nStatus: 5.0.0\n"),
        std::string("Final-Recipient: rfc822; carl@remote\n"), "Diagnostic-Code: X-UUCP; " + kWhy + "\n",
        "Content-Type: message/rfc822\n\n" + message + "\n--"})
    EXPECT_TRUE(holds(r, part));
  EXPECT_EQ(r.find("remote from caller"), std::string::npos) << "the UUCP envelope went back with it\n" << r;
  EXPECT_TRUE(
      holds(d.out, "returned to alice@caller a report that the message to bob@remote carl@remote was not sent"));
  EXPECT_TRUE(holds(d.err, "not sent to bob@remote carl@remote"));
  EXPECT_TRUE(read_file(spool_ + "/email.failed") == failed) << "email.failed changed";
  EXPECT_TRUE(holds(list().out, "returned to alice@caller on "));

  // Every later run still tells of the message, and sends nothing more.
  for (int again = 0; again < 2; ++again) {
    RunResult later = deliver();
    EXPECT_EQ(later.status, 65) << later.err;
    EXPECT_TRUE(holds(later.err, "its sender alice@caller was told on "));
    EXPECT_EQ(later.out.find("returned to"), std::string::npos) << later.out;
  }
  EXPECT_EQ(reports_sent(), 1);

  // A second refusal, of another message and of the first one queued again
  // (a new note): one report each, to their senders.
  refused({"--from", "erin@caller", "dave@remote"}, "Subject: 2\n\nagain\n", kWhy);
  put_failed(failed.substr(0, failed.find('\n') + 1) + "SN2 from remote: permission denied 2026-12-26 09:00:00\n" +
             failed.substr(failed.find('\n', failed.find('\n') + 1) + 1));
  RunResult third = deliver();
  EXPECT_EQ(third.status, 65) << third.err;
  ASSERT_EQ(reports_sent(), 3) << third.out << third.err;
  EXPECT_EQ(report_args(1), "-oi\n-f\n<>\nerin@caller\n");
  EXPECT_EQ(report_args(2), "-oi\n-f\n<>\nalice@caller\n");
  EXPECT_TRUE(holds(report(2), "2026-12-26 09:00:00"));

  // Once email.failed is gone, so is the record of what was returned.
  ASSERT_EQ(::unlink((spool_ + "/email.failed").c_str()), 0);
  RunResult empty = deliver();
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_FALSE(exists(spool_ + "/email.failed.returned"));
}

// Nobody is told of a report that failed (that could make two mail
// systems send each other reports for ever), nor when the sender is not an
// address; list and deliver say so. A message beside them still has its
// report.
TEST_F(ReturnToSender, NoReportWithoutASenderToSendItTo) {
  struct Case {
    std::vector<std::string> queue_args;
    std::vector<std::string> env;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{"bob@remote"}, {"SENDER="}, "it is itself a delivery report (its sender is MAILER-DAEMON)"},
      {{"--from", "<>", "bob@remote"}, {}, "it is itself a delivery report (its sender is <>)"},
      {{"--from", "Mailer-Daemon@relay.example", "bob@remote"}, {}, "it is itself a delivery report"},
      {{"--from", "relay!MAILER-DAEMON", "bob@remote"}, {}, "it is itself a delivery report"},
      {{"--from", "|/bin/touch", "bob@remote"}, {}, "its sender \"|/bin/touch\" is not an address a report can go to"},
      {{"--from", "@relay.example", "bob@remote"},
       {},
       "its sender \"@relay.example\" is not an address a report can go to"},
  };
  for (const Case& c : cases) refused(c.queue_args, "Subject: x\n\nx\n", kWhy, c.env);
  // One written by hand without its UUCP envelope.
  put_failed("\x03N  D.callerN9999\n" + kWhy + "\n\x03" "C  D.callerN9999\nS D.callerN9999 D.callerN9999 x - "
             "D.callerN9999 0666\n\x03" "D  D.callerN9999\nSubject: no envelope\n\nx\n");
  refused({"--from", "alice@caller", "bob@remote"}, "Subject: fine\n\nx\n", kWhy);

  for (int run = 0; run < 2; ++run) {
    RunResult d = deliver();
    EXPECT_EQ(d.status, 65) << d.err;
    for (const Case& c : cases) EXPECT_TRUE(holds(d.err, std::string("its sender is not told: ") + c.why));
    EXPECT_TRUE(holds(d.err, "it has no UUCP envelope line, so its sender is unknown"));
  }
  ASSERT_EQ(reports_sent(), 1);
  EXPECT_EQ(report_args(0), "-oi\n-f\n<>\nalice@caller\n");
  RunResult l = list();
  EXPECT_TRUE(holds(l.out, "email.failed: 8 messages\n"));
  for (const Case& c : cases) EXPECT_TRUE(holds(l.out, std::string("not returned: ") + c.why));
  EXPECT_TRUE(holds(l.out, "returned to alice@caller on "));
}

// A large message goes back as its header only, as mail systems return
// theirs; the whole of it stays in email.failed.
TEST_F(ReturnToSender, ALargeMessageGoesBackAsItsHeader) {
  const std::string header = "From: alice@caller\nSubject: the big one\n";
  const std::string body = binary_bytes(300 * 1024, 5);
  refused({"--from", "alice@caller", "bob@remote"}, header + "\n" + body, kWhy);
  RunResult d = deliver();
  EXPECT_EQ(d.status, 65) << d.err;
  ASSERT_EQ(reports_sent(), 1) << d.err;
  const std::string r = report(0);
  EXPECT_TRUE(holds(r, "Content-Type: text/rfc822-headers\n\n" + header + "\n--"));
  EXPECT_TRUE(holds(r, "only its header is returned"));
  EXPECT_EQ(r.find(body.substr(0, 64)), std::string::npos) << "the body went back";
  EXPECT_LT(r.size(), 8000u);
  EXPECT_TRUE(holds(read_file(spool_ + "/email.failed"), body));

  // One without an empty line after its header is all header: what goes
  // back is still cut.
  std::string lines;
  while (lines.size() < 300 * 1024)
    lines += "X-Line-" + std::to_string(lines.size()) + ": " + std::string(60, 'y') + "\n";
  refused({"--from", "erin@caller", "bob@remote"}, lines, kWhy);
  RunResult second = deliver();
  ASSERT_EQ(reports_sent(), 2) << second.err;
  const std::string cut = report(1);
  EXPECT_TRUE(holds(cut, "Content-Type: text/rfc822-headers\n\nX-Line-0: "));
  EXPECT_LT(cut.size(), kReturnedHeaderLimit + 8000u);
}

// A report the mail system does not take is sent by the next run; one it
// took just before deliver stopped is sent again under the same
// Message-Id (the crash came before the note), then never more.
TEST_F(ReturnToSender, AReportIsSentUntilItIsNotedAsSent) {
  refused({"--from", "alice@caller", "bob@remote"}, "Subject: 1\n\nx\n", kWhy);
  RunResult failed = deliver({"SENDMAIL_EXIT=75"});
  EXPECT_EQ(failed.status, 75) << failed.err;
  EXPECT_TRUE(
      holds(failed.err, "the report to alice@caller on the message to bob@remote failed, kept for the next run"));
  EXPECT_TRUE(holds(list().out, "not returned yet"));

  RunResult stopped = deliver({"STOP_DELIVER=1"});
  EXPECT_EQ(stopped.status, 128 + 9) << stopped.out << stopped.err;
  RunResult again = deliver();
  EXPECT_EQ(again.status, 65) << again.err;
  EXPECT_TRUE(holds(again.out, "(again: a run before stopped while it sent it, and may have sent it)"));
  ASSERT_EQ(reports_sent(), 3);
  auto message_id = [&](int n) {
    const std::string r = report(n);
    size_t at = r.find("\nMessage-Id: ");
    return at == std::string::npos ? std::string() : r.substr(at, r.find('\n', at + 1) - at);
  };
  EXPECT_FALSE(message_id(1).empty());
  EXPECT_EQ(message_id(1), message_id(2));
  RunResult quiet = deliver();
  EXPECT_EQ(quiet.status, 65);
  EXPECT_EQ(reports_sent(), 3);

  // After a plain refusal by the mail command nothing claims a stop.
  refused({"--from", "erin@caller", "dave@remote"}, "Subject: 2\n\nx\n", kWhy);
  EXPECT_EQ(deliver({"SENDMAIL_EXIT=75"}).status, 75);
  RunResult sent = deliver();
  EXPECT_EQ(sent.status, 65) << sent.err;
  EXPECT_TRUE(holds(sent.out, "returned to erin@caller a report that the message to dave@remote was not sent\n"));
  EXPECT_EQ(sent.out.find("again"), std::string::npos) << sent.out;
  EXPECT_EQ(reports_sent(), 5);
}

// Without a mail system the report goes into the mailbox deliver fills,
// where the mail of this link is read; once.
TEST_F(ReturnToSender, IntoTheMboxOrMaildirWithoutAMailSystem) {
  refused({"--from", "alice@caller", "bob@remote"}, "Subject: 1\n\nFrom here\n", kWhy);
  const std::string mbox = dir_ / "mbox", maildir = dir_ / "Maildir";
  for (int run = 0; run < 2; ++run) {
    RunResult d = mail({"deliver", "--spool", spool_, "--mbox", mbox});
    EXPECT_EQ(d.status, 65) << d.err;
    if (run == 0) {
      EXPECT_TRUE(holds(d.out, "returned to alice@caller into the mbox " + mbox));
    }
  }
  const std::string box = read_file(mbox);
  EXPECT_EQ(box.rfind("From MAILER-DAEMON ", 0), 0u) << box.substr(0, 200);
  EXPECT_TRUE(holds(box, "\nReturn-Path: <>\nFrom: Mail Delivery System <MAILER-DAEMON>\nTo: alice@caller\n"));
  EXPECT_TRUE(holds(box, "Subject: 1\n\n>From here\n"));
  EXPECT_EQ(box.find("\nFrom MAILER-DAEMON ", 1), std::string::npos) << "two reports";

  // Into a maildir as well (its note removed, as in a spool set up anew).
  ASSERT_EQ(::unlink((spool_ + "/email.failed.returned").c_str()), 0);
  RunResult d = mail({"deliver", "--spool", spool_, "--maildir", maildir});
  EXPECT_EQ(d.status, 65) << d.err;
  std::set<std::string> names;
  if (DIR* dir = ::opendir((maildir + "/new").c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(dir);
  }
  ASSERT_EQ(names.size(), 1u);
  const std::string r = read_file(maildir + "/new/" + *names.begin());
  EXPECT_EQ(r.rfind("Return-Path: <>\nFrom: Mail Delivery System <MAILER-DAEMON>\n", 0), 0u) << r.substr(0, 200);
  RunResult quiet = mail({"deliver", "--spool", spool_, "--maildir", maildir});
  EXPECT_EQ(quiet.status, 65);
  EXPECT_TRUE(holds(quiet.err, "its sender alice@caller was told on "));
}

}  // namespace
}  // namespace torvane_mail_test
