// What the transfers need of the process, done once at start-up.
#pragma once

namespace torvane {

// The shared segments that runs of the program left behind (killed, or
// crashed in a transfer) are removed; a live copy's, or its transfer
// program's, stays.
void prepare_process_for_transfers();

}  // namespace torvane
