// What ulfile and dlfile share: their arguments, the shared segment, the
// port, and running one of the lrzsz programs on it.
//
// The port arrives as an inherited descriptor whose number is the record's
// port handle (the program puts the port there, at descriptor 3, when it
// starts us); that keeps the record the one channel between the two
// programs, as the argument block names nothing but the segment.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/shm.h"
#include "transfer/transfer_request.h"

namespace transfer_tool {

struct Arguments {
  std::vector<std::string> flags;  // the letters after "-" ("b", "k", "X", ...)
  std::string segment;             // after "-@"
  std::string file;                // the one argument without "-", if any
  bool has(const char* flag) const {
    for (const std::string& f : flags)
      if (f == flag) return true;
    return false;
  }
};

inline Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 2 && arg[0] == '-' && arg[1] == '@') {
      a.segment = arg.substr(2);
    } else if (arg.size() > 1 && arg[0] == '-') {
      a.flags.push_back(arg.substr(1));
    } else {
      a.file = arg;
    }
  }
  return a;
}

// The file name of slot 0 as a path on this system.
inline std::string local_path(const char* name) {
  return platform::resolve_path_case_insensitive(platform::normalise_path(name));
}

// The lrzsz program now running, for the stop signal to reach it.
inline std::atomic<pid_t> running_child{-1};

// Told to stop (the user cancelled): lrzsz is told the same, and it cancels
// on the line with its own sequence before it ends.
inline void forward_stop(int signal_number) {
  pid_t pid = running_child.load();
  if (pid > 0) ::kill(pid, signal_number);
}

// Runs an lrzsz program with the port as its standard input and output and
// its verbose progress on our standard error, which the program reads;
// its exit code, or -1 when it could not run.
inline int run_on_port(int port_fd, const std::vector<std::string>& args) {
  struct sigaction action {};
  action.sa_handler = forward_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The program's serial layer keeps the port non-blocking; lrzsz reads
  // with time-outs of its own and wants blocking reads.
  int fl = ::fcntl(port_fd, F_GETFL);
  if (fl < 0) return -1;
  ::fcntl(port_fd, F_SETFL, fl & ~O_NONBLOCK);
  std::vector<std::string> copy = args;
  std::vector<char*> ptrs;
  for (std::string& s : copy) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(port_fd, 0);
    ::dup2(port_fd, 1);
    if (port_fd > 2) ::close(port_fd);
    ::execvp(ptrs[0], ptrs.data());
    std::fprintf(stderr, "%s: %s\n", ptrs[0], std::strerror(errno));
    ::_exit(127);
  }
  running_child = pid;
  int status = 0;
  int waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // The program's serial layer drains the port without waiting: it gets the
  // descriptor back as it lent it.
  ::fcntl(port_fd, F_SETFL, fl);
  running_child = -1;
  if (waited < 0) return -1;
  if (WIFSIGNALED(status)) std::fprintf(stderr, "%s ended by signal %d\n", ptrs[0], WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the segment and checks the port; reports and returns null on error.
inline torvane::TransferRequest* attach(const char* program, const Arguments& a, platform::SharedSegment* segment) {
  if (a.segment.empty()) {
    std::fprintf(stderr, "%s: no shared segment named (-@NAME)\n", program);
    return nullptr;
  }
  int rc = platform::shm_attach(a.segment, torvane::kTransferRequestSize, segment);
  if (rc != 0) {
    std::fprintf(stderr, "%s: shared segment %s: %s\n", program, a.segment.c_str(), std::strerror(rc));
    return nullptr;
  }
  auto* request = static_cast<torvane::TransferRequest*>(segment->data);
  if (::fcntl(request->port_handle, F_GETFD) < 0) {
    std::fprintf(stderr, "%s: no port at descriptor %d\n", program, request->port_handle);
    platform::shm_release(segment, false);
    return nullptr;
  }
  return request;
}

}  // namespace transfer_tool
