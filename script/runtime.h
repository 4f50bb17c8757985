// The script runtime: the matcher run after quiet spells, the send routine
// with its escapes and key macros, and program start for runpgm.
#pragma once

namespace torvane {

enum class RunMode { wait, nowait, detach };

// Examines received_line: the remote's UUCP greeting, then the whenever
// rules and the current waitfor rule.
void run_matcher();
// Sends text with its escapes to the modem (or to the screen while
// echo_to_screen is set); a text starting with byte 255 is a key macro:
// "<alt-x>answer;answer".
void send_script_text(const char* text);
// Starts "/bin/sh -c command"; WAIT returns the exit code, NOWAIT and
// DETACH the pid; -1 when it could not be started.
int run_program(const char* command, RunMode mode);

// A paused matcher empties received_line and returns at once, before the
// greeting test (the Alt-L command).
void set_matcher_paused(bool paused);
bool matcher_paused();

}  // namespace torvane
