// What the UUCP tests share: a fresh shared state set up as a script would
// leave it before a conversation, a private work directory, hooks that
// record the hang-up macro, and readers for the spool files.
#pragma once

#include <string>
#include <vector>

namespace torvane_test {

// Prepares shared() for one conversation: caller_hostname "caller",
// called_hostname "remote", supported_protocols "efgtTy", the preferred
// protocol, workdir a new directory under /tmp (also made the current
// directory, where the outgoing temporary files go), uucp_requested set.
// The watchdog is the real one when real_watchdog is set.
struct ConversationSetup {
  explicit ConversationSetup(char protocol, bool real_watchdog = false);
  ~ConversationSetup();
  std::string workdir;
  static int hang_ups;  // times the hang-up macro ran
};

// One entry of email.in: the command line and, when the file arrived, the
// name of its temporary file.
struct EmailInEntry {
  std::string command;
  std::string file;
};
// Parses email.in strictly: every entry must start with 0x03 'C' CR LF.
// False (and the reason in *error) on anything else.
bool parse_email_in(const std::string& text, std::vector<EmailInEntry>* entries, std::string* error);

// An email.out record set for one mail message: C marker, S command for the
// data file, D marker, content; C marker, S command for the execute file,
// X marker, execute text naming the recipient.
std::string email_out_message(const std::string& tag, int number, const std::string& content,
                              const std::string& recipient);

// n bytes cycling through every byte value except those in excluded.
std::string all_bytes(size_t n, const std::string& excluded = "");

}  // namespace torvane_test
