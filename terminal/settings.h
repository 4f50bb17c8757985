// The help screen (F1), the priority command (Alt-C), the command shell
// (Alt-O) and the number of screen lines (Alt-P).
#pragma once

namespace torvane {

void show_help();
void set_priority();
// The shell's result code, or -1 when it could not be started.
int run_shell();
void set_lines();

// The decimal number at the start of an answer, after leading blanks and
// an optional sign; 0 when there are no digits. Values beyond 99999 are held
// there, so that a long answer can never overflow.
int answer_number(const char* text);

}  // namespace torvane
