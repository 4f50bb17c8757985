// A private exim4 for a test (exim4 -C CONF), wired as the README says: a
// router for the UUCP neighbour's domain "remote" with a pipe transport
// running torvane-mail queue, and the local domain "caller" delivered into
// one maildir per local part under DIR/mail. Exim delivers as the mail
// user, so its directories and the UUCP spool belong to it.
#pragma once

#include <string>

#include "tests/mail/mail_fixture.h"

namespace torvane_mail_test {

class EximInstance {
 public:
  static bool available(std::string* why);

  // dir: a directory of the test's own; spool: the program's workdir;
  // local_parts: the local users, "carol : dave".
  bool create(const std::string& dir, const std::string& spool, const std::string& local_parts);
  // exim4 -C CONF -odi -f sender recipient < message
  RunResult send(const std::string& sender, const std::string& recipient, const std::string& message);
  // The command deliver runs as its sendmail. With -C exim gives up its
  // privileges and cannot start a delivery in the background: -odi
  // delivers before it returns.
  std::string sendmail_command() const { return "/usr/sbin/exim4 -C " + config_ + " -odi"; }
  // The messages delivered to a local part, oldest first, whole.
  std::vector<std::string> mailbox(const std::string& local_part) const;
  std::string log() const;

 private:
  std::string dir_;
  std::string config_;
};

}  // namespace torvane_mail_test
