// Small process and file helpers of the UUCP benchmark: start a program in
// a session of its own, wait for it with its CPU time, write a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace uucp_bench {

struct Spawn {
  std::vector<std::string> argv;
  std::string dir;          // working directory ("" = unchanged)
  int terminal = -1;        // becomes its controlling terminal and stdio
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts the program; -1 when fork failed. Exit code 127 when exec failed.
pid_t spawn(const Spawn& what);

// A finished child: its exit status and the CPU it used (user + system).
struct Finished {
  bool done = false;
  int status = 0;
  double cpu_seconds = 0;
  long switches = 0;  // context switches, voluntary or not: the waits and wake-ups
};

// Collects the child if it has ended (without waiting).
bool collect(pid_t pid, Finished* out);

// SIGTERM, then SIGKILL after a second; collects it.
void stop(pid_t pid, Finished* out);

bool write_file(const std::string& path, const std::string& text, int mode = 0644);
std::string read_file(const std::string& path);
// A fresh directory under /tmp that the uucp user can enter.
std::string make_directory(const char* prefix);
void remove_tree(const std::string& path);
// The largest regular file under dir whose name does not start with
// `except` ("" when there is none): where a transfer left its file.
std::string largest_file(const std::string& dir, const std::string& except = "");

}  // namespace uucp_bench
