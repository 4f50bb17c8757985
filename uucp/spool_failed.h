// email.failed (beside email.out in workdir): the messages of email.out
// that can never go, taken out of the queue so that they neither stop nor
// slow the calls, and kept whole for the mail software (torvane-mail list
// and deliver) to tell of. Each one is a note record, then the message's
// records exactly as they lay in email.out:
//
//   0x03 "N  " tag      a record type the exchange skips
//   the reason, one line ("SN2 from demo 2026-12-25 08:10:00: permission denied")
//   0x03 "C  " tag ...  the message's own records
//
// so that appending the file (or one message of it) to email.out queues the
// message again as it was.
#pragma once

#include <cstdint>
#include <string>

#include "uucp/spool_keep.h"

namespace torvane::uucp {

constexpr char kNoteRecord = 'N';

// How the remote's answer to an S command counts. Temporary refusals ("try
// later": no room or no work file now, too large for now, too many
// channels) leave the job for another call; SN8 (the remote has the file)
// is the file taken; every other refusal is for good, as uucico takes them.
enum class Refusal { none, already_there, temporary, final };
Refusal classify_refusal(const char* reply);
// The reason a final refusal (an SN, or a CN verdict on a file sent whole)
// gives, for the note ("permission denied").
const char* refusal_reason(const char* reply);

// Whether email.out's command line is one this program can send as master:
// an S command with at least its source, destination, user and options.
// Anything else (R, X, H, a damaged line) would leave the exchange waiting
// for an answer or a file that never comes.
bool sendable_command(const char* command);

// Appends the note and bytes range of email_out_fd (the message's records,
// read where they lie) to the file at path under its exclusive lock, whole
// or not at all. 0, or errno's value.
int put_aside_message(const std::string& path, int email_out_fd, const SpoolRange& range, const std::string& tag,
                      const std::string& reason);

}  // namespace torvane::uucp
