// The script runtime: the matcher run after quiet spells, the send routine
// with its escapes and key macros, and program start for runpgm.
#pragma once

namespace torvane {

enum class RunMode { wait, nowait, detach };

void run_matcher();
// Sends text with its escapes to the modem (or to the screen during echo);
// a text starting with byte 255 is a key macro: "<alt-x>answer;answer".
void send_script_text(const char* text);
// Starts "/bin/sh -c command"; WAIT returns the exit code, NOWAIT the pid.
int run_program(const char* command, RunMode mode);

}  // namespace torvane
