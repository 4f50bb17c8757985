// The conversation against the real Taylor uucico, one row per protocol.
//
// A row whose protocol is not built yet has ready = false and is skipped;
// whoever builds it switches its row on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ostream>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/line_relay.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/conversation.h"

namespace torvane_test {
namespace {

struct ProtocolRow {
  char letter;
  bool ready;
  // The largest file of the table in each direction: our 't' and 'y'
  // senders pause after every block, so their files stay small.
  size_t large_send;
  size_t large_receive;
};

constexpr ProtocolRow kRows[] = {
    {'g', true, 1 << 20, 1 << 20},
    {'f', true, 1 << 20, 1 << 20},
    {'t', true, 2000, 1 << 20},
    {'e', true, 1 << 20, 1 << 20},
    {'y', true, 8000, 1 << 20},
};

void PrintTo(const ProtocolRow& row, std::ostream* os) { *os << "'" << row.letter << "'"; }

std::string skip_reason(const ProtocolRow& row) {
  std::string why;
  if (!UucicoPeer::available(&why)) return why;
  if (!row.ready) return std::string("the '") + row.letter + "' protocol is not built yet";
  return "";
}

// The bytes an email.out record cannot carry: 0x03 starts a record, and
// carriage returns are dropped (the mail software writes CR LF).
const std::string kNotInRecords = "\x03\r";

struct SendCase {
  ProtocolRow row;
  size_t first;
  size_t second;
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << "'" << c.row.letter << "' " << c.first << "+" << c.second << " bytes";
}

std::string send_case_name(const ::testing::TestParamInfo<SendCase>& info) {
  auto size = [](size_t n) { return n >= 1000 ? std::to_string(n / 1000) + "k" : std::to_string(n); };
  return std::string(1, info.param.row.letter) + "_" + size(info.param.first) + "_" + size(info.param.second);
}

std::vector<SendCase> send_cases() {
  std::vector<SendCase> out;
  for (const ProtocolRow& row : kRows) {
    out.push_back({row, 0, 1});
    out.push_back({row, 63, 64});
    out.push_back({row, 65, 128});
    out.push_back({row, row.large_send, 1});
  }
  return out;
}

class SendMail : public ::testing::TestWithParam<SendCase> {};

// Two messages in email.out reach the remote's rmail byte for byte, and
// email.out is gone afterwards.
TEST_P(SendMail, BothMessagesAreDelivered) {
  const SendCase& c = GetParam();
  if (std::string why = skip_reason(c.row); !why.empty()) GTEST_SKIP() << why;
  ConversationSetup setup(c.row.letter, true);
  ASSERT_FALSE(setup.workdir.empty());

  std::string first = all_bytes(c.first, kNotInRecords);
  std::string second = all_bytes(c.second + 7, kNotInRecords).substr(7);
  std::string spool = email_out_message("first", 1, first, "bob@remote") +
                      email_out_message("second", 2, second, "dave@remote");
  std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, spool.data(), spool.size()), static_cast<ssize_t>(spool.size()));
  ::close(fd);

  UucicoPeer peer({.protocols = std::string(1, c.row.letter)});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();

  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  if (r.returned) {
    EXPECT_EQ(r.hang_ups, 1);
  }
  EXPECT_FALSE(file_present(email_out));
  EXPECT_EQ(peer.wait_exit(15000), 0);
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_TRUE(peer.mailbox("bob@remote") == first) << "first message differs: " << peer.mailbox("bob@remote").size()
                                                   << " bytes delivered, " << first.size() << " sent";
  EXPECT_TRUE(peer.mailbox("dave@remote") == second) << "second message differs";
}

INSTANTIATE_TEST_SUITE_P(Protocols, SendMail, ::testing::ValuesIn(send_cases()), send_case_name);

class ReceiveMail : public ::testing::TestWithParam<ProtocolRow> {};
class BothWays : public ::testing::TestWithParam<ProtocolRow> {};

std::string row_name(const ::testing::TestParamInfo<ProtocolRow>& info) {
  return std::string(1, info.param.letter == 'T' ? 'U' : info.param.letter);
}

// The remote has a mail message and files of every size for us: it answers
// our H with HN, and each file arrives whole in a temporary file that
// email.in lists under its C marker and S command.
TEST_P(ReceiveMail, EveryFileArrivesInATemporaryFile) {
  const ProtocolRow& row = GetParam();
  if (std::string why = skip_reason(row); !why.empty()) GTEST_SKIP() << why;
  ConversationSetup setup(row.letter, true);
  ASSERT_FALSE(setup.workdir.empty());

  UucicoPeer peer({.protocols = std::string(1, row.letter)});
  ASSERT_TRUE(peer.prepare());
  std::string message = "From: carol\n\n" + all_bytes(3000);
  ASSERT_TRUE(peer.queue_mail("carol@caller", message));
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{128}, row.large_receive}) {
    files.emplace_back("file" + std::to_string(n), all_bytes(n + n % 7).substr(n % 7));
    ASSERT_TRUE(peer.queue_file(files.back().first, files.back().second));
  }
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();

  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);

  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  // The mail is a data file and an execute file; then one file per job.
  ASSERT_EQ(entries.size(), files.size() + 2);
  bool message_seen = false;
  for (const EmailInEntry& e : entries) {
    EXPECT_EQ(e.command.rfind("S ", 0), 0u) << e.command;
    ASSERT_FALSE(e.file.empty()) << "no file for " << e.command;
    EXPECT_EQ(e.file.rfind(setup.workdir + "/$", 0), 0u) << e.file;
    std::string got = read_whole_file(e.file);
    if (got == message) message_seen = true;
    for (const auto& [name, contents] : files) {
      if (e.command.find(" ~/" + name + " ") != std::string::npos) {
        EXPECT_EQ(got.size(), contents.size()) << name;
        EXPECT_TRUE(got == contents) << name << " differs";
      }
    }
  }
  EXPECT_TRUE(message_seen) << "the mail's data file did not arrive whole";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReceiveMail, ::testing::ValuesIn(kRows), row_name);

// --- refusals and endings

class RealPeerEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!UucicoPeer::available(&why)) GTEST_SKIP() << why;
  }
};

// A remote that does not know us answers "RY..."; no protocol is chosen and
// the spool files stay untouched.
TEST_F(RealPeerEndings, UnknownCallerIsRefused) {
  ConversationSetup setup('t');
  UucicoPeer peer({.protocols = "t", .system = "somebody"});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.uucp_requested, 0);
  EXPECT_EQ(r.hang_ups, 1);
  EXPECT_FALSE(file_present(setup.workdir + "/email.in"));
  EXPECT_NE(peer.wait_exit(15000), -1);
  EXPECT_NE(peer.log().find("unknown"), std::string::npos) << peer.log();
  EXPECT_NE(r.screen.find(" Error: Caller \"caller\" Unknown to Remote"), std::string::npos) << r.screen;
}

// The remote offers only protocols we lack: "UN" goes out and the
// conversation ends without the hang-up message.
TEST_F(RealPeerEndings, NoCommonProtocolSendsUN) {
  ConversationSetup setup('g');
  UucicoPeer peer({.protocols = "iaG"});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.uucp_requested, 0);
  EXPECT_EQ(r.hang_ups, 1);
  EXPECT_FALSE(file_present(setup.workdir + "/email.in"));
  EXPECT_NE(peer.wait_exit(15000), -1);
  EXPECT_NE(r.screen.find(" Error: No Supported Protocols!"), std::string::npos) << r.screen;
  std::string debug = peer.debug();
  EXPECT_NE(debug.find("Got \"\\020UN\\000\""), std::string::npos) << debug;
  EXPECT_EQ(debug.find("OOOOOO"), std::string::npos);
}

// The line dies in the middle of the call, with the carrier still on:
// nothing passes either way once our S command for the second message is
// going out, and the real watchdog ends the process. The message uucico
// took (it answered CY to both its files) is gone from email.out; the two
// it never saw stay whole for the next call, the one the call ended at
// behind the other, so that a job the remote never answers cannot stop
// every call at the same place. The next call, on a sound line, brings both
// (uucico takes the file as rewritten), each once.
TEST_F(RealPeerEndings, AWatchdogEndingStrikesOnlyWhatTheRemoteTook) {
  ConversationSetup setup('e', true);
  ASSERT_FALSE(setup.workdir.empty());
  torvane::SharedState& s = torvane::shared();
  s.uucp_timeout = 1;  // the watchdog's 60 idle samples: a minute
  const std::string first = email_out_message("a", 1, "one\n", "bob@remote");
  const std::string second = email_out_message("b", 2, "two\n", "dave@remote");
  const std::string third = email_out_message("c", 3, "three\n", "eve@remote");
  const std::string rest = second + third;
  const std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, (first + rest).data(), first.size() + rest.size()),
            static_cast<ssize_t>(first.size() + rest.size()));
  ::close(fd);

  LineFaults to_remote;
  to_remote.dead_after = "S D.callerB0002 ";
  LineRelay relay(to_remote, LineFaults{});
  ASSERT_TRUE(relay.start());
  UucicoPeer peer({.protocols = "e", .line_path = relay.remote_path()});
  ASSERT_TRUE(peer.prepare());
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(relay.program_path(), false, &handle), 0) << platform::serial_last_error();
  s.com_handle = handle;
  s.carrier_present = platform::kCarrierDetect;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(read_whole_file(email_out), third + second);
  peer.kill_peer();
  platform::serial_close(handle);
  s.com_handle = 0;
  relay.stop();
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_EQ(peer.mailbox("bob@remote"), "one\n");
  EXPECT_EQ(peer.mailbox("dave@remote"), "");

  peer.set_line_path("");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult again = run_uucp_in_child();
  EXPECT_TRUE(again.ended_cleanly()) << "exit status " << again.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_FALSE(file_present(email_out));
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_EQ(peer.mailbox("bob@remote"), "one\n");
  EXPECT_EQ(peer.mailbox("dave@remote"), "two\n");
  EXPECT_EQ(peer.mailbox("eve@remote"), "three\n");
}

// The parts of the work directory that are no file email.in lists.
std::vector<std::string> unlisted_parts(const std::string& workdir) {
  const std::string listed = read_whole_file(workdir + "/email.in");
  std::vector<std::string> parts;
  if (DIR* d = ::opendir(workdir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] == '$' && listed.find(e->d_name) == std::string::npos) parts.push_back(e->d_name);
    ::closedir(d);
  }
  return parts;
}

// Waits (on inotify, up to limit_ms) until a part in workdir holds at least
// size bytes; its name, or "".
std::string wait_for_part(const std::string& workdir, off_t size, int limit_ms) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, workdir.c_str(), IN_CREATE | IN_MODIFY) < 0) return "";
  std::string found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : unlisted_parts(workdir)) {
      struct stat st;
      if (::stat((workdir + "/" + name).c_str(), &st) == 0 && st.st_size >= size) found = name;
    }
    if (!found.empty()) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char events[4096];
      if (::read(watch, events, sizeof events) < 0) break;
    }
  }
  ::close(watch);
  return found;
}

// A call ended by SIGKILL in the middle of a file (as a power loss ends it)
// runs no last step and leaves the part it was receiving. The next call
// sweeps it; the file comes again whole, once.
TEST_F(RealPeerEndings, APartLeftBySigkillIsSweptByTheNextCall) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  torvane::SharedState& s = torvane::shared();
  const std::string message = "From: carol\n\n" + all_bytes(200000) + "CUT THE LINE HERE" + all_bytes(100000);
  LineFaults to_program;
  to_program.dead_after = "CUT THE LINE HERE";
  LineRelay relay(LineFaults{}, to_program);
  ASSERT_TRUE(relay.start());
  UucicoPeer peer({.protocols = "g", .line_path = relay.remote_path()});
  ASSERT_TRUE(peer.prepare());
  ASSERT_TRUE(peer.queue_mail("carol@caller", message));
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(relay.program_path(), false, &handle), 0) << platform::serial_last_error();
  s.com_handle = handle;
  s.carrier_present = platform::kCarrierDetect;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  std::fflush(stdout);
  const pid_t call = ::fork();
  ASSERT_GE(call, 0);
  if (call == 0) {
    torvane::run_uucp();
    _exit(0);
  }
  const std::string part = wait_for_part(setup.workdir, 65536, 60000);
  ::kill(call, SIGKILL);
  int status = 0;
  ::waitpid(call, &status, 0);
  ASSERT_FALSE(part.empty()) << "no part of the file came";
  EXPECT_EQ(unlisted_parts(setup.workdir), std::vector<std::string>{part}) << "SIGKILL leaves the part";
  peer.kill_peer();
  platform::serial_close(handle);
  s.com_handle = 0;
  relay.stop();

  peer.set_line_path("");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult again = run_uucp_in_child();
  EXPECT_TRUE(again.ended_cleanly()) << "exit status " << again.exit_status << "\n" << again.screen;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_EQ(unlisted_parts(setup.workdir), std::vector<std::string>{}) << again.screen;
  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  int whole = 0;
  for (const EmailInEntry& e : entries) whole += !e.file.empty() && read_whole_file(e.file) == message;
  EXPECT_EQ(whole, 1);
}

// Many mails, and the line dies half-way through them, the carrier still on
// ('g' gives the call up after its silence limit). The next call, on a sound
// line, brings the rest: every mail reaches the remote's rmail exactly once.
TEST_F(RealPeerEndings, ManyMailsOverALineThatDiesHalfWayArriveOnceOverTwoCalls) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  torvane::SharedState& s = torvane::shared();
  constexpr int kMails = 300;
  std::string spool;
  for (int n = 1; n <= kMails; ++n) {
    char body[64];
    std::snprintf(body, sizeof body, "mail %03d\n", n);
    spool += email_out_message("m" + std::to_string(n), n, body + all_bytes(static_cast<size_t>(n * 37 % 3000), "\x03\r"),
                               "bob@remote");
  }
  const std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, spool.data(), spool.size()), static_cast<ssize_t>(spool.size()));
  ::close(fd);

  LineFaults to_remote;
  to_remote.dead_after = "S D.callerB0150 ";
  LineRelay relay(to_remote, LineFaults{});
  ASSERT_TRUE(relay.start());
  UucicoPeer peer({.protocols = "g", .time_limit_seconds = 250, .line_path = relay.remote_path()});
  ASSERT_TRUE(peer.prepare());
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(relay.program_path(), false, &handle), 0) << platform::serial_last_error();
  s.com_handle = handle;
  s.carrier_present = platform::kCarrierDetect;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child(200000);
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.exit_status, 1) << r.screen;
  peer.kill_peer();
  platform::serial_close(handle);
  s.com_handle = 0;
  relay.stop();
  EXPECT_TRUE(file_present(email_out)) << "the rest stays for the next call";

  peer.set_line_path("");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult again = run_uucp_in_child(200000);
  EXPECT_TRUE(again.ended_cleanly()) << "exit status " << again.exit_status << "\n" << again.screen;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_FALSE(file_present(email_out)) << read_whole_file(email_out).substr(0, 2000);
  ASSERT_TRUE(peer.run_uuxqt());
  const std::string mailbox = peer.mailbox("bob@remote");
  for (int n = 1; n <= kMails; ++n) {
    char body[64];
    std::snprintf(body, sizeof body, "mail %03d\n", n);
    const std::string whole = body + all_bytes(static_cast<size_t>(n * 37 % 3000), "\x03\r");
    size_t count = 0;
    for (size_t at = mailbox.find(whole); at != std::string::npos; at = mailbox.find(whole, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << "mail " << n;
  }
}

// The line dies in the middle of a file the remote sends (the carrier
// still on), and the real watchdog ends the process. The part received
// must not stay in the work directory, where it would fill the disk or be
// taken for mail: the process's end removes it, email.in lists the file as
// not arrived, and uucico, which never got a verdict, keeps the job. The
// next call brings the file whole.
TEST_F(RealPeerEndings, AFileCutOffByTheWatchdogLeavesNoPart) {
  ConversationSetup setup('g', true);
  ASSERT_FALSE(setup.workdir.empty());
  torvane::SharedState& s = torvane::shared();
  s.uucp_timeout = 1;  // the watchdog's 60 idle samples: a minute
  const std::string message = "From: carol\n\n" + all_bytes(100000) + "CUT THE LINE HERE" + all_bytes(100000);

  LineFaults to_program;
  to_program.dead_after = "CUT THE LINE HERE";
  LineRelay relay(LineFaults{}, to_program);
  ASSERT_TRUE(relay.start());
  UucicoPeer peer({.protocols = "g", .line_path = relay.remote_path()});
  ASSERT_TRUE(peer.prepare());
  ASSERT_TRUE(peer.queue_mail("carol@caller", message));
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(relay.program_path(), false, &handle), 0) << platform::serial_last_error();
  s.com_handle = handle;
  s.carrier_present = platform::kCarrierDetect;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child(150000);
  EXPECT_FALSE(r.returned);
  peer.kill_peer();
  platform::serial_close(handle);
  s.com_handle = 0;
  relay.stop();
  std::vector<std::string> parts;
  if (DIR* d = ::opendir(setup.workdir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] == '$') parts.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(parts, std::vector<std::string>{}) << "a part of the cut file stayed\n" << r.exit_status << r.screen;
  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  for (const EmailInEntry& e : entries) EXPECT_EQ(e.file, "") << e.command;
  EXPECT_EQ(peer.queued_jobs(), 1) << "the remote gave the mail up";

  peer.set_line_path("");
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult again = run_uucp_in_child();
  EXPECT_TRUE(again.ended_cleanly()) << "exit status " << again.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_EQ(peer.queued_jobs(), 0);
  entries.clear();
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  int whole = 0;
  for (const EmailInEntry& e : entries) whole += !e.file.empty() && read_whole_file(e.file) == message;
  EXPECT_EQ(whole, 1);
}

// uucico sends ROK and its protocol list back to back; with the preferred
// 'g' missing from "te", the fallback order picks 'e'.
TEST_F(RealPeerEndings, RokAndProtocolListInOneBurstFallBackToE) {
  ConversationSetup setup('g');
  UucicoPeer peer({.protocols = "te"});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  // Let both messages arrive before the first read, so they come in one.
  ConversationResult r = run_uucp_in_child();
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.protocol, 'e');
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_TRUE(file_present(setup.workdir + "/email.in"));
}

}  // namespace
}  // namespace torvane_test

namespace torvane_test {
namespace {

// Both sides have mail: ours goes out first, then the remote's comes in.
TEST_P(BothWays, MailGoesBothWays) {
  const ProtocolRow& row = GetParam();
  if (std::string why = skip_reason(row); !why.empty()) GTEST_SKIP() << why;
  ConversationSetup setup(row.letter, true);
  std::string ours = all_bytes(std::min<size_t>(row.large_send, 200000), kNotInRecords);
  std::string spool = email_out_message("m", 1, ours, "bob@remote");
  std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, spool.data(), spool.size()), static_cast<ssize_t>(spool.size()));
  ::close(fd);

  UucicoPeer peer({.protocols = std::string(1, row.letter)});
  ASSERT_TRUE(peer.prepare());
  std::string theirs = "From: carol\n\n" + all_bytes(200000);
  ASSERT_TRUE(peer.queue_mail("carol@caller", theirs));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  ConversationResult r = run_uucp_in_child();
  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  EXPECT_FALSE(file_present(email_out));
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_TRUE(peer.mailbox("bob@remote") == ours);
  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  bool seen = false;
  for (const EmailInEntry& e : entries) seen = seen || (!e.file.empty() && read_whole_file(e.file) == theirs);
  EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BothWays, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace torvane_test
