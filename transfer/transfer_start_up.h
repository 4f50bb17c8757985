// What the transfers need of the process, done once at start-up.
#pragma once

namespace torvane {

// The shared segments that runs of the program left behind (killed, or
// crashed in a transfer) are removed; a live copy's, or its transfer
// program's, stays. A write to a pipe or socket whose reader has gone (a
// transfer program's pipes, a network line) fails with EPIPE instead of
// ending the program: SIGPIPE is ignored. The programs started from here
// get its default action back (platform/system/process.h).
void prepare_process_for_transfers();

}  // namespace torvane
