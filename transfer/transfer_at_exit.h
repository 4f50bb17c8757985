// A transfer that is running when the program ends (SIGTERM, SIGHUP when
// the terminal closes): the transfer program is stopped as the user's
// cancel stops it and given the time to finish, so that lrzsz cancels on
// the line, a download's part is kept under its name and nothing keeps
// using the line after the program has let go of it (and of its lock);
// the transfer's shared segment is removed.
#pragma once

#include <string>

namespace torvane {

// The shared segment of the transfer about to run, and its end.
void transfer_segment_made(const std::string& name);
void transfer_segment_gone();

// The transfer program that runs (its process and process group), and its
// end, seen by its watcher.
void transfer_program_started(int pid, int group);
void transfer_program_ended();

// What the program's end does about a running transfer (registered as a
// clean-up of the process's end with the first transfer; tests call it).
void stop_transfer_at_exit();

}  // namespace torvane
