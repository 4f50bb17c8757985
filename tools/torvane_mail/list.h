// torvane-mail list: what waits in email.out (for the next call) and in
// email.in (for deliver), one line per message: recipients, size, age; and
// what can never go, in email.failed, with the reason.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace torvane::mail {

struct Waiting {
  std::string recipients;  // "?" when unknown
  size_t size = 0;         // bytes of the data file, its envelope line included
  time_t since = -1;       // -1 when unknown
  std::string note;        // e.g. "data file has not arrived"
};

// The messages of an email.out text, grouped by their records' tag.
std::vector<Waiting> list_email_out(const std::string& text);
// The messages of an email.failed text (the program's, for mail the remote
// refused for good): one per note record, the note's reason as the note.
std::vector<Waiting> list_email_failed(const std::string& text);
// The jobs of email.in in spool: each execute file with its data file.
std::vector<Waiting> list_email_in(const std::string& spool, const std::string& text);

// "12s", "5m", "3h", "2d"; "?" when unknown.
std::string age_text(time_t since, time_t now);

// The listing of both files, as printed.
std::string listing(const std::string& spool, time_t now);

}  // namespace torvane::mail
