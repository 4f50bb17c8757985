// Program start through the shell: "/bin/sh -c command" in one of three
// modes. WAIT runs the command to its end and returns its exit code; NOWAIT
// returns the child's pid at once and reaps the child when it ends (no
// zombies are left behind); DETACH starts the command in a new session with
// no controlling terminal and standard input, output and error on /dev/null,
// and returns its pid. Every descriptor other than 0, 1 and 2 is closed in
// the child. The result is -1 when the program could not be started.
#pragma once

#include <string>

namespace platform {

enum class ProcessMode { wait, nowait, detach };

// For WAIT: the exit code (0..255), or 128 + the signal number when the
// command was ended by a signal, as a shell reports it.
int run_shell_command(const std::string& command, ProcessMode mode);

// Number of NOWAIT/DETACH children started and not yet reaped (tests).
int unreaped_children();

}  // namespace platform
