// The UUCP envelope of a mail message: the lines at its top that rmail
// reads for the sender, each "From <address> <date>" with an optional
// "remote from <host>", the first one possibly followed by ">From" lines
// of earlier hops:
//   From alice Thu Dec 24 21:00:08 2026 remote from caller
// The sender is the path of the hosts named, in order, and the last
// address: "caller!alice".
#pragma once

#include <ctime>
#include <string>

namespace torvane::mail {

struct Envelope {
  std::string sender;   // empty: no envelope lines
  size_t length = 0;    // bytes of the envelope lines at the top
  time_t date = -1;     // of the first line, -1 when unreadable
};

Envelope read_envelope(const std::string& message);

// "From <sender> <date> remote from <host>\n", the date as ctime writes it
// in local time.
std::string envelope_line(const std::string& sender, time_t when, const std::string& host);

// An address that may go on a command line or into a UUCP envelope: not
// empty, no blanks or control bytes, and not beginning with '-' (which a
// mailer would take for an option).
bool plain_address(const std::string& address);

}  // namespace torvane::mail
