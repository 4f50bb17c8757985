// torvane-mail deliver: carries out the rmail jobs listed in email.in.
//
// Each received execute file (an entry whose destination is X.<...>) is
// paired with the data files it names (its F and I lines against the
// destinations of the other entries' S commands). A job whose command is
// rmail goes to the mail system with the sender of its UUCP envelope; any
// other command is refused and reported, never run. A job is taken out of
// email.in, and its temporary files deleted, only after the delivery
// succeeded; everything else stays for the next run:
//   - an entry whose file did not arrive (no file-name line), while it is
//     the last entry (with entries behind it, it is reported once and
//     goes: a later call came, and the file comes whole as a new entry),
//   - an execute file whose data file has not arrived,
//   - a data file whose execute file has not arrived (unless it is an
//     orphan: over a week old, with entries behind it; it then leaves
//     email.in, reported once, its file renamed <file>.no-execute-file),
//   - a refused job, and a failed delivery.
// A file that arrived twice under one name (the remote sent it again after
// a damaged verdict) is settled with the job delivered from the other copy:
// a copy the same as that one is deleted, one that differs leaves email.in
// with its file renamed <file>.second-copy and one message.
// email.in is rewritten in place under the program's lock, so entries the
// program appends meanwhile are kept; only one deliver runs at a time
// (the lock on deliver.lock in the spool directory).
#pragma once

#include <string>
#include <vector>

#include "tools/torvane_mail/mail_targets.h"

namespace torvane::mail {

struct DeliverResult {
  int delivered = 0;
  int failed = 0;   // deliveries the mail system did not take
  int refused = 0;  // jobs that are never carried out
  int kept = 0;     // entries waiting for their pair or their file
  // The mail command was stopped after the time-out: nothing more is
  // handed to it in this run.
  bool mailer_hung = false;
  std::vector<std::string> done;      // one line per delivered message
  std::vector<std::string> problems;  // one line per refused, failed or kept entry
};

// Returns an exit code: 0, EX_TEMPFAIL when a delivery failed or email.in
// could not be rewritten, EX_DATAERR when a job was refused.
int deliver_spool(const std::string& spool, const Target& target, DeliverResult* result);

// The problem line of a message not handed to a mail command that hung.
extern const char* const kNotTriedAfterHang;

// The whole of a regular file in the spool (no symbolic link followed), at
// most limit bytes; false when it cannot be read or is larger.
bool read_spool_file(const std::string& path, size_t limit, std::string* out);

}  // namespace torvane::mail
