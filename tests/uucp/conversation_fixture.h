// What the UUCP tests share: a fresh shared state set up as a script would
// leave it before a conversation, a private work directory, hooks that
// record the hang-up macro, and readers for the spool files.
#pragma once

#include <functional>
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

// How a conversation run in a child process ended. The program ends after
// every conversation, and some protocol events end the process from inside
// (a 'g' CLOSE, a 'y' error, the watchdog): so the test runs run_uucp in a
// child and looks at what it left behind.
struct ConversationResult {
  int exit_status = -1;  // of the child; -1 when it had to be killed
  bool returned = false; // run_uucp returned (else the process was ended)
  int uucp_requested = -1;
  int hang_ups = -1;
  char protocol = 0;     // uucp_protocol afterwards
  std::string screen;    // what the conversation showed
  // Ended as a conversation should: returned with uucp_requested clear, or
  // ended by the protocol with exit code 1.
  bool ended_cleanly() const { return returned ? uucp_requested == 0 : exit_status == 1; }
};
ConversationResult run_uucp_in_child(int timeout_ms = 90000);
// The same, with a step that runs in the child before the conversation: a
// port whose backend has threads of its own (a network line) must be opened
// there, since a child keeps none of its parent's threads. When the step
// fails the child ends with exit status 3.
ConversationResult run_uucp_in_child(int timeout_ms, const std::function<bool()>& in_child_first);

// The console's screen as text, one line per row, trailing blanks dropped.
std::string screen_text();
// Clears the console model (100 rows, so that a conversation's messages stay).
void clear_screen_model();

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
