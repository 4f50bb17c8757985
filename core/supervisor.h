// The main thread's work: start-up in its fixed order, the command-line
// options, and the supervisor loop that ends the program on the exit
// command, hands the main thread to a UUCP conversation and runs the
// automatic Zmodem download.
#pragma once

namespace torvane {

struct Options {
  bool debug = false;   // -D
  bool y_lenient = false;  // -Y
  int dial_entry = 0;   // #N, 1..200; 0 = none
  int debug_count = 0;  // how many D letters were given (each prints the notice)
};

// Examines the arguments in order (argv[0] is the program).
Options parse_options(int argc, char** argv);

// Start-up steps 1 to 15, then the supervisor loop; never returns.
[[noreturn]] void run_main_thread(int argc, char** argv);

// One pass of the supervisor loop, waiting at most wait_ms at its end
// (tests). Ends the process on the exit command and after a conversation.
void supervisor_pass(int wait_ms);

// The Ctrl-C, SIGTERM and SIGHUP handling; non-zero when it cannot be set.
int install_signal_handlers();

}  // namespace torvane
