// The jobs of email.out that the remote confirmed during the call, kept
// where every end of the process finds them. The call's own ending strikes
// them from the file (spool_keep.h); but the process may end from another
// thread at any moment (the watchdog on a dead line or a lost carrier, a
// fatal error of a protocol or of the port), and what the remote confirmed
// before that must not go again on the next call. Whichever end comes first
// strikes them, once, under the exclusive lock, by the same temporary file
// and rename as the call's own ending.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "uucp/spool_keep.h"

namespace torvane::uucp {

// The call reads email.out from fd (open on path): the jobs confirmed from
// now on belong to that file. The first call in a process also arranges the
// strike at the process's end.
void confirmed_jobs_begin(int fd, const std::string& path);
// A job the remote confirmed, its bytes known (ascending file order).
void confirmed_jobs_add(const SpoolRange& job);
// The command of the job whose C record begins at start has gone out, and
// the call waits for the remote's answer to it (and to its file); answered()
// once the answer has come. A call that ends in between leaves that job's
// message behind the rest (keep_untaken_locked).
void confirmed_jobs_unanswered(uint64_t start);
void confirmed_jobs_answered();

// The call's own strike: runs strike on the confirmed jobs unless the end of
// the process has struck already (true then, with strike not run). When
// strike returns true the file is settled, and the end of the process
// leaves it alone; false (more was appended to read first) keeps the jobs
// for a later strike.
bool confirmed_jobs_settle(const std::function<bool(const std::vector<SpoolRange>&, uint64_t unanswered)>& strike);

// What the end of the process does: strikes the confirmed jobs from the file
// the call read, when it has not been settled and path still names it. For
// tests, which cannot let the process end.
void strike_confirmed_jobs_now();

}  // namespace torvane::uucp
