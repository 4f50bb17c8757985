// Where deliver hands a message: the computer's mail system (sendmail's
// command line, as rmail calls it), an mbox file or a maildir.
#pragma once

#include <string>
#include <vector>

namespace torvane::mail {

enum class TargetKind { sendmail, mbox, maildir };

// How long the mail command may take over one message before it is
// stopped; it counts as a failed delivery, kept for the next run.
constexpr int kDefaultMailerSeconds = 600;

struct Target {
  TargetKind kind = TargetKind::sendmail;
  std::string where = "/usr/sbin/sendmail";  // the command, the file or the directory
  int timeout_seconds = kDefaultMailerSeconds;
};

// Delivers message (without its UUCP envelope) from sender to recipients.
// 0 when the mail system took it; otherwise kMailerFailed, or
// kMailerStopped for a mail command stopped after the time-out, and
// *error.
//   sendmail: /bin/sh runs "<command> -oi -f <sender> <recipients...>" with
//             the addresses as separate arguments, never read by the shell;
//             the message on its standard input (a file, so that it reads
//             it whole even when deliver ends meanwhile); success is exit
//             status 0 with the message read to its end.
//             One that has not ended after the time-out is stopped, with
//             everything it started (its own process group): SIGTERM, and
//             SIGKILL a few seconds later.
//   mbox:     appended under a lock with its "From " line, Return-Path and
//             ">From" quoting; a failed write is cut off again.
//   maildir:  written into tmp/, synced, then moved into new/.
constexpr int kMailerFailed = 1;
constexpr int kMailerStopped = 2;
int deliver_message(const Target& target, const std::string& sender, const std::vector<std::string>& recipients,
                    const std::string& message, std::string* error);

}  // namespace torvane::mail
