// A program that runs beside the caller while the caller watches it: its
// standard output and error come back through a pipe, its standard input is
// /dev/null (the keyboard stays the caller's), one descriptor of the
// caller's is passed down under a number of its own, and the caller asks
// for its end without blocking. The external transfer programs run this way
// so that the program can show their progress and cancel them.
#pragma once

#include <string>
#include <vector>

#include "platform/system/process.h"

namespace platform {

struct ChildProgram {
  int pid = -1;        // -1 once it has been reaped
  int group = -1;      // its process group, which its own children share
  int output_fd = -1;  // read end of the pipe; -1 once it is at its end
};

// Starts file with argv; inherit_fd (if >= 0) becomes child_fd in the child
// and every other descriptor above 2 is closed; cwd, if not empty, is the
// child's directory. 0 when it started, -1 when it could not.
int start_child_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                        const std::string& cwd, ChildProgram* child);

// A second descriptor the child inherits beside the first.
struct ExtraDescriptor {
  int fd = -1;        // the caller's descriptor (-1: none)
  int child_fd = -1;  // its number in the child, above the first's
  std::string env;    // "NAME": set to child_fd in the child's environment
};

// As above, with extra.fd (if >= 0) inherited as extra.child_fd as well,
// its number in the child's environment under extra.env.
int start_child_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                        const ExtraDescriptor& extra, const std::string& cwd, ChildProgram* child);

// Waits at most timeout_ms for output, then appends what there is to *out.
// Returns false once the pipe is at its end (every writer has gone).
bool read_child_output(ChildProgram* child, int timeout_ms, std::string* out);

// True when the child has ended (its outcome in *result); with wait it
// waits for that end.
bool child_ended(ChildProgram* child, bool wait, ProgramResult* result);

// Asks the child to stop (SIGTERM).
void stop_child_program(const ChildProgram& child);

// Asks every process left in its group to stop (SIGTERM).
void stop_child_group(const ChildProgram& child);

// Closes the pipe; a child that is still running is left to end by itself
// and is reaped then.
void close_child_program(ChildProgram* child);

}  // namespace platform
