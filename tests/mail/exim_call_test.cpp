// UUCP mail from end to end with the real mail system on both sides of
// torvane-mail: exim4 (a private configuration) queues mail for the
// neighbour through its pipe transport, the whole program calls the real
// uucico through the virtual modem, the remote's rmail gets each message;
// the remote's mail comes back in the same call and deliver hands it to
// exim4, which puts it in the local mailboxes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/uucico_peer.h"
#include "tests/e2e_dialing/program_fixture.h"
#include "tests/mail/exim_instance.h"
#include "tests/mail/mail_fixture.h"

namespace torvane_mail_test {
namespace {

using torvane_e2e::UucicoPeer;

struct Message {
  std::string local_part;  // of the recipient
  std::string text;        // the RFC 5322 message as submitted
};

// Headers of our own, so that exim adds only its Received: lines.
std::string message(const std::string& from, const std::string& to, int n, const std::string& body) {
  return "From: " + from + "\nTo: " + to + "\nSubject: message " + std::to_string(n) + "\nMessage-Id: <" +
         std::to_string(n) + "@" + from.substr(from.find('@') + 1) +
         ">\nDate: Thu, 24 Dec 2026 21:00:00 +0000\n\n" + body;
}

// text = what exim added (only Received: header lines) + original.
::testing::AssertionResult only_received_lines_before(const std::string& text, const std::string& original) {
  if (text.size() < original.size() || text.compare(text.size() - original.size(), original.size(), original) != 0)
    return ::testing::AssertionFailure() << "the message is not intact (" << text.size() << " bytes for "
                                         << original.size() << ")";
  std::string added = text.substr(0, text.size() - original.size());
  if (added.rfind("Received: ", 0) != 0) return ::testing::AssertionFailure() << "added: " << added.substr(0, 200);
  for (size_t pos = 0; pos < added.size();) {
    size_t lf = added.find('\n', pos);
    std::string line = added.substr(pos, lf - pos);
    if (line.rfind("Received: ", 0) != 0 && line[0] != '\t' && line[0] != ' ')
      return ::testing::AssertionFailure() << "added line: " << line;
    pos = lf + 1;
  }
  return ::testing::AssertionSuccess();
}

class MailCall : public torvane_e2e_program::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
    if (!EximInstance::available(&why)) GTEST_SKIP() << why;
  }

  bool remote_tool(const std::string& command, const std::string& input = "") {
    RunResult r = run({"/bin/sh", "-c", "cd " + peer_.root() + " && " + command}, input);
    if (r.status != 0) ADD_FAILURE() << command << ": " << r.out << r.err;
    return r.status == 0;
  }

  TempDir dir_;
  UucicoPeer peer_;
  EximInstance exim_;
};

TEST_F(MailCall, EximToTheRemotesRmailAndBackIntoTheLocalMailboxes) {
  torvane_e2e::UucicoOptions options;
  options.protocol = "g";
  ASSERT_TRUE(peer_.create(options));
  // The remote's rmail keeps its arguments and its input, per recipient
  // (in ROOT/mail/<recipient>).
  ASSERT_TRUE(torvane_mail_test::write_file(peer_.root() + "/bin/rmail",
                         "#!/bin/sh\ncd " + peer_.root() + "/mail\nprintf '%s\\n' \"$@\" > \"$1\".args\n"
                         "/bin/cat > \"$1\".part && /bin/mv \"$1\".part \"$1\"\n",
                         0755));
  std::string spool = dir_ / "spool";
  ASSERT_TRUE(exim_.create(dir_.path(), spool, "carol : dave : erin"));

  // Ours: plain text, every byte value a spool record carries, and 1 MB.
  std::vector<Message> out = {
      {"bob", message("alice@caller", "bob@remote", 1, "Hello Bob,\n\nFrom here with love.\n.\n")},
      {"erin", message("alice@caller", "erin@remote", 2, binary_bytes(20000, 1) + "\n")},
      {"frank", message("alice@caller", "frank@remote", 3, binary_bytes(1 << 20, 2) + "\n")},
  };
  for (const Message& m : out) {
    RunResult r = exim_.send("alice@caller", m.local_part + "@remote", m.text);
    ASSERT_EQ(r.status, 0) << r.out << r.err << exim_.log();
  }
  ASSERT_TRUE(exists(spool + "/email.out")) << exim_.log();

  // The remote's, queued with its envelope line as its mailer writes it
  // (the last without one: the sender is then the execute file's user).
  std::vector<Message> in = {
      {"carol", message("carol@remote", "carol@caller", 4, "Hi,\n\nFrom the remote.\n")},
      {"dave", message("dave@remote", "dave@caller", 5, binary_bytes(30000, 3) + "\n")},
      {"erin", message("erin@remote", "erin@caller", 6, binary_bytes(1 << 20, 4) + "\n")},
  };
  std::vector<std::string> envelopes = {"From carol Thu Dec 24 20:00:00 2026 remote from remote\n",
                                        "From dave Thu Dec 24 20:00:00 2026 remote from remote\n", ""};
  std::vector<std::string> senders = {"remote!carol@caller", "remote!dave@caller", "remote!root@caller"};
  for (size_t i = 0; i < in.size(); ++i)
    ASSERT_TRUE(remote_tool("/usr/bin/uux -I " + peer_.config() + " -r - 'caller!rmail' " + in[i].local_part +
                                "@caller",
                            envelopes[i] + in[i].text));
  // A job that is not mail: never run here.
  ASSERT_TRUE(remote_tool("/usr/bin/uux -I " + peer_.config() + " -r 'caller!touch' " + (dir_ / "touched")));

  std::string script =
      "set caller_hostname caller\n"
      "set called_hostname remote\n"
      "set workdir " + spool + "\n"
      "set uucp_protocol g\n"
      "waitfor \"login:\" send \"Ucaller\\13\"\n"
      "waitfor \"Password:\" send \"secret\\13\"\n";
  start({{"torvane.pho", torvane_e2e_program::phone_file(
                             {{5, torvane_e2e_program::phone_entry("Remote UUCP", "555-0199")}})},
         {"torvane.5", script},
         {"vmodem.book", "5550199 exec " + peer_.command(true) + "\n"}},
        {"#5"});
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 120000)) << session_.describe() << peer_.logs();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(exists(spool + "/email.out"));

  // Out: each message reached the remote's rmail byte for byte, behind the
  // UUCP envelope that names the sender and our system.
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return !exists(peer_.root() + "/lock/LCK..caller"); }, 15000));
  ASSERT_TRUE(remote_tool("/usr/sbin/uuxqt -I " + peer_.config()));
  // uuxqt may leave its commands running: each message is whole once its
  // file has its name.
  for (const Message& m : out)
    EXPECT_TRUE(torvane_e2e::wait_until([&] { return exists(peer_.root() + "/mail/" + m.local_part + "@remote"); },
                                        15000))
        << m.local_part;
  for (const Message& m : out) {
    std::string got = torvane_mail_test::read_file(peer_.root() + "/mail/" + m.local_part + "@remote");
    EXPECT_EQ(torvane_mail_test::read_file(peer_.root() + "/mail/" + m.local_part + "@remote.args"), m.local_part + "@remote\n");
    size_t lf = got.find('\n');
    ASSERT_NE(lf, std::string::npos) << m.local_part << ": nothing arrived\n" << peer_.logs();
    std::string envelope = got.substr(0, lf);
    EXPECT_EQ(envelope.rfind("From alice@caller ", 0), 0u) << envelope;
    EXPECT_NE(envelope.find(" 2026 remote from caller"), std::string::npos) << envelope;
    EXPECT_TRUE(only_received_lines_before(got.substr(lf + 1), m.text)) << m.local_part;
  }

  // In: deliver hands the mail to exim, which files it with the return
  // path of the UUCP envelope; the job that is not rmail stays, refused.
  RunResult d = run({mail_binary(), "deliver", "--spool", spool, "--sendmail", exim_.sendmail_command()});
  EXPECT_EQ(d.status, 65) << d.out << d.err;
  EXPECT_NE(d.err.find("command \"touch\" refused"), std::string::npos) << d.err;
  EXPECT_FALSE(exists(dir_ / "touched"));
  for (size_t i = 0; i < in.size(); ++i) {
    std::vector<std::string> box = exim_.mailbox(in[i].local_part);
    ASSERT_EQ(box.size(), 1u) << in[i].local_part << "\n" << d.err << exim_.log();
    std::string return_path = "Return-path: <" + senders[i] + ">\n";
    ASSERT_EQ(box[0].rfind(return_path, 0), 0u) << box[0].substr(0, 300);
    EXPECT_TRUE(only_received_lines_before(box[0].substr(return_path.size()), in[i].text)) << in[i].local_part;
  }
  RunResult list = run({mail_binary(), "list", "--spool", spool});
  EXPECT_NE(list.out.find("email.in: 1 message\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("not rmail"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace torvane_mail_test

namespace torvane_mail_test {
namespace {

// The remote refuses every file for good (its uucico may not receive from
// us): each message exim accepted from a person goes back to them as
// exim's own mailbox delivery of a report with an empty return path, once;
// a bounce that could not go is told of but answered by nobody.
TEST_F(MailCall, TheSenderOfMailTheRemoteRefusedHearsOfItOnce) {
  torvane_e2e::UucicoOptions options;
  options.protocol = "g";
  options.extra_sys = "receive-request no\n";
  ASSERT_TRUE(peer_.create(options));
  std::string spool = dir_ / "spool";
  ASSERT_TRUE(exim_.create(dir_.path(), spool, "alice : carol"));

  const std::string small = message("alice@caller", "bob@remote", 1, "Hello Bob\n");
  const std::string large = message("alice@caller", "frank@remote", 2, binary_bytes(200 * 1024, 6) + "\n");
  ASSERT_EQ(exim_.send("alice@caller", "bob@remote", small).status, 0) << exim_.log();
  ASSERT_EQ(exim_.send("alice@caller", "frank@remote", large).status, 0) << exim_.log();
  // A report of exim's own about some other mail, to the remote.
  ASSERT_EQ(exim_.send("", "postmaster@remote", message("carol@caller", "postmaster@remote", 3, "bounce\n")).status,
            0)
      << exim_.log();

  std::string script =
      "set caller_hostname caller\n"
      "set called_hostname remote\n"
      "set workdir " + spool + "\n"
      "set uucp_protocol g\n"
      "waitfor \"login:\" send \"Ucaller\\13\"\n"
      "waitfor \"Password:\" send \"secret\\13\"\n";
  start({{"torvane.pho", torvane_e2e_program::phone_file(
                             {{5, torvane_e2e_program::phone_entry("Remote UUCP", "555-0199")}})},
         {"torvane.5", script},
         {"vmodem.book", "5550199 exec " + peer_.command(true) + "\n"}},
        {"#5"});
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 120000)) << session_.describe() << peer_.logs();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(exists(spool + "/email.out"));
  const std::string failed = torvane_mail_test::read_file(spool + "/email.failed");
  ASSERT_NE(failed.find("SN2 from remote"), std::string::npos) << failed.substr(0, 500) << peer_.logs();

  for (int run = 0; run < 2; ++run) {
    RunResult d = torvane_mail_test::run({mail_binary(), "deliver", "--spool", spool, "--sendmail",
                                          exim_.sendmail_command()});
    EXPECT_EQ(d.status, 65) << d.out << d.err << exim_.log();
    EXPECT_NE(d.err.find("its sender is not told: it is itself a delivery report"), std::string::npos) << d.err;
  }
  std::vector<std::string> box = exim_.mailbox("alice");
  ASSERT_EQ(box.size(), 2u) << exim_.log();
  std::map<std::string, std::string> by_recipient;
  for (const std::string& r : box) {
    EXPECT_EQ(r.rfind("Return-path: <>\n", 0), 0u) << r.substr(0, 300);
    EXPECT_NE(r.find("\nSubject: Mail delivery failed: returning message to sender\n"), std::string::npos);
    EXPECT_NE(r.find("\nFrom: Mail Delivery System <MAILER-DAEMON@caller>\n"), std::string::npos)
        << r.substr(0, 1000);
    by_recipient[r.find("Final-Recipient: rfc822; bob@remote") != std::string::npos ? "bob" : "frank"] = r;
  }
  ASSERT_EQ(by_recipient.size(), 2u);
  // The message as the remote was offered it, behind exim's Received lines.
  const std::string& bob = by_recipient["bob"];
  const std::string whole = "Content-Type: message/rfc822\n\n";
  const size_t at = bob.find(whole);
  ASSERT_NE(at, std::string::npos) << bob;
  const size_t end = bob.find("\n--=_", at);
  ASSERT_NE(end, std::string::npos) << bob;
  EXPECT_TRUE(only_received_lines_before(bob.substr(at + whole.size(), end - at - whole.size()), small)) << bob;
  const std::string& frank = by_recipient["frank"];
  EXPECT_NE(frank.find("Content-Type: text/rfc822-headers\n\nReceived: "), std::string::npos) << frank;
  EXPECT_NE(frank.find(large.substr(0, large.find("\n\n") + 1) + "\n--=_"), std::string::npos) << frank;
  EXPECT_EQ(frank.find(binary_bytes(200 * 1024, 6).substr(0, 100)), std::string::npos);
  EXPECT_TRUE(exim_.mailbox("carol").empty());
  EXPECT_TRUE(torvane_mail_test::read_file(spool + "/email.failed") == failed) << "email.failed changed";
}

}  // namespace
}  // namespace torvane_mail_test
