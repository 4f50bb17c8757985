// The delivery-failure report ("bounce") for a message that can never go
// (the remote refused it for good, or its job cannot be sent), in the
// standard form of a mail system's report (RFC 6522, RFC 3464): a
// multipart/report with a text for the person, the machine-readable
// delivery status per recipient, and the message itself (only its header
// when it is large, as mail systems cut theirs).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace torvane::mail {

// Messages up to this size go back whole.
constexpr size_t kReturnWholeLimit = 100 * 1024;
// Of a larger one, the header goes back, at most this much of it.
constexpr size_t kReturnedHeaderLimit = 64 * 1024;

struct FailureReport {
  std::string to;                       // the failed message's sender
  std::vector<std::string> recipients;  // its recipients ("?" when unknown)
  std::string reason;                   // the program's note of why
  std::string message;                  // the message as it was queued
  std::string message_id;               // of the report, without the angle brackets
  std::string reporting_host;           // this computer's name
  time_t when = 0;
};

std::string failure_report_text(const FailureReport& r);

}  // namespace torvane::mail
