// The far end of a pty line in the end-to-end transfer tests: the test
// holds the pty's master, waits until the program has set up its modem,
// and then runs the board's sender on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace torvane_e2e {

// True once the program's modem strings, ending with its set-up, came.
inline bool wait_for_modem_set_up(int master, std::string* line) {
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  bool seen = wait_until([&] {
    char data[256];
    ssize_t got = read(master, data, sizeof data);
    if (got > 0) line->append(data, static_cast<size_t>(got));
    return line->find("ATS7=30\r") != std::string::npos;
  });
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) & ~O_NONBLOCK);
  return seen;
}

// Runs argv in dir with its input and output on the pty's master (its
// errors thrown away, or written to the file errors); the child's pid, or -1.
inline pid_t start_far_sender(int master, const std::string& dir, const std::vector<const char*>& argv,
                              const std::string& errors = "/dev/null") {
  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(master, 0);
  dup2(master, 1);
  int null = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(null, 2);
  if (chdir(dir.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

inline void end_far_sender(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace torvane_e2e
