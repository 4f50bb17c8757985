// The whole program calls the real Taylor uucico through the virtual modem:
// the directory entry's script logs in to `uucico -l`, the remote's greeting
// names it and starts the conversation, the mail goes both ways, and the
// program ends with exit code 1. One row per protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/uucico_peer.h"
#include "tests/e2e_dialing/program_fixture.h"
#include "tests/uucp/conversation_fixture.h"

namespace torvane_e2e_program {
namespace {

using torvane_e2e::UucicoPeer;
using torvane_test::email_out_message;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return f.good();
}

// Message text with every byte value a record of email.out can carry: not
// 0x03 (it starts a record), CR (the mail software's line ends lose it) and
// NUL (the copy treats its pieces as text).
std::string message_bytes(const std::string& header, size_t n, unsigned seed) {
  std::string out = header;
  for (unsigned v = seed; out.size() < header.size() + n; v = v * 37 + 11) {
    char c = static_cast<char>(v & 0xFF);
    if (c != 0 && c != 3 && c != '\r') out += c;
  }
  return out + "\n";
}

struct EmailInEntry {
  std::string command;
  std::string file;
};

// email.in: 0x03 'C' CR LF, the S command CR LF, the file name CR LF.
std::vector<EmailInEntry> parse_email_in(const std::string& text) {
  std::vector<EmailInEntry> entries;
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "\x03" "C") continue;
    EmailInEntry e;
    if (i + 1 < lines.size()) e.command = lines[i + 1];
    if (i + 2 < lines.size() && lines[i + 2] != "\x03" "C") e.file = lines[i + 2];
    entries.push_back(e);
  }
  return entries;
}

struct ProtocolRow {
  char letter;
};

void PrintTo(const ProtocolRow& row, std::ostream* os) { *os << "'" << row.letter << "'"; }

class UucpCall : public ProgramTest, public ::testing::WithParamInterface<ProtocolRow> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (!UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
  }

  // Runs a UUCP tool of the remote from its root, with stdin from a file.
  bool remote_tool(const std::string& command) {
    std::string out;
    int status = -1;
    bool ran = torvane_e2e::run_capture({"/bin/sh", "-c", "cd " + peer_.root() + " && " + command}, &out, &status);
    if (!ran || status != 0) ADD_FAILURE() << command << ": " << out;
    return ran && status == 0;
  }

  // The directory entry for the remote and its script: log in; the script
  // names the system whose greeting starts the conversation.
  std::map<std::string, std::string> call_files(char protocol, const std::string& email_out) {
    std::string script =
        "; the UUCP system behind the virtual modem\n"
        "set caller_hostname caller\n"
        "set called_hostname remote\n"
        "set workdir mail/work\n"
        "set uucp_protocol " + std::string(1, protocol) + "\n"
        "waitfor \"login:\" send \"Ucaller\\13\"\n"
        "waitfor \"Password:\" send \"secret\\13\"\n";
    std::map<std::string, std::string> files = {
        {"torvane.pho", phone_file({{5, phone_entry("Remote UUCP", "555-0199")}})},
        {"torvane.5", script},
        {"vmodem.book", "5550199 exec " + peer_.command(true) + "\n"}};
    if (!email_out.empty()) files["mail/work/email.out"] = email_out;
    return files;
  }

  UucicoPeer peer_;
};

TEST_P(UucpCall, ScriptLogsInGreetingStartsUucpMailGoesBothWaysExitCodeOne) {
  const char letter = GetParam().letter;
  torvane_e2e::UucicoOptions options;
  options.protocol = std::string(1, letter);
  ASSERT_TRUE(peer_.create(options));
  // rmail writes each message whole into mail/<address>.
  ASSERT_TRUE(put(peer_.root() + "/bin/rmail", "#!/bin/sh\n/bin/cat > " + peer_.root() + "/mail/\"$1\"\n"));
  // Mail queued at the remote for us, before the call.
  std::string for_us = message_bytes("From: carol@remote\nTo: dave@caller\n\n", 3000, 5);
  ASSERT_TRUE(put(peer_.root() + "/message", for_us));
  ASSERT_TRUE(remote_tool("/usr/bin/uux -I " + peer_.config() + " -r - 'caller!rmail' dave@caller < message"));

  std::string first = message_bytes("From: alice@caller\nTo: bob@remote\n\n", 2000, 1);
  std::string second = message_bytes("From: alice@caller\nTo: erin@remote\n\n", 70, 2);
  std::string email_out =
      email_out_message("first", 1, first, "bob@remote") + email_out_message("second", 2, second, "erin@remote");
  start(call_files(letter, email_out), {"#5"});

  // The script logged in; the greeting of the system the script named
  // asked for the conversation.
  ASSERT_TRUE(session_.wait_for_received(std::string("\x10Shere=remote\x00", 14), 30000))
      << session_.describe() << peer_.logs();
  EXPECT_TRUE(session_.wait_for_text("*** UUCP for \"caller\" with host \"remote\" ***", 10000))
      << session_.describe();
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 90000)) << session_.describe() << peer_.logs();
  EXPECT_EQ(code, 1);

  torvane_e2e::LineTrace t = session_.trace();
  size_t login = t.sent.find("Ucaller\rsecret\r");
  ASSERT_NE(login, std::string::npos) << session_.describe();
  EXPECT_NE(t.sent.find(std::string("\x10Scaller\x00", 9), login), std::string::npos) << session_.describe();
  EXPECT_NE(t.sent.find(std::string("\x10U") + letter + std::string(1, '\0'), login), std::string::npos);

  // Both messages went out, whole, and email.out is gone.
  std::string work = session_.dir() + "/mail/work";
  EXPECT_FALSE(std::ifstream(work + "/email.out").good());
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return !std::ifstream(peer_.root() + "/lock/LCK..caller").good(); },
                                      15000));
  ASSERT_TRUE(remote_tool("/usr/sbin/uuxqt -I " + peer_.config()));
  EXPECT_TRUE(slurp(peer_.root() + "/mail/bob@remote") == first)
      << "first message: " << slurp(peer_.root() + "/mail/bob@remote").size() << " bytes delivered, "
      << first.size() << " sent\n"
      << peer_.logs();
  EXPECT_TRUE(slurp(peer_.root() + "/mail/erin@remote") == second) << "second message differs";

  // The remote's mail arrived in temporary files in workdir, listed in
  // email.in with their S commands.
  std::vector<EmailInEntry> entries = parse_email_in(slurp(work + "/email.in"));
  ASSERT_EQ(entries.size(), 2u) << slurp(work + "/email.in");
  bool message_seen = false, execute_seen = false;
  for (const EmailInEntry& e : entries) {
    EXPECT_EQ(e.command.rfind("S ", 0), 0u) << e.command;
    ASSERT_FALSE(e.file.empty()) << e.command;
    // The name as the program wrote it: under workdir, from its directory.
    EXPECT_EQ(e.file.rfind("mail/work/$", 0), 0u) << e.file;
    std::string got = slurp(e.file[0] == '/' ? e.file : session_.dir() + "/" + e.file);
    if (got == for_us) message_seen = true;
    if (got.find("C rmail dave@caller") != std::string::npos) execute_seen = true;
  }
  EXPECT_TRUE(message_seen) << "the remote's message did not arrive whole";
  EXPECT_TRUE(execute_seen) << "the remote's execute file did not arrive";
}

// A user who starts a capture and then dials: the script's login, the
// greeting and the conversation go as without one, and the file holds what
// the remote wrote up to the conversation.
class CapturedUucpCall : public UucpCall {};

TEST_F(CapturedUucpCall, ACaptureStartedBeforeTheDialLeavesTheLoginAndTheMailWhole) {
  torvane_e2e::UucicoOptions options;
  options.protocol = "g";
  ASSERT_TRUE(peer_.create(options));
  ASSERT_TRUE(put(peer_.root() + "/bin/rmail", "#!/bin/sh\n/bin/cat > " + peer_.root() + "/mail/\"$1\"\n"));
  std::string message = message_bytes("From: alice@caller\nTo: bob@remote\n\n", 2000, 3);
  start(call_files('g', email_out_message("first", 1, message, "bob@remote")));

  ASSERT_TRUE(session_.keys({"M-a"}));
  ASSERT_TRUE(session_.wait_for_text("(R,S,C) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("r"));
  ASSERT_TRUE(session_.wait_for_text("Receive to which filename =>")) << session_.describe();
  answer("cap.txt");
  ASSERT_TRUE(session_.wait_for_text("NOTE: ASCII capture now taking place!")) << session_.describe();
  open_directory();
  answer("5");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));

  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 90000)) << session_.describe() << peer_.logs();
  EXPECT_EQ(code, 1);
  torvane_e2e::LineTrace t = session_.trace();
  const size_t login = t.sent.find("Ucaller\rsecret\r");
  ASSERT_NE(login, std::string::npos) << session_.describe();
  // Up to the conversation (whose packets may hold any byte).
  EXPECT_EQ(t.sent.substr(0, login).find_first_of("\x11\x13"), std::string::npos)
      << "the remote was sent XON or XOFF before the login";
  EXPECT_FALSE(std::ifstream(session_.dir() + "/mail/work/email.out").good());
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return !std::ifstream(peer_.root() + "/lock/LCK..caller").good(); },
                                      15000));
  ASSERT_TRUE(remote_tool("/usr/sbin/uuxqt -I " + peer_.config()));
  EXPECT_TRUE(slurp(peer_.root() + "/mail/bob@remote") == message) << peer_.logs();
  EXPECT_NE(slurp(session_.dir() + "/cap.txt").find("login:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, UucpCall, ::testing::Values(ProtocolRow{'g'}, ProtocolRow{'e'}, ProtocolRow{'t'}, ProtocolRow{'f'}, ProtocolRow{'y'}),
                         [](const ::testing::TestParamInfo<ProtocolRow>& info) {
                           return std::string(1, info.param.letter);
                         });

}  // namespace
}  // namespace torvane_e2e_program
