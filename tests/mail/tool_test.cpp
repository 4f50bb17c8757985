// torvane-mail as a mail system runs it: queue with its exit codes, deliver
// to an mbox, a maildir and a sendmail command, what deliver keeps, the
// hostile execute files it refuses, and list.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <ctime>
#include <set>
#include <unistd.h>

#include "tests/mail/mail_fixture.h"

namespace torvane_mail_test {
namespace {

// A spool directory and, beside it, a directory nothing may be written to.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    // A sendmail that records its arguments and its input.
    ASSERT_TRUE(write_file(dir_ / "sendmail",
                           "#!/bin/sh\n"
                           "n=$(ls " + dir_.path() + "/sent | grep -c args)\n"
                           "printf '%s\\n' \"$@\" > " + dir_.path() + "/sent/$n.args\n"
                           "cat > " + dir_.path() + "/sent/$n.message\n"
                           "exit ${SENDMAIL_EXIT:-0}\n",
                           0755));
    ASSERT_EQ(::mkdir((dir_ / "sent").c_str(), 0755), 0);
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

  // A job as the program leaves it in the spool: the data file and the
  // execute file in temporary files, listed in email.in.
  void receive_job(int n, const std::string& message, const std::string& execute) {
    std::string data = "D.remoteN" + std::to_string(1000 + n);
    std::string data_file = temporary(2 * n), exec_file = temporary(2 * n + 1);
    ASSERT_TRUE(write_file(spool_ + "/" + data_file, message));
    std::string text = execute;
    size_t at;
    while ((at = text.find("DATA")) != std::string::npos) text.replace(at, 4, data);
    ASSERT_TRUE(write_file(spool_ + "/" + exec_file, text));
    add_entry(data, spool_ + "/" + data_file);
    add_entry("X.remoteN" + std::to_string(5000 + n), spool_ + "/" + exec_file);
  }
  static std::string temporary(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "$2100%02d$.%03d", n / 1000, n % 1000);
    return name;
  }
  void add_entry(const std::string& destination, const std::string& file) {
    std::string text = read_file(spool_ + "/email.in") + email_in_entry(s_command(destination), file);
    ASSERT_TRUE(write_file(spool_ + "/email.in", text, 0600));
  }
  static std::string rmail_job(const std::string& to) {
    return "U root remote\nF DATA\nI DATA\nC rmail " + to + "\n";
  }
  std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) names.insert(e->d_name);
      ::closedir(d);
    }
    return names;
  }

  TempDir dir_;
  std::string spool_ = dir_ / "spool";
  std::string outside_ = dir_ / "outside";
};

const std::string kCarol = "From carol Thu Dec 24 21:00:00 2026 remote from remote\n";

TEST_F(Tool, QueueAppendsOneJobPerMessageWithNewNames) {
  ASSERT_TRUE(write_file(dir_ / "torvane.0", "set caller_hostname caller\nset workdir spool\n"));
  RunResult a = mail({"queue", "bob@remote"}, "Subject: 1\n\none\n", {"SENDER=alice@caller"});
  RunResult b = mail({"queue", "--from", "ann@caller", "erin@remote", "frank@remote"}, "Subject: 2\n\ntwo\n");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  std::string out = read_file(spool_ + "/email.out");
  EXPECT_EQ(file_mode(spool_ + "/email.out"), 0600);
  EXPECT_NE(out.find("S D.callerN0001 D.callerN0001 alice - D.callerN0001 0666\n"), std::string::npos) << out;
  EXPECT_NE(out.find("From alice@caller "), std::string::npos);
  EXPECT_NE(out.find("C rmail bob@remote\n"), std::string::npos);
  EXPECT_NE(out.find("S D.callerN0003 D.callerN0003 ann - D.callerN0003 0666\n"), std::string::npos) << out;
  EXPECT_NE(out.find("S D.callerX0004 X.callerN0004 ann - D.callerX0004 0666\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C rmail erin@remote frank@remote\n"), std::string::npos);
}

// The envelope sender: --from, else the pipe transport's SENDER (empty
// for a bounce, which goes as MAILER-DAEMON so that nobody answers it),
// else a UUCP envelope line the message brings, else the user who ran
// queue, as sendmail takes it. A person's mail sent as MAILER-DAEMON would
// look like a bounce to the remote, which drops such mail silently when it
// cannot be delivered.
TEST_F(Tool, QueueTakesTheSenderAsAMailSystemGivesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> env;  // "-" unsets SENDER
    std::string input;
    const char* from;
  } cases[] = {
      {"SENDER", {"SENDER=alice@caller"}, "Subject: 1\n\nx\n", "From alice@caller "},
      {"a bounce", {"SENDER="}, "Subject: 1\n\nx\n", "From MAILER-DAEMON "},
      {"an envelope line", {"-"}, "From carol Thu Dec 24 21:00:00 2026\nSubject: 1\n\nx\n", "From carol "},
      {"nothing: the invoking user", {"-"}, "Subject: 1\n\nx\n", nullptr},
  };
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string invoker = std::string("From ") + me->pw_name + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((spool_ + "/email.out").c_str());
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "SENDER"};
    for (const std::string& e : c.env)
      if (e != "-") argv.push_back(e);
    for (const std::string& a : {mail_binary(), std::string("queue"), std::string("--host"), std::string("caller"),
                                 std::string("--spool"), spool_, std::string("bob@remote")})
      argv.push_back(a);
    RunResult r = run(argv, c.input, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = read_file(spool_ + "/email.out");
    EXPECT_NE(out.find(c.from ? c.from : invoker.c_str()), std::string::npos) << out;
  }
}

TEST_F(Tool, QueueExitCodesAsAPipeTransportExpects) {
  ASSERT_TRUE(write_file(dir_ / "named.0", "set caller_hostname caller\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
  } cases[] = {
      {"no recipient", {"queue", "--host", "caller", "--spool", spool_}, "X: 1\n", 64, "no recipient"},
      {"unknown option", {"queue", "--colour", "x", "bob"}, "X: 1\n", 64, "unknown option"},
      {"byte 0x03", {"queue", "--host", "caller", "--spool", spool_, "bob"}, "X: 1\n\n\x03\n", 65, "0x03"},
      {"bad recipient", {"queue", "--host", "caller", "--spool", spool_, "-oQ"}, "X: 1\n", 64, "unknown option"},
      {"recipient after --", {"queue", "--host", "caller", "--spool", spool_, "--", "-oQ"}, "X: 1\n", 65,
       "bad recipient"},
      {"no UUCP name", {"queue", "--script", dir_ / "none.0", "--spool", spool_, "bob"}, "X: 1\n", 75, "UUCP name"},
      {"a UUCP name that breaks the S command", {"queue", "--host", "my host", "--spool", spool_, "bob"}, "X: 1\n", 75,
       "UUCP name \"my host\""},
      {"no spool directory", {"queue", "--script", dir_ / "named.0", "--spool", dir_ / "gone", "bob"}, "X: 1\n", 75,
       "gone"},
  };
  for (const Case& c : cases) {
    RunResult r = mail(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_FALSE(exists(spool_ + "/email.out"));
}

TEST_F(Tool, HelpAndVersionExitZero) {
  for (const std::string& binary : {mail_binary(), program_binary()}) {
    RunResult help = run({binary, "--help"});
    EXPECT_EQ(help.status, 0) << binary;
    EXPECT_NE(help.out.find("Usage: "), std::string::npos) << binary;
    RunResult version = run({binary, "--version"});
    EXPECT_EQ(version.status, 0) << binary;
    EXPECT_NE(version.out.find("3.00D"), std::string::npos) << binary;
  }
}

TEST_F(Tool, DeliverHandsEachJobToSendmailAndEmptiesTheSpool) {
  std::string first = "Subject: 1\n\nline\n";
  std::string second = "Subject: 2\n\n" + binary_bytes(5000, 7);
  receive_job(1, kCarol + first, rmail_job("dave@caller"));
  receive_job(2, kCarol + ">From erin Thu Dec 24 20:00:00 2026 remote from far\n" + second,
              rmail_job("dave@caller erin@caller"));
  RunResult r = deliver();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("delivered X.remoteN5001 from remote!carol to dave@caller"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir_ / "sent/0.args"), "-oi\n-f\nremote!carol\ndave@caller\n");
  EXPECT_TRUE(read_file(dir_ / "sent/0.message") == first);
  EXPECT_EQ(read_file(dir_ / "sent/1.args"), "-oi\n-f\nremote!far!erin\ndave@caller\nerin@caller\n");
  EXPECT_TRUE(read_file(dir_ / "sent/1.message") == second);
  EXPECT_EQ(read_file(spool_ + "/email.in"), "");
  EXPECT_EQ(names_in(spool_), (std::set<std::string>{".", "..", "email.in", "deliver.lock"}));
}

TEST_F(Tool, DeliverToAnMboxAndAMaildir) {
  std::string message = "Subject: 1\n\nFrom the start\n>From quoted\nend\n";
  for (bool mbox : {true, false}) {
    receive_job(1, kCarol + message, rmail_job("dave@caller"));
    std::string target = mbox ? dir_ / "mbox" : dir_ / "Maildir";
    RunResult r = mail({"deliver", "--spool", spool_, mbox ? "--mbox" : "--maildir", target});
    ASSERT_EQ(r.status, 0) << r.err;
    if (mbox) {
      std::string box = read_file(target);
      EXPECT_EQ(box.rfind("From remote!carol ", 0), 0u) << box;
      EXPECT_NE(box.find("\nReturn-Path: <remote!carol>\nSubject: 1\n\n>From the start\n>>From quoted\nend\n\n"),
                std::string::npos)
          << box;
      EXPECT_EQ(file_mode(target), 0600);
    } else {
      std::set<std::string> names = names_in(target + "/new");
      ASSERT_EQ(names.size(), 3u);
      EXPECT_EQ(read_file(target + "/new/" + *names.rbegin()), "Return-Path: <remote!carol>\n" + message);
    }
    EXPECT_EQ(read_file(spool_ + "/email.in"), "");
  }
}

// The mail system does not take a message: everything stays, and the next
// run delivers it.
TEST_F(Tool, AFailedDeliveryKeepsEverythingForTheNextRun) {
  receive_job(1, kCarol + "Subject: 1\n\nx\n", rmail_job("dave@caller"));
  std::string before = read_file(spool_ + "/email.in");
  std::set<std::string> files = names_in(spool_);
  RunResult failed = deliver({"SENDMAIL_EXIT=75"});
  EXPECT_EQ(failed.status, 75);
  EXPECT_NE(failed.err.find("failed, kept for the next run"), std::string::npos) << failed.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), before);
  files.insert("deliver.lock");
  EXPECT_EQ(names_in(spool_), files);
  RunResult again = deliver();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), "");
}

// A mail command that never ends, whether it reads nothing (the message
// fills the pipe) or takes the message and then hangs: deliver ends it,
// with whatever it started, after the time-out, and keeps the job for the
// next run, which delivers it.
TEST_F(Tool, AMailCommandThatHangsIsEndedAndItsJobKept) {
  struct Case {
    const char* name;
    const char* hang;  // the shell text before the mail command takes the message
  };
  for (const Case c :
       {Case{"reads nothing", "sleep 100000\n"}, Case{"reads it and hangs", "cat >/dev/null; sleep 100000\n"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir_ / "hung-sendmail", std::string("#!/bin/sh\n") + c.hang, 0755));
    receive_job(1, kCarol + "Subject: 1\n\n" + binary_bytes(1 << 20, 3) + "\n", rmail_job("dave@caller"));
    const std::string before = read_file(spool_ + "/email.in");
    RunResult hung = mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "hung-sendmail", "--timeout", "1"});
    EXPECT_EQ(hung.status, 75) << hung.err;
    const std::string stopped = "failed, kept for the next run: \"" + dir_ / "hung-sendmail" +
                                "\" did not end within 1 s and was stopped";
    EXPECT_NE(hung.err.find(stopped), std::string::npos) << hung.err;
    EXPECT_EQ(read_file(spool_ + "/email.in"), before);
    RunResult again = deliver();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(spool_ + "/email.in"), "");
  }
  EXPECT_EQ(names_in(dir_ / "sent").size(), 2u + 4u);  // ".", "..", one delivery each: args and message
}

// deliver ended while its mail command reads the message (Ctrl-C at the
// terminal, a kill, a crash): the mail command reads on to the message's
// end, never taking the part it read as the whole message (a mailer run
// with -oi ends the message at the end of its input). The job stays in
// email.in for the next run.
TEST_F(Tool, AMailCommandReadsTheWholeMessageEvenIfDeliverEnds) {
  ASSERT_TRUE(write_file(dir_ / "slow-sendmail",
                         "#!/bin/sh\n"
                         "head -c 1000 > " + dir_ / "got" + "\n"
                         "p=$$\n"
                         "while [ \"$(cat /proc/$p/comm)\" != torvane-mail ]; do\n"
                         "  p=$(sed 's/.*) . //' /proc/$p/stat | cut -d' ' -f1)\n"
                         "done\n"
                         "kill -KILL $p\n"
                         "cat >> " + dir_ / "got" + "\n",
                         0755));
  const std::string message = "Subject: 1\n\n" + binary_bytes(1 << 20, 9) + "\n";
  receive_job(1, kCarol + message, rmail_job("dave@caller"));
  const std::string before = read_file(spool_ + "/email.in");
  RunResult killed = mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "slow-sendmail"});
  EXPECT_EQ(killed.status, 128 + 9) << killed.err;
  EXPECT_TRUE(read_file(dir_ / "got") == message) << read_file(dir_ / "got").size() << " bytes of " << message.size();
  EXPECT_EQ(read_file(spool_ + "/email.in"), before);
}

// deliver told to end (Ctrl-C, a kill by cron or the service manager)
// while its mail command runs ends the mail command too, as when both
// shared the terminal's signal: it must not deliver on its own what deliver
// will hand over again. The job stays in email.in.
TEST_F(Tool, WhenDeliverIsToldToEndItsMailCommandEndsWithIt) {
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(signal);
    ::unlink((dir_ / "went-on").c_str());
    ASSERT_TRUE(write_file(dir_ / "signalled-sendmail",
                           std::string("#!/bin/sh\n"
                                       "p=$$\n"
                                       "while [ \"$(cat /proc/$p/comm)\" != torvane-mail ]; do\n"
                                       "  p=$(sed 's/.*) . //' /proc/$p/stat | cut -d' ' -f1)\n"
                                       "done\n"
                                       "kill -") + signal + " $p\n"
                               // Until deliver has ended (a zombie: the test reaps it).
                               "until [ \"$(sed 's/.*) //' /proc/$p/stat | cut -c1)\" = Z ]; do :; done\n"
                               "cat > " + dir_ / "went-on" + "\n",
                           0755));
    receive_job(1, kCarol + "Subject: 1\n\nx\n", rmail_job("dave@caller"));
    const std::string before = read_file(spool_ + "/email.in");
    RunResult ended = mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "signalled-sendmail"});
    EXPECT_GE(ended.status, 128) << ended.err;
    EXPECT_FALSE(exists(dir_ / "went-on")) << "the mail command went on without deliver";
    EXPECT_EQ(read_file(spool_ + "/email.in"), before);
  }
}

// A mail command that ends with status 0 before it has read the whole
// message did not take it: kept, and said so.
TEST_F(Tool, AMailCommandThatStopsReadingEarlyHasNotTakenTheMessage) {
  ASSERT_TRUE(write_file(dir_ / "short-sendmail", "#!/bin/sh\nhead -c 10 >/dev/null\nexit 0\n", 0755));
  receive_job(1, kCarol + "Subject: 1\n\n" + binary_bytes(1 << 20, 3) + "\n", rmail_job("dave@caller"));
  const std::string before = read_file(spool_ + "/email.in");
  RunResult d = mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "short-sendmail"});
  EXPECT_EQ(d.status, 75) << d.err;
  EXPECT_NE(d.err.find("\" ended with exit status 0 before it had read the whole message"), std::string::npos)
      << d.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), before);
}

// Once the mail command has hung, the rest of the run does not try it
// again (each would wait out the time-out, and the runs behind
// deliver.lock with it): every job and every report to a sender is kept,
// and the next run sends them all.
TEST_F(Tool, AfterAHungMailCommandTheRunTriesNoMore) {
  ASSERT_TRUE(write_file(dir_ / "hung-sendmail", "#!/bin/sh\necho run >> " + dir_ / "hung-runs" + "\nsleep 100000\n",
                         0755));
  for (int n = 1; n <= 3; ++n)
    receive_job(n, kCarol + "Subject: " + std::to_string(n) + "\n\nx\n", rmail_job("dave@caller"));
  RunResult q =
      mail({"queue", "--host", "caller", "--spool", spool_, "--from", "alice", "bob@remote"}, "Subject: r\n\nx\n");
  ASSERT_EQ(q.status, 0) << q.err;
  const std::string records = read_file(spool_ + "/email.out");
  ASSERT_TRUE(write_file(spool_ + "/email.failed", "\x03N  " + records.substr(4, records.find('\n') - 4) +
                                                       "\nSN2 from remote: permission denied\n" + records));
  ASSERT_EQ(::unlink((spool_ + "/email.out").c_str()), 0);
  const std::string before = read_file(spool_ + "/email.in");

  RunResult hung = mail({"deliver", "--spool", spool_, "--sendmail", dir_ / "hung-sendmail", "--timeout", "1"});
  EXPECT_EQ(hung.status, 75) << hung.err;
  EXPECT_EQ(read_file(dir_ / "hung-runs"), "run\n") << hung.err;
  EXPECT_NE(hung.err.find("kept for the next run: not tried, the mail command hung on an earlier message"),
            std::string::npos)
      << hung.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), before);

  RunResult again = deliver();
  EXPECT_EQ(again.status, 65) << again.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), "");
  EXPECT_NE(again.out.find("returned to alice a report"), std::string::npos) << again.out;
  EXPECT_EQ(names_in(dir_ / "sent").size(), 2u + 2u * 4u);  // ".", "..", three jobs and a report
}

// What cannot be delivered yet stays in email.in, byte for byte, and is
// reported; the job beside it is delivered.
TEST_F(Tool, EntriesWaitingForTheirFileOrTheirPairAreKept) {
  receive_job(1, kCarol + "Subject: 1\n\nx\n", rmail_job("dave@caller"));
  std::string kept;
  auto keep = [&](const std::string& destination, const std::string& file) {
    add_entry(destination, file);
    kept += email_in_entry(s_command(destination), file);
  };
  ASSERT_TRUE(write_file(spool_ + "/" + temporary(20), "U root remote\nF D.remoteN0777\nI D.remoteN0777\nC rmail a\n"));
  keep("X.remoteN0020", spool_ + "/" + temporary(20));  // its data file has not come
  ASSERT_TRUE(write_file(spool_ + "/" + temporary(21), kCarol + "x\n"));
  keep("D.remoteN0021", spool_ + "/" + temporary(21));  // its execute file has not come
  ASSERT_TRUE(write_file(spool_ + "/" + temporary(23), "a file\n"));
  keep("~/file", spool_ + "/" + temporary(23));  // not mail
  keep("X.remoteN0024", "");                     // still coming
  RunResult r = deliver();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), kept);
  for (const char* what : {"X.remoteN0020: its data file D.remoteN0777 has not arrived",
                           "D.remoteN0021: no execute file names it yet", "~/file: not mail",
                           "X.remoteN0024: the execute file did not arrive"})
    EXPECT_NE(r.err.find(what), std::string::npos) << what << "\n" << r.err;
  EXPECT_TRUE(exists(spool_ + "/" + temporary(21)));
  EXPECT_TRUE(exists(spool_ + "/" + temporary(23)));
  EXPECT_FALSE(exists(spool_ + "/" + temporary(2)));
}

// A failed try of a file that never came again (the remote gave it up, or
// has not sent it yet): once entries of a later call lie behind it, it is
// reported in one run and leaves email.in, instead of being reported on
// every run for ever. The last entry stays, whatever it is (a call may be
// filling it in), and so does every file; the file, when it comes after
// all, arrives as an entry of its own and is delivered once.
TEST_F(Tool, AFailedTryWithALaterCallBehindItIsReportedOnce) {
  add_entry("D.remoteN0022", "");  // gave up by the remote
  add_entry("X.remoteN0023", "");
  ASSERT_TRUE(write_file(spool_ + "/" + temporary(24), "a file\n"));
  add_entry("~/file", spool_ + "/" + temporary(24));  // a later call
  add_entry("D.remoteN0025", "");                     // the last: still coming
  const std::string stays = email_in_entry(s_command("~/file"), spool_ + "/" + temporary(24)) +
                            email_in_entry(s_command("D.remoteN0025"), "");
  RunResult first = deliver();
  EXPECT_EQ(first.status, 0) << first.err;
  for (const char* what : {"settled a failed try of D.remoteN0022", "settled a failed try of X.remoteN0023"})
    EXPECT_NE(first.out.find(what), std::string::npos) << what << "\n" << first.out;
  EXPECT_EQ(read_file(spool_ + "/email.in"), stays);
  RunResult second = deliver();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("D.remoteN0022"), std::string::npos) << second.out;
  EXPECT_EQ(second.err.find("D.remoteN0022"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("kept D.remoteN0025: the file did not arrive"), std::string::npos) << second.err;
  EXPECT_TRUE(exists(spool_ + "/" + temporary(24)));

  // The file the remote owed comes after all, with its execute file.
  receive_job(22, kCarol + "Subject: late\n\nx\n", rmail_job("dave@caller"));
  RunResult third = deliver();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("delivered X.remoteN5022"), std::string::npos) << third.out;
}

// A data file that no execute file ever named (the remote gave the job up
// after sending it): once it is older than a week and entries behind it show
// that calls went on, it leaves email.in in one run, its file kept under a
// name that says why, for a person to look at; it is not reported on every
// run for ever. A younger one stays and waits, and so does an old one that
// is the last entry (its execute file may be on its way).
TEST_F(Tool, ADataFileNoExecuteFileNamesForAWeekIsSetAsideOnce) {
  const std::string old_orphan = spool_ + "/" + temporary(31);
  const std::string young_orphan = spool_ + "/" + temporary(32);
  const std::string old_last = spool_ + "/" + temporary(33);
  for (const std::string& f : {old_orphan, young_orphan, old_last}) ASSERT_TRUE(write_file(f, kCarol + "x\n"));
  auto age_days = [](const std::string& path, int days) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(days) * 24 * 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  ASSERT_TRUE(age_days(old_orphan, 8));
  ASSERT_TRUE(age_days(young_orphan, 1));
  ASSERT_TRUE(age_days(old_last, 8));
  add_entry("D.remoteN0031", old_orphan);
  add_entry("D.remoteN0032", young_orphan);
  receive_job(34, kCarol + "Subject: later\n\nx\n", rmail_job("dave@caller"));
  add_entry("D.remoteN0033", old_last);
  const std::string stays = email_in_entry(s_command("D.remoteN0032"), young_orphan) +
                            email_in_entry(s_command("D.remoteN0033"), old_last);

  RunResult first = deliver();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("delivered X.remoteN5034"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("set aside D.remoteN0031"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("kept D.remoteN0032: no execute file names it yet"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("kept D.remoteN0033: no execute file names it yet"), std::string::npos) << first.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), stays);
  EXPECT_FALSE(exists(old_orphan));
  EXPECT_EQ(read_file(old_orphan + ".no-execute-file"), kCarol + "x\n");
  EXPECT_TRUE(exists(young_orphan));
  EXPECT_TRUE(exists(old_last));

  RunResult second = deliver();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ((second.out + second.err).find("D.remoteN0031"), std::string::npos) << second.out << second.err;
  EXPECT_EQ(read_file(spool_ + "/email.in"), stays);
}

// A remote sends a file again when our verdict on it reached it damaged,
// so one name arrives twice. Once its job is delivered, nothing names the
// other copy any more: it is dealt with in that run, once, and the next run
// has nothing to say about it. A copy like the delivered one goes; one that
// differs keeps its file, set aside under a name that says so. A second
// execute file does not deliver the message twice.
TEST_F(Tool, ASecondCopyOfADeliveredFileIsDealtWithOnce) {
  const std::string message = kCarol + "Subject: 1\n\nx\n";
  const std::string execute = "U root remote\nF D.remoteN0001\nI D.remoteN0001\nC rmail dave@caller\n";
  struct Case {
    const char* name;
    std::string copy_of;  // the destination received twice
    std::string copy;     // the second copy's contents
    bool set_aside;
    const char* says;
  };
  const Case cases[] = {
      {"the same data file", "D.remoteN0001", message, false, "removed a second copy of D.remoteN0001"},
      {"a different data file", "D.remoteN0001", message + "more\n", true, "set aside a second copy of D.remoteN0001"},
      {"the same execute file", "X.remoteN0002", execute, false, "removed a second copy of X.remoteN0002"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((spool_ + "/email.in").c_str());
    const std::string data = spool_ + "/" + temporary(10 * run + 1);
    const std::string exec = spool_ + "/" + temporary(10 * run + 2);
    const std::string copy = spool_ + "/" + temporary(10 * run + 3);
    ASSERT_TRUE(write_file(data, message));
    ASSERT_TRUE(write_file(exec, execute));
    ASSERT_TRUE(write_file(copy, c.copy));
    // In the order they come: the file, its repeat, the execute file.
    const bool data_twice = c.copy_of[0] == 'D';
    add_entry("D.remoteN0001", data);
    if (data_twice) add_entry(c.copy_of, copy);
    add_entry("X.remoteN0002", exec);
    if (!data_twice) add_entry(c.copy_of, copy);

    RunResult first = deliver();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE((first.out + first.err).find(c.says), std::string::npos) << first.out << first.err;
    EXPECT_EQ(first.err.find("no execute file names it"), std::string::npos) << first.err;
    EXPECT_EQ(read_file(spool_ + "/email.in"), "");
    EXPECT_EQ(names_in(dir_ / "sent").size(), 2u + 2u * static_cast<size_t>(run + 1)) << "delivered once";
    EXPECT_FALSE(exists(copy));
    EXPECT_EQ(exists(copy + ".second-copy"), c.set_aside);
    if (c.set_aside) {
      EXPECT_TRUE(read_file(copy + ".second-copy") == c.copy);
    }

    RunResult second = deliver();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out + second.err, "");
    ++run;
  }
}

// A file that failed on the way stays in email.in as an entry without a
// file name, and the remote sends it again in a later call. Once that copy
// is delivered, the failed try goes with it: nothing can ever fill it in, and
// it would be reported as waiting on every run. Only a try at the very end
// of email.in stays, as the call may be receiving it right now.
TEST_F(Tool, AFailedTryOfADeliveredFileGoesWithIt) {
  const std::string message = kCarol + "Subject: 1\n\nx\n";
  const std::string execute = "U root remote\nF D.remoteN0001\nI D.remoteN0001\nC rmail dave@caller\n";
  struct Case {
    const char* name;
    std::vector<std::string> order;  // "D", "X": the files; "d", "x": failed tries; "o": another job's try
    bool try_stays;
  };
  const Case cases[] = {
      {"the data file failed first", {"d", "D", "X"}, false},
      {"the execute file failed first", {"D", "x", "X"}, false},
      {"both failed in an earlier call", {"d", "x", "D", "X"}, false},
      {"a try after the job, with more behind it", {"D", "X", "d", "o"}, false},
      {"a try after the job, at the end", {"D", "X", "d"}, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((spool_ + "/email.in").c_str());
    const std::string data = spool_ + "/" + temporary(10 * run + 1);
    const std::string exec = spool_ + "/" + temporary(10 * run + 2);
    ASSERT_TRUE(write_file(data, message));
    ASSERT_TRUE(write_file(exec, execute));
    std::string stays;
    for (const std::string& what : c.order) {
      if (what == "D") add_entry("D.remoteN0001", data);
      if (what == "X") add_entry("X.remoteN0002", exec);
      if (what == "d") add_entry("D.remoteN0001", "");
      if (what == "x") add_entry("X.remoteN0002", "");
      if (what == "o") {
        add_entry("D.remoteN0003", "");
        stays += email_in_entry(s_command("D.remoteN0003"), "");
      }
    }
    if (c.try_stays) stays += email_in_entry(s_command("D.remoteN0001"), "");

    RunResult first = deliver();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("delivered X.remoteN0002"), std::string::npos) << first.out << first.err;
    EXPECT_EQ(read_file(spool_ + "/email.in"), stays);
    if (c.try_stays) {
      EXPECT_NE(first.err.find("kept D.remoteN0001: the file did not arrive"), std::string::npos) << first.err;
    } else {
      EXPECT_EQ(first.err.find("D.remoteN0001"), std::string::npos) << first.err;
    }
    EXPECT_EQ(first.err.find("X.remoteN0002"), std::string::npos) << first.err;
    EXPECT_EQ(names_in(dir_ / "sent").size(), 2u + 2u * static_cast<size_t>(run + 1)) << "delivered once";
    ++run;
  }
}

// A remote's execute file that asks for anything but rmail to plain
// addresses with spool files is refused: nothing runs, nothing is written
// outside the spool, and the entry stays.
TEST_F(Tool, HostileExecuteFilesAreRefusedAndNothingRuns) {
  std::string sentinel = outside_ + "/written";
  struct Case {
    const char* name;
    std::string execute;
    const char* says;
  } cases[] = {
      {"another command", "U root remote\nF DATA\nI DATA\nC sh -c 'touch " + sentinel + "'\n", "only rmail"},
      {"rmail by a path", "U root remote\nF DATA\nI DATA\nC /usr/sbin/rmail a\n", "only rmail"},
      {"an option for the mailer", "U root remote\nF DATA\nI DATA\nC rmail -oQ" + outside_ + " a\n", "bad recipient"},
      {"a path out of the spool", "U root remote\nF ../outside/x\nI ../outside/x\nC rmail a\n", "not a spool file"},
      {"an absolute input", "U root remote\nF DATA\nI /etc/passwd\nC rmail a\n", "not a spool file"},
      {"no input", "U root remote\nF DATA\nC rmail a\n", "no input"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::unlink((spool_ + "/email.in").c_str()) == 0 || !exists(spool_ + "/email.in"), true);
    receive_job(1, kCarol + "x\n", c.execute);
    std::string before = read_file(spool_ + "/email.in");
    std::set<std::string> spool_files = names_in(spool_);
    spool_files.insert("deliver.lock");
    RunResult r = deliver();
    EXPECT_EQ(r.status, 65) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("refused X.remoteN5001"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // A data file the refused job names stays with it, not reported alone.
    if (c.execute.find("F DATA") != std::string::npos) {
      EXPECT_EQ(r.err.find("no execute file names it"), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_EQ(names_in(dir_ / "sent"), (std::set<std::string>{".", ".."})) << c.name << ": the mailer ran";
    EXPECT_EQ(names_in(outside_), (std::set<std::string>{".", ".."})) << c.name;
    EXPECT_EQ(names_in(spool_), spool_files) << c.name;
    EXPECT_EQ(read_file(spool_ + "/email.in"), before) << c.name;
  }
}

// The file-name lines of email.in are only trusted for names the program
// makes, and only inside the spool: a listed /etc/passwd, or a temporary
// name that is a link to a file outside, is never read or mailed.
// The names and answers a remote sends (its file names, its command, its
// refusal) reach the terminal through list and deliver: a control byte in
// them would be a terminal escape sequence of the remote's choosing. They
// are shown with a '?' for each.
TEST_F(Tool, WhatTheRemoteSentIsShownWithoutControlBytes) {
  receive_job(1, kCarol + "x\n", "U root remote\nF DATA\nI DATA\nC \x1b[2Jtouch a\n");
  add_entry("D.remote\x1b]0;title\x07N0003", "");
  add_entry("X.remoteN0004", "");
  ASSERT_TRUE(write_file(spool_ + "/email.failed",
                         "\x03N  D.callerN0001\nSN2\x1b[8m from remote\x7f: permission denied\n\x03"
                         "C  D.callerN0001\nS D.callerN0001 D.callerN0001 a - D.callerN0001 0666\n\x03"
                         "D  D.callerN0001\nFrom MAILER-DAEMON Thu Dec 24 21:00:00 2026 remote from caller\nx\n"));
  RunResult d = deliver();
  RunResult l = mail({"list", "--spool", spool_});
  EXPECT_NE(d.err.find("refused X.remoteN5001"), std::string::npos) << d.err;
  EXPECT_NE(d.out.find("settled a failed try of D.remote?]0;title?N0003"), std::string::npos) << d.out;
  EXPECT_NE(d.err.find("SN2?[8m from remote"), std::string::npos) << d.err;
  EXPECT_NE(l.out.find("SN2?[8m from remote"), std::string::npos) << l.out;
  for (const std::string* text : {&d.out, &d.err, &l.out})
    for (unsigned char c : *text)
      EXPECT_TRUE((c >= ' ' && c != 0x7F) || c == '\n') << "byte " << int(c) << " in\n" << *text;
}

TEST_F(Tool, FilesOutsideTheSpoolAreNeverRead) {
  ASSERT_TRUE(write_file(outside_ + "/secret", kCarol + "secret\n"));
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (spool_ + "/" + temporary(2)).c_str()), 0);
  ASSERT_TRUE(write_file(spool_ + "/" + temporary(3), "U root remote\nF D.remoteN0001\nI D.remoteN0001\nC rmail a\n"));
  add_entry("D.remoteN0001", spool_ + "/" + temporary(2));
  add_entry("X.remoteN0002", spool_ + "/" + temporary(3));
  add_entry("X.remoteN0003", "/etc/passwd");
  RunResult r = deliver();
  EXPECT_NE(r.err.find("kept X.remoteN0002: cannot read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refused X.remoteN0003: \"/etc/passwd\" is not a temporary file"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(dir_ / "sent"), (std::set<std::string>{".", ".."}));
}

// In the directory make run prepares, mail queued without options lands
// where the demo's UUCP calls read it: entry 2's script and the script read
// at start-up share the work directory uucp/, which is there before the
// first call.
TEST_F(Tool, QueueInTheMakeRunDirectoryFeedsTheDemoCalls) {
  const std::string run_dir = dir_ / "run";
  RunResult prepared = run({"/bin/sh", source_dir() + "/tools/make-run.sh", build_dir()}, "", dir_.path(),
                           {"TORVANE_RUN_DIR=" + run_dir, "TORVANE_RUN_PREPARE_ONLY=1"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ASSERT_NE(read_file(run_dir + "/torvane.2").find("set workdir uucp"), std::string::npos);
  RunResult q = run({mail_binary(), "queue", "--from", "alice", "sysop@demo"}, "Subject: 1\n\nhello\n", run_dir);
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_NE(read_file(run_dir + "/uucp/email.out").find("C rmail sysop@demo\n"), std::string::npos);
  EXPECT_FALSE(exists(run_dir + "/email.out"));
  RunResult l = run({mail_binary(), "list"}, "", run_dir);
  EXPECT_NE(l.out.find("uucp/email.out: 1 message\n"), std::string::npos) << l.out;
}

// A message the remote refused for good lies in email.failed, behind the
// program's note of the answer: list shows it with the reason, and deliver
// tells of it on every run (exit code 65, as for a refused job) until it is
// sent again or deleted. Appended to email.out, it is a message to send
// again as it was.
TEST_F(Tool, MessagesTheRemoteRefusedForGoodAreToldOf) {
  RunResult q = mail({"queue", "--host", "caller", "--spool", spool_, "--from", "alice", "bob@remote"},
                     "Subject: 1\n\nrefused\n");
  ASSERT_EQ(q.status, 0) << q.err;
  const std::string message = read_file(spool_ + "/email.out");
  const std::string tag = message.substr(4, message.find('\n') - 4);
  ASSERT_TRUE(write_file(spool_ + "/email.failed",
                         "\x03N  " + tag + "\nSN2 from remote: permission denied by the remote 2026-12-25 08:10:00\n" +
                             message));
  ASSERT_EQ(::unlink((spool_ + "/email.out").c_str()), 0);

  RunResult l = mail({"list", "--spool", spool_});
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("email.failed: 1 message\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("bob@remote"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("not sent: SN2 from remote: permission denied"), std::string::npos) << l.out;
  for (int run = 0; run < 2; ++run) {
    RunResult d = deliver();
    EXPECT_EQ(d.status, 65) << d.err;
    EXPECT_NE(d.err.find("not sent to bob@remote"), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("permission denied by the remote"), std::string::npos) << d.err;
  }
  RunResult none = mail({"list", "--spool", dir_ / "outside"});
  EXPECT_EQ(none.out.find("email.failed"), std::string::npos) << "named when there is none\n" << none.out;
}

// Sizes are those of the data files, their envelope line included.
TEST_F(Tool, ListShowsWhatWaits) {
  RunResult q = mail({"queue", "--host", "caller", "--spool", spool_, "--from", "alice", "bob@remote"},
                     "Subject: 1\n\n" + std::string(1000, 'x') + "\n");
  ASSERT_EQ(q.status, 0) << q.err;
  receive_job(1, kCarol + "Subject: 2\n\nshort\n", rmail_job("dave@caller"));
  add_entry("X.remoteN0009", "");
  RunResult r = mail({"list", "--spool", spool_});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("email.out: 1 message\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("email.in: 2 messages\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bob@remote"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(55 + 12 + 1001) + " bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dave@caller"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(kCarol.size() + 18) + " bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("execute file has not arrived"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace torvane_mail_test
