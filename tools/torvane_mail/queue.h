// torvane-mail queue: one message from standard input into email.out, as
// the records the program sends in its next call:
//
//   0x03 "C  " tag            S D.<host>N<seq> D.<host>N<seq> <user> - D.<host>N<seq> 0666
//   0x03 "D  " tag            the envelope line and the message
//   0x03 "C  " tag            S D.<host>X<seq> X.<host>N<seq> <user> - D.<host>X<seq> 0666
//   0x03 "X  " tag            U <user> <host> / F <data> / I <data> / C rmail <recipients>
//
// All four under one tag (the data file's name), so that a refusal of the
// data file skips the execute file too; appended whole under the lock of
// spool_lock.h.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace torvane::mail {

struct QueueRequest {
  std::string spool;       // the directory of email.out
  std::string host;        // our UUCP name
  std::string sender;      // envelope sender; empty: from the message's own From line
  // The sender when nothing above names one: the user who ran queue, as
  // sendmail takes it; empty for a bounce (then MAILER-DAEMON).
  std::string fallback_sender;
  std::vector<std::string> recipients;
  time_t now = 0;
};

// The records for one message (the text appended to email.out), or an exit
// code (exit_codes.h) and *error when the message or an address cannot be
// carried. first_number: the first of the two sequence numbers taken.
int build_records(const QueueRequest& request, const std::string& message, long first_number,
                  std::string* records, std::string* error);

// Checks, takes the sequence numbers and appends: an exit code, with
// *error saying why when it is not 0.
int queue_message(const QueueRequest& request, const std::string& message, std::string* error);

}  // namespace torvane::mail
