// The pieces of torvane-mail on their own: job names and their sequence,
// the UUCP envelope, the email.out records of one message, email.in
// entries, execute files, and the settings read from script 0.
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/mail/mail_fixture.h"
#include "tools/torvane_mail/email_in.h"
#include "tools/torvane_mail/envelope.h"
#include "tools/torvane_mail/execute_file.h"
#include "tools/torvane_mail/exit_codes.h"
#include "tools/torvane_mail/job_names.h"
#include "tools/torvane_mail/queue.h"
#include "tools/torvane_mail/settings.h"

namespace torvane_mail_test {
namespace {

using namespace torvane::mail;

// Sequence numbers are four digits in base 62, ordered 0-9, A-Z, a-z: 35 is the last capital, 36
// the first small letter, and 62 carries into the next place. After 62^4 - 1 = 14776335 the text
// starts again at 0000.
TEST(JobNames, SequenceTextAndNames) {
  struct Case {
    long number;
    const char* text;
  } cases[] = {{0, "0000"}, {1, "0001"}, {9, "0009"}, {10, "000A"}, {35, "000Z"},
               {36, "000a"}, {61, "000z"}, {62, "0010"}, {62L * 62 * 62 * 62 - 1, "zzzz"}, {62L * 62 * 62 * 62, "0000"}};
  for (const Case& c : cases) EXPECT_EQ(sequence_text(c.number), c.text) << c.number;
  EXPECT_EQ(job_name("D.", "caller", 1), "D.callerN0001");
  // Seven characters of the host, as uucico names them: 14 in all.
  EXPECT_EQ(job_name("X.", "averylonghost", 62), "X.averyloN0010");
}

// Numbers taken by processes at the same time never repeat.
TEST(JobNames, SequenceNumbersNeverRepeatAcrossProcesses) {
  TempDir dir;
  // Each take asks for two numbers, so the run hands out 4 * 100 * 2 = 800.
  constexpr int kProcesses = 4, kTakes = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    // The child must leave through _exit: a normal return would run the destructor of its copy of
    // dir and delete the directory its siblings still use. A failed expectation here would not
    // reach the parent either, so trouble is reported by the exit code.
    if (pid == 0) {
      std::string log;
      for (int i = 0; i < kTakes; ++i) {
        long first = 0;
        if (take_sequence_numbers(dir.path(), 2, &first) != 0) _exit(1);
        // Only the first number of each pair is logged; the parent adds the second as n + 1.
        log += std::to_string(first) + "\n";
      }
      _exit(write_file(dir / ("taken" + std::to_string(p)), log) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<long> seen;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream in(read_file(dir / ("taken" + std::to_string(p))));
    long n;
    while (in >> n) {
      // insert reports false for a number already in the set, so an overlap of two pairs by a
      // single number is caught as well.
      EXPECT_TRUE(seen.insert(n).second) << n << " taken twice";
      EXPECT_TRUE(seen.insert(n + 1).second) << n + 1 << " taken twice";
    }
  }
  // Catches a log that is short or missing, which the duplicate checks alone would let pass.
  EXPECT_EQ(seen.size(), size_t{2 * kProcesses * kTakes});
  EXPECT_EQ(file_mode(dir / "SEQF"), 0600);
}

// Each case is cut where the envelope should end, so the size of the first part is the expected
// length. With two envelope lines the hosts chain up and the innermost user stays: b, then a, then
// alice gives b!a!alice, and carol is dropped. A >From line with no From line before it is no
// envelope, nor is a From line in the body.
TEST(Envelope, ReadsTheSenderAsRmailDoes) {
  struct Case {
    std::string envelope;  // the lines rmail reads
    std::string rest;
    const char* sender;
  } cases[] = {
      {"From carol Thu Dec 24 21:00:00 2026 remote from remote\n", "Subject: x\n\nbody\n", "remote!carol"},
      {"From carol Thu Dec 24 21:00:00 2026\n", "Subject: x\n", "carol"},
      {"From carol Thu Dec 24 21:00:00 2026 remote from b\n>From alice Thu Dec 24 20:00:00 2026 remote from a\n", "\n",
       "b!a!alice"},
      {"From carol Thu Dec 24 21:00:00 2026 remote from remote\r\n", "X: y\r\n", "remote!carol"},
      {"", "Subject: no envelope\n\nFrom here on\n", ""},
      {"", ">From carol x\n", ""},
      {"", "From carol", ""},
  };
  for (const Case& c : cases) {
    Envelope e = read_envelope(c.envelope + c.rest);
    EXPECT_EQ(e.sender, c.sender) << c.envelope << c.rest;
    EXPECT_EQ(e.length, c.envelope.size()) << c.envelope << c.rest;
  }
  // Writer and reader have to agree on the date text: 1800000000 must come back to the second, and
  // the host must return as the first part of the path.
  Envelope dated = read_envelope(envelope_line("alice", 1800000000, "caller"));
  EXPECT_EQ(dated.sender, "caller!alice");
  EXPECT_EQ(dated.date, 1800000000);
}

// Addresses end up as words of the execute file's rmail command, so a blank would split one
// recipient into two and a leading dash would turn it into an option.
TEST(Envelope, PlainAddresses) {
  for (const char* good : {"bob", "bob@remote", "remote!bob", "a.b+c@d"}) EXPECT_TRUE(plain_address(good)) << good;
  for (const char* bad : {"", "-oQ/tmp", "bob remote", "bob\n", "a\tb", "\x7f"}) EXPECT_FALSE(plain_address(bad)) << bad;
}

// A valid request that each test spoils in one respect. The fixed time lets the expected envelope
// line be computed. request() has one recipient, whereas request({}) passes an empty list and has
// none.
QueueRequest request(std::vector<std::string> to = {"bob@remote"}) {
  QueueRequest r;
  r.spool = "/nonexistent";
  r.host = "caller";
  r.sender = "alice@caller";
  r.recipients = std::move(to);
  r.now = 1800000000;
  return r;
}

// Number 7 names the data file and the next one, 8, the execute file, which is why numbers are
// taken in pairs. All four record headers carry the data file's name as their tag, including the
// two that belong to the execute file. The sender alice@caller is cut to alice in the S and U
// lines but stays whole in the envelope.
TEST(Records, OneMessageIsFourRecordsUnderOneTag) {
  std::string records, error;
  std::string message = "Subject: hi\n\nbody\n";
  ASSERT_EQ(build_records(request({"bob@remote", "erin@remote"}), message, 7, &records, &error), kExitOk) << error;
  std::string expected = "\x03" "C  D.callerN0007\n"
                         "S D.callerN0007 D.callerN0007 alice - D.callerN0007 0666\n"
                         "\x03" "D  D.callerN0007\n" +
                         envelope_line("alice@caller", 1800000000, "caller") + message +
                         "\x03" "C  D.callerN0007\n"
                         "S D.callerX0008 X.callerN0008 alice - D.callerX0008 0666\n"
                         "\x03" "X  D.callerN0007\n"
                         "U alice caller\nF D.callerN0007\nI D.callerN0007\nC rmail bob@remote erin@remote\n";
  EXPECT_EQ(records, expected);
}

// The sender is taken from --from first, then from the message's own From line, and is
// MAILER-DAEMON if neither gives one. The old envelope line is removed in each case, so the data
// holds just the new one.
TEST(Records, TheMessagesOwnEnvelopeAndLineEnds) {
  struct Case {
    const char* name;
    std::string sender;  // --from
    // A std::string with an explicit length where the bytes include a zero, which would end a
    // plain literal early: 6 bytes of header, 6 binary ones and a newline make 13.
    std::string message;
    std::string envelope_sender;
    std::string body;
  } cases[] = {
      {"a pipe transport's From line gives the sender", "", "From alice@caller Thu Dec 24 21:00:00 2026\nX: 1\n",
       "alice@caller", "X: 1\n"},
      {"--from wins over the From line", "ann", "From alice Thu Dec 24 21:00:00 2026\nX: 1\n", "ann", "X: 1\n"},
      {"relayed UUCP mail keeps its path", "", "From alice Thu Dec 24 21:00:00 2026 remote from far\nX: 1\n",
       "far!alice", "X: 1\n"},
      {"CR LF line ends become LF", "a", "X: 1\r\n\r\nbody\r\n", "a", "X: 1\n\nbody\n"},
      {"no sender at all", "", "X: 1\n", "MAILER-DAEMON", "X: 1\n"},
      {"binary bytes pass unchanged", "a", std::string("X: 1\n\n\x00\x01\xff\x80\x7f\x1a\n", 13), "a",
       std::string("X: 1\n\n\x00\x01\xff\x80\x7f\x1a\n", 13)},
  };
  for (const Case& c : cases) {
    QueueRequest r = request();
    r.sender = c.sender;
    std::string records, error;
    ASSERT_EQ(build_records(r, c.message, 1, &records, &error), kExitOk) << c.name << ": " << error;
    std::string data = envelope_line(c.envelope_sender, r.now, "caller") + c.body;
    // The search includes the start of the next record, so extra bytes after the body fail the
    // test as much as missing ones.
    EXPECT_NE(records.find("\x03" "D  D.callerN0001\n" + data + "\x03" "C"), std::string::npos) << c.name << "\n"
                                                                                                 << records;
  }
}

// 0x03 begins a record, so a message containing it could not be told from the records around it. A
// carriage return is accepted only as part of CR LF. The UUCP name becomes part of file names and
// of the bang path, which rules out a slash and a bang. Faults in that name give kExitTempFail,
// those in the message or an address kExitDataErr.
TEST(Records, WhatCannotBeCarriedIsRefused) {
  struct Case {
    const char* name;
    // Has the name of the helper function; in the initializers below, request still means the
    // function.
    QueueRequest request;
    std::string message;
    int code;
  } cases[] = {
      {"byte 0x03", request(), "X: 1\n\n\x03\n", kExitDataErr},
      {"a carriage return of its own", request(), "X: 1\n\na\rb\n", kExitDataErr},
      {"empty message", request(), "", kExitDataErr},
      {"only an envelope", request(), "From a Thu Dec 24 21:00:00 2026\n", kExitDataErr},
      {"a recipient that reads as an option", request({"-oQ/tmp"}), "X: 1\n", kExitDataErr},
      {"a recipient with a blank", request({"bob remote"}), "X: 1\n", kExitDataErr},
      {"no recipient", request({}), "X: 1\n", kExitUsage},
      {"no UUCP name", [] { QueueRequest r = request(); r.host.clear(); return r; }(), "X: 1\n", kExitTempFail},
      {"a UUCP name with a blank", [] { QueueRequest r = request(); r.host = "my host"; return r; }(), "X: 1\n",
       kExitTempFail},
      {"a UUCP name with a slash", [] { QueueRequest r = request(); r.host = "../x"; return r; }(), "X: 1\n",
       kExitTempFail},
      {"a UUCP name with a bang", [] { QueueRequest r = request(); r.host = "a!b"; return r; }(), "X: 1\n",
       kExitTempFail},
      {"a UUCP name that reads as an option", [] { QueueRequest r = request(); r.host = "-x"; return r; }(), "X: 1\n",
       kExitTempFail},
      {"a sender that reads as an option", [] { QueueRequest r = request(); r.sender = "-f"; return r; }(), "X: 1\n",
       kExitDataErr},
  };
  for (const Case& c : cases) {
    std::string records, error;
    EXPECT_EQ(build_records(c.request, c.message, 1, &records, &error), c.code) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// An entry without a file name is followed directly by the next entry's 0x03, and must neither
// take over that entry's lines nor be lost: c and d both have to appear, with file empty.
TEST(EmailIn, EntriesAndTheirRemoval) {
  std::string a = email_in_entry(s_command("D.remoteN0001"), "/w/$210622$.038");
  std::string b = email_in_entry(s_command("X.remoteN0002"), "/w/$210622$.039");
  std::string c = email_in_entry(s_command("D.remoteN0003"), "");  // did not arrive
  std::string d = email_in_entry(s_command("X.remoteN0004"), "");  // still coming
  std::string text = a + b + c + d;
  std::vector<InEntry> entries = parse_email_in(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].destination, "D.remoteN0001");
  EXPECT_EQ(entries[0].file, "/w/$210622$.038");
  EXPECT_EQ(entries[1].destination, "X.remoteN0002");
  EXPECT_EQ(entries[2].file, "");
  EXPECT_EQ(entries[3].destination, "X.remoteN0004");
  // begin and end are offsets into the parsed text, end being one past the entry's last CR LF.
  EXPECT_EQ(text.substr(entries[1].begin, entries[1].end - entries[1].begin), b);
  EXPECT_EQ(without_entries(text, {entries[0], entries[1]}), c + d);
  // Entries are given in reverse order here: the offsets refer to the original text, so removing
  // one must not shift the other.
  EXPECT_EQ(without_entries(text, {entries[3], entries[0]}), b + c);
}

// Only the last part of the listed name counts, after a slash or a backslash, and it is looked for
// in the spool whatever directory was listed. It must be a dollar sign, six digits, a dollar sign,
// a dot and three digits; anything else gives an empty path.
TEST(EmailIn, OnlyTemporaryNamesInTheSpool) {
  struct Case {
    const char* listed;
    const char* path;
  } cases[] = {
      {"/w/$210622$.038", "/s/$210622$.038"},
      {"mail/work/$000000$.999", "/s/$000000$.999"},
      {"$123456$.001", "/s/$123456$.001"},
      {"C:\\work\\$123456$.001", "/s/$123456$.001"},
      {"/etc/passwd", ""},
      {"../$123456$.001/..", ""},
      {"/w/$12345$.001", ""},
      {"/w/$1234567$.001", ""},
      {"/w/$123456$.01a", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(received_file_path("/s", c.listed), c.path) << c.listed;
}

TEST(ExecuteFile, OnlyRmailWithPlainNames) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"U root remote\nF D.remoteN0001\nI D.remoteN0001\nC rmail carol@caller\n", true},
      {"U root remote\r\nF D.remoteN0001\r\nI D.remoteN0001\r\nC rmail a b c\r\n", true},
      {"U root remote\nZ\nR root\nF D.r1 alias\nI D.r1\nC rmail carol\n", true},
      {"U root remote\nF D.r1\nI D.r1\nC cat /etc/passwd\n", false},
      {"U root remote\nF D.r1\nI D.r1\nC /usr/sbin/rmail carol\n", false},
      {"U root remote\nF D.r1\nI D.r1\nC rmail\n", false},
      {"U root remote\nF D.r1\nI D.r1\nC rmail -be carol\n", false},
      {"U root remote\nF ../../etc/passwd\nI ../../etc/passwd\nC rmail carol\n", false},
      {"U root remote\nF D.r1\nI /etc/passwd\nC rmail carol\n", false},
      {"U root remote\nF ~/x\nI ~/x\nC rmail carol\n", false},
      {"U root remote\nF D.r1\nC rmail carol\n", false},
      {"U root remote\nF D.r1\nI D.r1\n", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(acceptable_job(parse_execute_file(c.text), &why), c.accepted) << c.text << why;
    // why is filled by the call above, so these two checks must stay in this order. A refusal has
    // to give a reason and an acceptance none.
    EXPECT_EQ(why.empty(), c.accepted) << c.text;
  }
  ExecuteFile x = parse_execute_file("U root remote\nF D.r1 alias\nI D.r1\nC rmail a b\n");
  EXPECT_EQ(x.user, "root");
  EXPECT_EQ(x.system, "remote");
  // The second word of the F line, alias, is dropped.
  EXPECT_EQ(x.files, std::vector<std::string>{"D.r1"});
  EXPECT_EQ(x.input, "D.r1");
  EXPECT_EQ(x.command, (std::vector<std::string>{"rmail", "a", "b"}));
}

// The include comes after the first set, so its value wins, and the blank inside it is removed:
// "my sys" becomes mysys. In workdir, backslashes turn into slashes and the trailing one goes.
TEST(Settings, ScriptZeroGivesTheNameAndTheSpool) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "torvane.0",
                         "; default script\n"
                         "set caller_hostname  first\n"
                         "\tset workdir mail\\work\\\n"
                         "send \"ATZ\\13\"\n"
                         "include \"names.inc\"\n"));
  ASSERT_TRUE(write_file(dir / "names.inc", "set caller_hostname  my sys\n"));
  ScriptSettings s;
  ASSERT_TRUE(read_script_settings(dir / "torvane.0", &s));
  EXPECT_EQ(s.caller_hostname, "mysys");
  EXPECT_EQ(s.workdir, "mail/work");
  // A relative workdir is taken from the script's directory, not the current one, while an
  // absolute one stands as it is. A script named without a directory adds no "./" in front, and an
  // empty workdir then gives ".".
  EXPECT_EQ(spool_directory(dir / "torvane.0", s.workdir), dir / "mail/work");
  EXPECT_EQ(spool_directory(dir / "torvane.0", "/var/spool/x"), "/var/spool/x");
  EXPECT_EQ(spool_directory("torvane.0", ""), ".");
  EXPECT_EQ(spool_directory("torvane.0", "w"), "w");
  EXPECT_FALSE(read_script_settings(dir / "missing", &s));
}

}  // namespace
}  // namespace torvane_mail_test
