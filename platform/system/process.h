// Program start through the shell: "/bin/sh -c command" in one of three
// modes. WAIT runs the command to its end and returns its exit code; NOWAIT
// returns the child's pid at once and reaps the child when it ends (no
// zombies are left behind); DETACH starts the command in a new session with
// no controlling terminal and standard input, output and error on /dev/null,
// and returns its pid. Every descriptor other than 0, 1 and 2 is closed in
// the child. The result is -1 when the program could not be started.
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class ProcessMode { wait, nowait, detach };

// For WAIT: the exit code (0..255), or 128 + the signal number when the
// command was ended by a signal, as a shell reports it.
int run_shell_command(const std::string& command, ProcessMode mode);

// How a program run with run_program ended: termination 0 with the exit
// code as result, or termination 2 (as a trap) with the signal number.
struct ProgramResult {
  int termination = 0;
  int result = 0;
};

// Finds a program that this program starts itself (the transfer
// programs). Only the last component of name counts, tried as given and
// without a trailing ".exe", in this order: the directory of the running
// executable, <that directory>/../libexec/torvane, then each absolute
// directory of PATH. The current directory is never searched, nor is any
// directory in excluded (the same directory on disk, however it is
// written): files that remote systems send land there, and a file a remote
// chose must never run. Empty when nothing executable is found.
std::string find_program(const std::string& name, const std::vector<std::string>& excluded = {});

// The directory of the running executable; empty when it cannot be told.
std::string executable_directory();

// This process's id.
int current_process_id();

// Starts the file program with argv and waits for its end. The descriptor
// inherit_fd (if >= 0) is the only one besides 0, 1 and 2 that the child
// keeps, renumbered as child_fd; every other descriptor is closed. cwd, if
// not empty, is the child's current directory (the program's own stays as
// it is). 0 when the program ran (its outcome in *result), -1 when it could
// not be started.
int run_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                const std::string& cwd, ProgramResult* result);

// Number of NOWAIT/DETACH children started and not yet reaped (tests).
int unreaped_children();

// --- the user's interactive shell
// The terminal goes to the shell: the console stops drawing and shows the
// terminal's main screen, the keyboard leaves raw mode, and banner (when
// given) is written where the shell will talk, so that the user reads it
// above the shell's prompt. take_back_terminal undoes all of it (raw mode,
// alternate screen, full redraw). Headless, both leave the terminal alone.
void hand_over_terminal(const char* banner);
void take_back_terminal();

struct ShellRun {
  int error;             // 0, or the errno that kept the shell from starting
  int termination_code;  // 0 exited, 2 ended by a fault signal, 3 killed
  int result_code;       // exit code, or 128 + the signal number
};
// Runs $SHELL (or /bin/sh when SHELL is unset or empty) with the program's
// standard input, output and error and environment, and waits for its end.
// A shell that took the terminal's foreground for its own jobs and did not
// give it back (killed, say) has it taken back from it.
ShellRun run_user_shell();

// --- process priority
// Classes and levels as the program shows them, mapped onto nice values
// (a lower nice value runs first). Within a class a higher level runs first;
// the classes in rising order are 1 idle time, 2 regular, 4 foreground
// server, 3 time-critical:
//   class 1 idle time       level 0..31 -> nice 19 .. 1
//   class 2 regular         level 0..31 -> nice  0 .. -9  (2,0 is nice 0)
//   class 4 foreground srv  level 0..31 -> nice -10 .. -14
//   class 3 time-critical   level 0..31 -> nice -15 .. -20
// Inside a band the levels are spread evenly (several levels share a nice
// value). A nice value below the current one needs privileges
// (CAP_SYS_NICE or RLIMIT_NICE); without them the change is refused.
constexpr int kPriorityIdle = 1;
constexpr int kPriorityRegular = 2;
constexpr int kPriorityTimeCritical = 3;
constexpr int kPriorityForegroundServer = 4;
constexpr int kPriorityMaxLevel = 31;

// Class and level outside their ranges are clamped.
int priority_to_nice(int priority_class, int level);
// The class of the band holding nice and the lowest level that maps to it.
void nice_to_priority(int nice, int* priority_class, int* level);

// The process's priority: class in the high byte, level in the low byte.
// While the nice value is still the one the last successful change set,
// the pair of that change (several pairs share a nice value).
int process_priority();
// Sets every thread of the process; 0, or the errno of a refusal.
int set_process_priority(int priority_class, int level);

// Where nice values are read and set: the real one works on every thread
// of the process; tests install a double.
class NiceControl {
 public:
  virtual ~NiceControl() = default;
  virtual int nice_value() = 0;            // of the process (main thread)
  virtual int set_nice_value(int nice) = 0;  // 0 or an errno
};
NiceControl& nice_control();
// nullptr: the real one again. Forgets the pair last set.
void set_nice_control(NiceControl* control);

}  // namespace platform
