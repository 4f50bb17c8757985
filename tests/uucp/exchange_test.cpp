// The command exchange against a scripted remote over 'e' (the plainest
// framing): email.out records and tags, refusals, verdicts, role changes,
// email.in entries, the temporary files, and what the remote cannot decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/scripted_line.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/call_summary.h"
#include "uucp/conversation.h"
#include "uucp/f_codec.h"
#include "uucp/line.h"
#include "platform/system/regular_file.h"

namespace torvane_test {
namespace {

using torvane::shared;

std::string nul(size_t n) { return std::string(n, '\0'); }
std::string cmd(const std::string& text) { return text + nul(1); }
std::string message(const std::string& text) { return "\x10" + text + nul(1); }
std::string e_file(const std::string& data) {
  std::string digits = std::to_string(data.size());
  return digits + nul(20 - digits.size()) + data;
}

// The handshake into 'e', the exchange steps, then the hang-up message.
std::vector<LineStep> conversation(std::vector<LineStep> exchange) {
  std::vector<LineStep> all = {expect("\x10Scaller" + nul(1)), send(message("ROK") + message("Pe")),
                               expect(message("Ue"))};
  all.insert(all.end(), exchange.begin(), exchange.end());
  all.push_back(expect(message("OOOOOO")));
  all.push_back(expect(message("OOOOOO")));
  return all;
}

// The remote's side of our hang-up request when it has nothing more.
std::vector<LineStep> we_hang_up() {
  return {expect(cmd("H")), send(cmd("HY")), expect(cmd("HY")), send(cmd("HY")), expect(cmd("HY"))};
}

using Steps = std::vector<LineStep>;

std::vector<LineStep> operator+(std::vector<LineStep> a, const std::vector<LineStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fast sleeps and a fixed time of day, so that temporary names are known.
class FixedClock : public platform::Clock {
 public:
  void sleep_ms(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 5));
  }
  uint64_t now_ms() override { return fast_.now_ms(); }
  platform::TimeOfDay time_of_day() override { return {2026, 12, 22, 12, 34, 56, 78}; }

 private:
  platform::FastClock fast_{200};
};

std::string s_command(int n) {
  std::string d = "D.callerB000" + std::to_string(n);
  return "S " + d + " " + d + " alice - " + d + " 0666";
}
std::string x_command(int n) {
  std::string d = "D.callerX000" + std::to_string(n);
  return "S " + d + " X.callerX000" + std::to_string(n) + " alice - " + d + " 0666";
}
std::string x_text(const std::string& to, int n) {
  std::string d = "D.callerB000" + std::to_string(n);
  return "U alice caller\nF " + d + "\nI " + d + "\nC rmail " + to + "\n";
}

std::vector<std::string> directory(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

class Exchange : public ScriptedLineTest {
 protected:
  Exchange() : ScriptedLineTest(&clock_) {}
  void write_email_out(const std::string& dir, const std::string& text) {
    std::string path = dir + "/email.out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::vector<EmailInEntry> email_in(const std::string& dir) {
    std::vector<EmailInEntry> entries;
    std::string error;
    EXPECT_TRUE(parse_email_in(read_whole_file(dir + "/email.in"), &entries, &error)) << error;
    return entries;
  }
  FixedClock clock_;
};

TEST_F(Exchange, NothingToSendAsksToHangUpAtOnce) {
  ConversationSetup setup('e');
  line_ = install_line(conversation(we_hang_up()));
  torvane::run_uucp();
  EXPECT_EQ(shared().uucp_requested.load(), 0);
  EXPECT_EQ(ConversationSetup::hang_ups, 1);
  EXPECT_TRUE(read_whole_file(setup.workdir + "/email.in").empty());
}

// 'e' carries 8-bit data: from "Ue" on, every byte goes out with the
// port's automatic XON/XOFF off (a 0x13 in the data would stop our output),
// and the conversation gives the port its settings back at the end. 'f'
// keeps XON/XOFF throughout.
TEST_F(Exchange, EightBitProtocolRunsWithoutXonXoff) {
  struct Case {
    char letter;
    std::vector<LineStep> script;
    uint8_t flow_in_protocol;
  };
  const std::string h = "\x10Scaller" + nul(1);
  const Case cases[] = {
      {'e', conversation(we_hang_up()), 0x40},
      {'f',
       {expect(h), send(message("ROK") + message("Pf")), expect(message("Uf")), expect("H\r"), send("HY\r"),
        expect("HY\r"), send("HY\r"), expect("HY\r"), expect(message("OOOOOO")), expect(message("OOOOOO"))},
       0x43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    ConversationSetup setup(c.letter);
    line_ = install_line(c.script);
    const platform::DeviceControlBlock as_set_up{10, 10, 0x01, 0x43, 0x04, 0, 0, 0x11, 0x13};
    line_->set_dcb_for_test(as_set_up);
    torvane::run_uucp();
    const auto& writes = line_->flow_at_writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.front().flow, 0x43) << "the greeting's answer";
    for (size_t i = 1; i < writes.size(); ++i)
      EXPECT_EQ(writes[i].flow, c.flow_in_protocol) << visible(writes[i].bytes);
    EXPECT_EQ(line_->dcb().flow, 0x43);
    EXPECT_EQ(line_->dcb().read_timeout, 10);
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
  }
}

// The C record of a message's execute file and what follows it: one job.
std::string execute_job(const std::string& tag, int n, const std::string& to) {
  const std::string message = email_out_message(tag, n, "", to);
  return message.substr(message.rfind("\x03" "C"));
}

// Two messages go out record by record, carriage returns dropped, and no
// temporary copy is left. email.out is deleted when the remote has answered
// every file; a file it took whole but could not store (CN5, a verdict too:
// the call goes on) would fail the same way every call, so its job leaves
// the queue for email.failed, behind a note of the answer.
TEST_F(Exchange, SendsEveryRecordAndDeletesEmailOut) {
  struct Case {
    const char* last_verdict;
    bool put_aside;
  };
  for (const Case c : {Case{"CY", false}, Case{"CN5", true}}) {
    SCOPED_TRACE(c.last_verdict);
    ConversationSetup setup('e');
    std::string first = "Subject: one\r\n\r\nHello\r\n";
    std::string second = "no line end";
    write_email_out(setup.workdir, email_out_message("a", 1, first, "bob@remote") +
                                       email_out_message("b", 2, second, "dave@remote"));
    line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SY")),
                                       expect(e_file("Subject: one\n\nHello\n")), send(cmd("CY")),
                                       expect(cmd(x_command(1))), send(cmd("SY")), expect(e_file(x_text("bob@remote", 1))),
                                       send(cmd("CY")), expect(cmd(s_command(2))), send(cmd("SY")),
                                       expect(e_file(second)), send(cmd("CY")), expect(cmd(x_command(2))),
                                       send(cmd("SY")), expect(e_file(x_text("dave@remote", 2))),
                                       send(cmd(c.last_verdict))} +
                                      we_hang_up()));
    torvane::run_uucp();
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
    EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
    if (c.put_aside) {
      const std::string failed = read_whole_file(setup.workdir + "/email.failed");
      const std::string note = "\x03N  b\nCN5 from remote: the remote took the file but could not move it into place ";
      EXPECT_EQ(failed.substr(0, note.size()), note) << failed;
      const size_t records = failed.find('\n', note.size());
      ASSERT_NE(records, std::string::npos);
      EXPECT_EQ(failed.substr(records + 1), execute_job("b", 2, "dave@remote"));
      std::vector<std::string> left = directory(setup.workdir);
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"email.failed", "email.in"}));
    } else {
      EXPECT_EQ(directory(setup.workdir), std::vector<std::string>{"email.in"});
    }
  }
}

// SN (not SN8) skips the rest of the message: every record with the same
// tag, whatever its case; the next tag goes on. A temporary refusal (SN4:
// no work file now) leaves the message in email.out for the next call; a
// refusal for good (SN2: permission denied) takes it out of the queue into
// email.failed, behind a note of the answer, so that it is never offered
// again.
TEST_F(Exchange, RefusedMessageIsSkippedByTag) {
  struct Case {
    const char* answer;
    bool for_good;
  };
  for (const Case c : {Case{"SN4", false}, Case{"SN6", false}, Case{"SN2", true}, Case{"SN7", true},
                       Case{"SN", true}}) {
    SCOPED_TRACE(c.answer);
    ConversationSetup setup('e');
    const std::string refused =
        email_out_message("msg1", 1, "one\n", "bob@remote") + email_out_message("MSG1", 3, "three\n", "bob@remote");
    write_email_out(setup.workdir, refused + email_out_message("msg2", 2, "two\n", "dave@remote"));
    line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd(c.answer)), expect(cmd(s_command(2))),
                                            send(cmd("SY")), expect(e_file("two\n")), send(cmd("CY")),
                                            expect(cmd(x_command(2))), send(cmd("SY")),
                                            expect(e_file(x_text("dave@remote", 2))), send(cmd("CY"))} +
                                      we_hang_up()));
    torvane::run_uucp();
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
    // What the remote took goes; what it refused for now stays for the next
    // call, what it refused for good is put aside whole.
    if (c.for_good) {
      EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
      const std::string failed = read_whole_file(setup.workdir + "/email.failed");
      const std::string note = "\x03N  msg1\n" + std::string(c.answer) + " from remote: ";
      EXPECT_EQ(failed.substr(0, note.size()), note) << visible(failed);
      const size_t records = failed.find('\n', note.size()) + 1;
      EXPECT_EQ(failed.substr(records), refused);
      EXPECT_NE(screen_text().find("Message msg1 will never go"), std::string::npos) << screen_text();
    } else {
      EXPECT_EQ(read_whole_file(setup.workdir + "/email.out"), refused);
      EXPECT_FALSE(file_present(setup.workdir + "/email.failed"));
    }
  }
}

// Two calls at once with one work directory (two lines, or a call started
// by hand while cron's runs) would both send every message of email.out,
// and the remote would deliver each twice. Only one call sends: the one
// holding the lock on the work directory; another call sends nothing,
// leaves email.out as it is, and still takes what the remote has for us.
TEST_F(Exchange, OnlyOneCallAtATimeSendsEmailOut) {
  ConversationSetup setup('e');
  const std::string spool = email_out_message("a", 1, "one\n", "bob@remote");
  write_email_out(setup.workdir, spool);
  int other_call = ::open(setup.workdir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other_call, 0);
  ASSERT_EQ(::flock(other_call, LOCK_EX), 0);
  const std::string command = "S D.remoteN0001 D.remoteN0001 root - D.remoteN0001 0666";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SY")),
                                          send(e_file("for us\n")), expect(cmd("CY")), send(cmd("H")),
                                          expect(cmd("HY")), send(cmd("HY")), expect(cmd("HY"))}));
  torvane::run_uucp();
  std::string why;
  EXPECT_TRUE(line_->finished(&why)) << why;
  EXPECT_EQ(read_whole_file(setup.workdir + "/email.out"), spool);
  EXPECT_NE(screen_text().find("Another call is sending"), std::string::npos) << screen_text();
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(read_whole_file(entries[0].file), "for us\n");
  ::close(other_call);

  // With the other call gone, the next one sends.
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")),
                                          send(cmd("CY")), expect(cmd(x_command(1))), send(cmd("SY")),
                                          expect(e_file(x_text("bob@remote", 1))), send(cmd("CY"))} +
                                    we_hang_up()));
  torvane::run_uucp();
  EXPECT_TRUE(line_->finished(&why)) << why;
  EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
}

// A call ended by SIGKILL or a power loss leaves the part of the file it was
// receiving (or its copy of a record going out) in the work directory. The
// next call that sends from it sweeps such parts at its start; never a file
// email.in lists (it waits for torvane-mail deliver), nor the part another
// call is receiving now (it holds a lock on it), nor a file of another name.
TEST_F(Exchange, PartsLeftByAnEndedCallAreSweptAtTheNextOne) {
  ConversationSetup setup('e');
  auto make = [&](const std::string& name) {
    const std::string path = setup.workdir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "part", 4), 4);
    ::close(fd);
    return path;
  };
  const std::string left = make("$101112$.013");
  const std::string left_copy = make("$101112$.014");
  const std::string listed = make("$101112$.015");
  const std::string receiving = make("$101112$.016");
  const std::string other = make("notes$.txt");
  const std::string entry = std::string("\x03" "C\r\nS D.remoteN0001 D.remoteN0001 root - D.remoteN0001 0666\r\n") +
                            listed + "\r\n";
  {
    int fd = ::open((setup.workdir + "/email.in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
    ::close(fd);
  }
  int other_call = ::open(receiving.c_str(), O_RDWR);
  ASSERT_GE(other_call, 0);
  ASSERT_EQ(::flock(other_call, LOCK_EX), 0);
  line_ = install_line(conversation(we_hang_up()));
  torvane::run_uucp();
  ::close(other_call);
  std::string why;
  EXPECT_TRUE(line_->finished(&why)) << why;
  EXPECT_FALSE(file_present(left));
  EXPECT_FALSE(file_present(left_copy));
  EXPECT_TRUE(file_present(listed));
  EXPECT_TRUE(file_present(receiving));
  EXPECT_TRUE(file_present(other));
  EXPECT_EQ(read_whole_file(setup.workdir + "/email.in"), entry);
}

// SN8 (the remote has the file already) skips only to the next C record.
TEST_F(Exchange, AlreadyReceivedSkipsOnlyThatFile) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("m", 1, "one\n", "bob@remote"));
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SN8")), expect(cmd(x_command(1))),
                                     send(cmd("SY")), expect(e_file(x_text("bob@remote", 1))), send(cmd("CY"))} +
                                    we_hang_up()));
  torvane::run_uucp();
  // The file the remote had already counts as taken.
  EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
}

// A reply to an S command that is neither SY nor SN moves on to the next
// line: the D record behind it is still sent and its verdict awaited.
TEST_F(Exchange, OtherReplyGoesOnWithTheNextLine) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("m", 1, "one\n", "bob@remote"));
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("XY")), expect(e_file("one\n")),
                                          send(cmd("CY")), expect(cmd(x_command(1))), send(cmd("SY")),
                                          expect(e_file(x_text("bob@remote", 1))), send(cmd("CY"))} +
                                    we_hang_up()));
  torvane::run_uucp();
}

// Type letters in small letters: c is a command record; d leads to the
// verdict without sending data.
TEST_F(Exchange, SmallTypeLetters) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, "\x03" "c  t\n" + s_command(1) + "\n\x03" "d  t\nnot sent\n");
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SY")), send(cmd("CY"))} + we_hang_up()));
  torvane::run_uucp();
  EXPECT_NE(screen_text().find("Waiting for CY or CN"), std::string::npos);
}

// The remote hands over (HN) and sends: its R and X are refused, its file
// lands in a temporary file in workdir, listed in email.in; the port gets
// the transfer settings for the file and its own settings back after it.
TEST_F(Exchange, SlaveReceivesAndRefuses) {
  ConversationSetup setup('e');
  std::string data = all_bytes(300);
  std::string command = "S D.remoteN0001 D.remoteN0001 root - D.remoteN0001 0666  ";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd("R D.x D.y root -")),
                                     expect(cmd("RN2")), send(cmd("X a b")), expect(cmd("XN")), send(cmd(command)),
                                     expect(cmd("SY")), send(e_file(data)), expect(cmd("CY")), send(cmd("H ")),
                                     expect(cmd("HY")), send(cmd("HY")), expect(cmd("HY"))}));
  platform::DeviceControlBlock before = line_->dcb();
  torvane::run_uucp();
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, command);
  EXPECT_EQ(entries[0].file, setup.workdir + "/$123456$.078");
  EXPECT_TRUE(read_whole_file(entries[0].file) == data);
  EXPECT_EQ(line_->dcb_sets(), 2);
  EXPECT_EQ(line_->dcb().read_timeout, before.read_timeout);
  EXPECT_EQ(line_->dcb().timeout_flags, before.timeout_flags);
}

// What is not a regular file under the name email.out is not read: a FIFO
// used to hold the open until the watchdog ended the call, a device fed
// the exchange without end. The error is shown and this side asks to hang
// up at once, as for a file that cannot be opened.
TEST_F(Exchange, EmailOutThatIsNotAFileIsReportedAndNothingSent) {
  struct Case {
    const char* what;
    int (*make)(const char* path);
    int error;
  } cases[] = {
      {"fifo", [](const char* p) { return ::mkfifo(p, 0600); }, torvane::kNotRegularFile},
      {"device", [](const char* p) { return ::symlink("/dev/zero", p); }, torvane::kNotRegularFile},
      {"directory", [](const char* p) { return ::mkdir(p, 0700); }, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConversationSetup setup('e');
    std::string path = setup.workdir + "/email.out";
    ASSERT_EQ(c.make(path.c_str()), 0);
    line_ = install_line(conversation(we_hang_up()));
    torvane::capture_stdout();
    torvane::run_uucp();
    std::string out = torvane::captured_stdout();
    EXPECT_NE(out.find("\r\n\a Error " + std::to_string(c.error) + " opening \"" + path + "\"\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ConversationSetup::hang_ups, 1);
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);  // left where it was
  }
}

// An email.in that is not a file would take the call's entries into a FIFO
// that nobody reads (or a directory): the error is shown and the call ends
// as when email.in cannot be opened, before anything is exchanged.
TEST_F(Exchange, EmailInThatIsNotAFileEndsTheCall) {
  struct Case {
    const char* what;
    int (*make)(const char* path);
    int error;
    const char* words;
  } cases[] = {
      {"fifo", [](const char* p) { return ::mkfifo(p, 0600); }, torvane::kNotRegularFile, "not a regular file"},
      {"directory", [](const char* p) { return ::mkdir(p, 0700); }, EISDIR, "a directory, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConversationSetup setup('e');
    std::string path = setup.workdir + "/email.in";
    ASSERT_EQ(c.make(path.c_str()), 0);
    write_email_out(setup.workdir, email_out_message("t1", 1, "hello\n", "bob"));
    line_ = install_line(conversation({}));
    torvane::capture_stdout();
    torvane::run_uucp();
    std::string out = torvane::captured_stdout();
    EXPECT_NE(out.find("\r\n\a Error " + std::to_string(c.error) + " opening \"" + path + "\" for append\r\n \"" +
                       path + "\" is " + c.words + "\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ConversationSetup::hang_ups, 1);
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);  // left where it was
    EXPECT_EQ(::lstat((setup.workdir + "/email.out").c_str(), &st), 0);  // offered again next time
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
  }
}

// The mode in the remote's S command is not taken: a received file is for
// the owner alone and never runs.
TEST_F(Exchange, ReceivedFilesAreForTheOwnerOnly) {
  ConversationSetup setup('e');
  std::string command = "S D.remoteN0001 D.remoteN0001 root - D.remoteN0001 04777";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SY")),
                                     send(e_file("#!/bin/sh\n")), expect(cmd("CY")), send(cmd("H")),
                                     expect(cmd("HY")), send(cmd("HY")), expect(cmd("HY"))}));
  ::umask(0);
  torvane::run_uucp();
  ::umask(022);
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(entries[0].file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Nothing the remote names decides where a file goes, and a command cannot
// forge lines of email.in.
TEST_F(Exchange, RemoteNamesDoNotChooseLocalPaths) {
  ConversationSetup setup('e');
  std::string command = "S /etc/passwd /etc/passwd root - /etc/passwd 0666\r\n/etc/shadow\r\n\x03" "C";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SY")),
                                     send(e_file("x")), expect(cmd("CY")), send(cmd("H")), expect(cmd("HY")),
                                     send(cmd("HY")), expect(cmd("HY"))}));
  torvane::run_uucp();
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command.find_first_of("\r\n\x03"), std::string::npos);
  EXPECT_EQ(entries[0].file.rfind(setup.workdir + "/$", 0), 0u);
  EXPECT_EQ(read_whole_file(entries[0].file), "x");
}

// A file that does not arrive gets no verdict (uucico drops a file on any
// CN for good): the call ends there, and the remote sends it again in the
// next one. Its entry has no file line, and no partial file stays.
TEST_F(Exchange, FailedFileIsListedWithoutNameAndEndsTheCall) {
  ConversationSetup setup('e');
  std::string command = "S D.a D.a root - D.a 0666";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SY")),
                                     send("garbled" + nul(13))}));
  torvane::run_uucp();
  std::string why;
  EXPECT_TRUE(line_->finished(&why)) << why;
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, command);
  EXPECT_TRUE(entries[0].file.empty());
  EXPECT_EQ(directory(setup.workdir), std::vector<std::string>{"email.in"});
}

// A file that cannot be kept here is refused before it comes, with SN4
// ("try later"), and the call goes on: here every temporary name the clock
// gives is taken. Nothing is listed in email.in for it.
TEST_F(Exchange, AFileThatCannotBeKeptIsRefusedBeforeItComes) {
  ConversationSetup setup('e');
  // Every name the clock gives is taken by a file that came earlier and
  // waits in email.in for torvane-mail deliver.
  std::string waiting;
  for (int n = 0; n < 1000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/$123456$.%03d", n);
    ::close(::open((setup.workdir + name).c_str(), O_WRONLY | O_CREAT, 0600));
    waiting += "\x03" "C\r\nS D.b D.b root - D.b 0666\r\n" + setup.workdir + name + "\r\n";
  }
  {
    int fd = ::open((setup.workdir + "/email.in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    ::close(fd);
  }
  std::string command = "S D.a D.a root - D.a 0666";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SN4")),
                                     send(cmd("H")), expect(cmd("HY")), send(cmd("HY")), expect(cmd("HY"))}));
  torvane::run_uucp();
  std::string why;
  EXPECT_TRUE(line_->finished(&why)) << why;
  EXPECT_EQ(read_whole_file(setup.workdir + "/email.in"), waiting);
  EXPECT_NE(torvane::uucp::call_summary_text().find("Ended normally"), std::string::npos);
}

// A file in workdir under the name the clock gives (one that came earlier
// and waits for torvane-mail deliver) is never replaced: the next number is
// used.
TEST_F(Exchange, TemporaryNamesNeverReplaceAFile) {
  ConversationSetup setup('e');
  std::string old = setup.workdir + "/$123456$.078";
  {
    int fd = ::open(old.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
    const std::string entry = "\x03" "C\r\nS D.b D.b root - D.b 0666\r\n" + old + "\r\n";
    fd = ::open((setup.workdir + "/email.in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
    ::close(fd);
  }
  std::string command = "S D.a D.a root - D.a 0666";
  line_ = install_line(conversation(Steps{expect(cmd("H")), send(cmd("HN")), send(cmd(command)), expect(cmd("SY")),
                                     send(e_file("new")), expect(cmd("CY")), send(cmd(command)), expect(cmd("SY")),
                                     send(e_file("newer")), expect(cmd("CY")), send(cmd("H")), expect(cmd("HY")),
                                     send(cmd("HY")), expect(cmd("HY"))}));
  torvane::run_uucp();
  EXPECT_EQ(read_whole_file(old), "old");
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].file, old);
  EXPECT_EQ(entries[1].file, setup.workdir + "/$123456$.079");
  EXPECT_EQ(read_whole_file(entries[1].file), "new");
  EXPECT_EQ(entries[2].file, setup.workdir + "/$123456$.080");
  EXPECT_EQ(read_whole_file(entries[2].file), "newer");
}

// CYM: the remote has work. As uucico does, it stays slave and waits for
// our next command: we go on with our records, and our hang-up request,
// answered HN, hands it the master role. Its H then finds nothing left here.
TEST_F(Exchange, CymIsTakenAsCyAndTheRemotesWorkComesAtOurHangUp) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote"));
  std::string incoming = "S D.r D.r root - D.r 0666";
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")),
                                     send(cmd("CYM")), expect(cmd(x_command(1))), send(cmd("SY")),
                                     expect(e_file(x_text("bob@remote", 1))), send(cmd("CY")), expect(cmd("H")),
                                     send(cmd("HN")), send(cmd(incoming)), expect(cmd("SY")), send(e_file("theirs")),
                                     expect(cmd("CY")), send(cmd("H")), expect(cmd("HY")), send(cmd("HY")),
                                     expect(cmd("HY"))}));
  torvane::run_uucp();
  EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(read_whole_file(entries[0].file), "theirs");
}

// The report printed when the program ends after the call: the remote, the
// protocol, each file with its name on the other side and its size, and
// how the call ended; a file that did not arrive is marked.
TEST_F(Exchange, TheCallSummaryListsTheFilesAndTheEnd) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote"));
  std::string incoming = "S D.r D.remoteN0001 root - D.r 0666";
  // The remote's CYM is taken as CY; its files come after our H (HN).
  line_ = install_line(conversation(Steps{expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")),
                                     send(cmd("CYM")), expect(cmd(x_command(1))), send(cmd("SY")),
                                     expect(e_file(x_text("bob@remote", 1))), send(cmd("CY")), expect(cmd("H")),
                                     send(cmd("HN")), send(cmd(incoming)), expect(cmd("SY")), send(e_file("theirs")),
                                     expect(cmd("CY")), send(cmd("S D.a D.lost root - D.a 0666")), expect(cmd("SY")),
                                     send("garbled" + nul(13))}));
  torvane::run_uucp();
  const std::string x_size = std::to_string(x_text("bob@remote", 1).size()) + " bytes";
  EXPECT_EQ(torvane::uucp::call_summary_text(),
            "UUCP call with \"remote\", protocol 'e'\r\n"
            "  sent      D.callerB0001                 4 bytes\r\n"
            "  sent      X.callerX0001            " + std::string(12 - x_size.size(), ' ') + x_size + "\r\n"
            "  received  D.remoteN0001                 6 bytes\r\n"
            "  received  D.lost" + std::string(18 + 1 + 12, ' ') + "  (failed)\r\n"
            "  2 files sent, 1 received\r\n"
            "  A file did not arrive whole: the call ended, and the remote keeps the file\r\n");
}

// The line dropping in the middle is the end the report gives.
TEST_F(Exchange, TheCallSummaryTellsOfALostCarrier) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote"));
  line_ = install_line({expect("\x10Scaller" + nul(1)), send(message("ROK") + message("Pe")), expect(message("Ue")),
                        expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")), drop_carrier(),
                        send(cmd("CY"))});
  torvane::run_uucp();
  const std::string text = torvane::uucp::call_summary_text();
  EXPECT_NE(text.find("  sent      D.callerB0001                 4 bytes\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  The line dropped (carrier lost) before the hang-up\r\n"), std::string::npos) << text;
}

// Losing the carrier ends the exchange at once: no hang-up message, and
// email.out stays for the next call.
TEST_F(Exchange, LostCarrierEndsWithoutHangUp) {
  ConversationSetup setup('e');
  write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote"));
  line_ = install_line({expect("\x10Scaller" + nul(1)), send(message("ROK") + message("Pe")), expect(message("Ue")),
                        expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")), drop_carrier(),
                        send(cmd("CY"))});
  torvane::run_uucp();
  EXPECT_TRUE(file_present(setup.workdir + "/email.out"));
  EXPECT_EQ(ConversationSetup::hang_ups, 0);
  EXPECT_EQ(shared().uucp_requested.load(), 1);
}

// The 'f' form of the same handshake, a file as the line carries it, and a
// command.
std::vector<LineStep> f_conversation(std::vector<LineStep> exchange) {
  std::vector<LineStep> all = {expect("\x10Scaller" + nul(1)), send(message("ROK") + message("Pf")),
                               expect(message("Uf"))};
  all.insert(all.end(), exchange.begin(), exchange.end());
  all.push_back(expect(message("OOOOOO")));
  all.push_back(expect(message("OOOOOO")));
  return all;
}
std::string f_file(const std::string& data) {
  std::string out;
  uint16_t checksum = torvane::uucp::kFChecksumStart;
  for (unsigned char b : data) {
    uint8_t two[2];
    out.append(reinterpret_cast<const char*>(two), torvane::uucp::f_encode_byte(b, two));
    checksum = torvane::uucp::f_checksum_add(checksum, b);
  }
  char marker[torvane::uucp::kFEndMarkerSize + 1];
  torvane::uucp::f_end_marker(checksum, marker);
  return out + marker;
}
std::string f_cmd(const std::string& text) { return text + "\r"; }

// uucico gives up on a file (Q after its third bad copy) and hangs up at
// once. The message it took is struck from email.out; the one it gave up on
// and the one never reached stay whole for the next call, so that nothing
// is lost and nothing is sent twice.
TEST_F(Exchange, RemoteGivingUpLeavesWhatItDidNotTakeInEmailOut) {
  ConversationSetup setup('f');
  write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote") +
                                     email_out_message("b", 2, "two\n", "dave@remote") +
                                     email_out_message("c", 3, "three\n", "eve@remote"));
  const std::string hang_up = message("OOOOOOO") + message("OOOOOOO");
  line_ = install_line(f_conversation(Steps{
      expect(f_cmd(s_command(1))), send(f_cmd("SY")), expect(f_file("one\n")), send("G\rCY\r"),
      expect(f_cmd(x_command(1))), send(f_cmd("SY")), expect(f_file(x_text("bob@remote", 1))), send("G\rCY\r"),
      expect(f_cmd(s_command(2))), send(f_cmd("SY")), expect(f_file("two\n")), send("Q\r" + hang_up)}));
  torvane::run_uucp();
  // The message it gave up on goes behind the other, so that the next call
  // sends the other first, whatever becomes of this one.
  EXPECT_EQ(read_whole_file(setup.workdir + "/email.out"),
            email_out_message("c", 3, "three\n", "eve@remote") + email_out_message("b", 2, "two\n", "dave@remote"));
  EXPECT_EQ(directory(setup.workdir).size(), 2u);  // email.in beside it, no copy left behind
}

// The remote goes silent in the middle of the call, and the real watchdog
// ends the process from its own thread. What the remote confirmed before
// that is struck from email.out all the same, as after any other ending:
// the next call sends the rest, and only the rest. A file sent without a
// verdict stays (the watchdog's closed port is no verdict, nor is a lost
// carrier, where the watchdog and the conversation race to the end); the
// message the call ended at goes behind the rest, so that a job the remote
// never answers cannot stop every later call at the same place.
TEST_F(Exchange, WatchdogEndingTheCallStrikesWhatTheRemoteConfirmed) {
  const Steps first_message = {expect(cmd(s_command(1))), send(cmd("SY")), expect(e_file("one\n")), send(cmd("CY")),
                               expect(cmd(x_command(1))), send(cmd("SY")), expect(e_file(x_text("bob@remote", 1))),
                               send(cmd("CY"))};
  const std::string second = email_out_message("b", 2, "two\n", "dave@remote");
  const std::string third = email_out_message("c", 3, "three\n", "eve@remote");
  struct Case {
    const char* silent_at;
    Steps before_silence;
    std::string stays;
    bool carrier_lost = false;
  };
  const Case cases[] = {
      {"the answer to the next S command", {expect(cmd(s_command(2)))}, third + second},
      {"the verdict on the next file", {expect(cmd(s_command(2))), send(cmd("SY")), expect(e_file("two\n"))},
       third + second},
      {"the verdict on the execute file",
       {expect(cmd(s_command(2))), send(cmd("SY")), expect(e_file("two\n")), send(cmd("CY")),
        expect(cmd(x_command(2))), send(cmd("SY")), expect(e_file(x_text("dave@remote", 2)))},
       third + execute_job("b", 2, "dave@remote")},
      {"the verdict, the carrier lost",
       {expect(cmd(s_command(2))), send(cmd("SY")), expect(e_file("two\n")), drop_carrier()}, third + second, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_at);
    ConversationSetup setup('e', true);
    shared().uucp_timeout = 1;
    write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote") + second + third);
    Steps script = {expect("\x10Scaller" + nul(1)), send(message("ROK") + message("Pe")), expect(message("Ue"))};
    script = script + first_message + c.before_silence + Steps{silence()};
    // The child's copy of the line plays the script; this one stays unused.
    install_line(script);
    ConversationResult r = run_uucp_in_child();
    if (!c.carrier_lost) {
      EXPECT_FALSE(r.returned);
      EXPECT_EQ(r.exit_status, 1);
    }
    EXPECT_EQ(read_whole_file(setup.workdir + "/email.out"), c.stays);
  }
}

// Over 'f' the verdict after a file may come damaged. A C with its second
// letter damaged after the remote's G is taken as CY: the job goes from
// email.out. A damaged verdict after a file the remote did not answer G
// keeps it. CN5 after G (whole, but not stored) puts it aside for good.
TEST_F(Exchange, DamagedVerdictsOverFDecideWhatStays) {
  struct Case {
    const char* answer;  // to the message's execute file
    bool stays;
    bool put_aside = false;
  };
  const Case cases[] = {{"G\rCY\r", false}, {"G\rC\x05", false}, {"G\rCZ\r", false}, {"\x07\rCY\r", false},
                        {"G\rCN5\r", false, true}, {"X\rC?\r", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.answer));
    torvane::uucp::line_reset();
    ConversationSetup setup('f');
    write_email_out(setup.workdir, email_out_message("a", 1, "one\n", "bob@remote"));
    line_ = install_line(f_conversation(Steps{
        expect(f_cmd(s_command(1))), send(f_cmd("SY")), expect(f_file("one\n")), send("G\rCY\r"),
        expect(f_cmd(x_command(1))), send(f_cmd("SY")), expect(f_file(x_text("bob@remote", 1))), send(c.answer),
        expect(f_cmd("H")), send(f_cmd("HY")), expect(f_cmd("HY")), send(f_cmd("HY")), expect(f_cmd("HY"))}));
    torvane::run_uucp();
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
    if (c.stays)
      EXPECT_EQ(read_whole_file(setup.workdir + "/email.out"), execute_job("a", 1, "bob@remote"));
    else
      EXPECT_FALSE(file_present(setup.workdir + "/email.out"));
    const std::string failed = read_whole_file(setup.workdir + "/email.failed");
    if (c.put_aside)
      EXPECT_NE(failed.find(execute_job("a", 1, "bob@remote")), std::string::npos) << failed;
    else
      EXPECT_EQ(failed, "");
  }
}

// uucico as sender gives up on a file we asked for again (its own limit of
// copies) and hangs up where the next copy would be: the call ends there,
// without waiting through quiet periods for a file that will not come.
TEST_F(Exchange, RemoteHangingUpInsteadOfAFileEndsTheCall) {
  ConversationSetup setup('f');
  const std::string command = "S D.remoteN0001 D.remoteN0001 root - D.remoteN0001 0666  ";
  const std::string damaged = "abc~~0000\r";
  line_ = install_line(f_conversation(Steps{expect(f_cmd("H")), send(f_cmd("HN")), send(f_cmd(command)),
                                            expect(f_cmd("SY")), send(damaged), expect("R\r"),
                                            send(message("OOOOOOO") + message("OOOOOOO"))}));
  torvane::run_uucp();
  std::vector<EmailInEntry> entries = email_in(setup.workdir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file, "");
}

}  // namespace
}  // namespace torvane_test
