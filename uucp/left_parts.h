// The parts that calls ended without any last step (SIGKILL, a power loss)
// left in the work directory: the file that was coming in, or the copy of a
// record that was going out, under a temporary name ("$HHMMSS$.nnn").
// Nothing would ever read or delete them, and they would fill the
// directory call after call.
#pragma once

#include <string>

namespace torvane::uucp {

// Deletes the files of directory that have a temporary name, are no part
// of a running call (parts_at_exit.h: each is locked while in use) and are
// not listed in the email.in at email_in_path (those wait for torvane-mail
// deliver). Nothing is done while torvane-mail deliver runs on the
// directory, as it renames files it has just taken out of email.in. Returns
// the number deleted.
int sweep_left_parts(const std::string& directory, const std::string& email_in_path);

}  // namespace torvane::uucp
