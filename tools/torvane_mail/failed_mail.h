// The messages of email.failed as the mail side reads them, to tell their
// senders. The program writes each as a note record (its tag and one line
// of why) and then the message's records as queue wrote them into
// email.out: the data record (the UUCP envelope line "From <sender> <date>
// remote from <host>" and the message) and the execute record
// ("C rmail <recipients>").
#pragma once

#include <string>
#include <vector>

#include "tools/torvane_mail/spool_records.h"

namespace torvane::mail {

struct FailedMessage {
  std::string tag;     // of the note ("" when records came before any note)
  std::string reason;  // the note's line, "" when there is none
  std::vector<Record> records;
};

// One per note record; records before the first note make one of their own.
std::vector<FailedMessage> failed_messages(const std::string& text);

// Names one failure of one message: its tag and its note (which holds the
// time of the refusal), so that the same message refused again in a later
// call is a new failure. Sixteen hex digits.
std::string failure_key(const FailedMessage& m);

// The message as it was handed to queue: the data record without its
// UUCP envelope lines. "" when there is no data record.
std::string original_message(const FailedMessage& m);
// The recipients its execute record names for rmail.
std::vector<std::string> failed_recipients(const FailedMessage& m);

// Whom a report on the failure goes to: the envelope sender of the data
// record. why_not says why no report can go (the message is itself a
// report, or its sender cannot be read or used as an address); address is
// then what was found, possibly "".
struct ReturnAddress {
  std::string address;
  std::string why_not;
};
ReturnAddress return_address(const FailedMessage& m);

}  // namespace torvane::mail
