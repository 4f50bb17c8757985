/*
 * Spawns a program in a process group of its own and follows it through a ChildProgram record that
 * the caller keeps. The start fills in the process, the group and the pipe's read end; the caller
 * then alternates between reading output and asking whether the child has ended. Those two ends
 * are independent: the pipe closes when its last writer goes, while the process must be reaped by
 * child_ended.
 */
#include "platform/system/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

extern char** environ;

namespace platform {

int start_child_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                        const std::string& cwd, ChildProgram* child) {
  return start_child_program(file, argv, inherit_fd, child_fd, ExtraDescriptor{}, cwd, child);
}

int start_child_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                        const ExtraDescriptor& extra, const std::string& cwd, ChildProgram* child) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the copies made on 1
  // and 2 lose the flag. The caller's write end is closed after the spawn, since the pipe would
  // otherwise never reach its end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return -1;
  }
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGALRM,
                  SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own: whatever it starts can be stopped with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // The child carries out these actions in the order they are added, so the pipe is copied to 1
  // and 2 before the descriptors above are closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  int keep = 3;
  bool with_extra = false;
  // With inherit_fd 7, child_fd 5 and an extra 9 going to 8, the child copies 7 to 5, closes 3 and
  // 4, copies 9 to 8, closes 6 and 7, then closes everything from 9 up.
  if (inherit_fd >= 0 && child_fd >= 3) {
    posix_spawn_file_actions_adddup2(&actions, inherit_fd, child_fd);
    keep = child_fd + 1;
    for (int fd = 3; fd < child_fd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    if (extra.fd >= 0 && extra.child_fd > child_fd) {
      posix_spawn_file_actions_adddup2(&actions, extra.fd, extra.child_fd);
      for (int fd = child_fd + 1; fd < extra.child_fd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
      keep = extra.child_fd + 1;
      with_extra = !extra.env.empty();
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keep);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child changes its directory before it starts the program.
  std::string path = file;
  // A relative file is thus taken from the caller's directory, not from cwd: tools/send started in
  // /home becomes /home/tools/send.
  if (!path.empty() && path[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) path = std::string(here) + "/" + path;
  }
  // posix_spawn wants writable strings; ptrs points into args, which must not change until the
  // spawn is done.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  // The environment, with the extra descriptor's number in its place.
  std::vector<std::string> env_strings;
  std::string prefix = extra.env + "=";
  // The prefix includes the equals sign, so PORT replaces PORT=4 but leaves PORTS=4 alone.
  for (char** e = environ; *e != nullptr; ++e)
    if (!with_extra || std::string(*e).compare(0, prefix.size(), prefix) != 0) env_strings.push_back(*e);
  if (with_extra) env_strings.push_back(prefix + std::to_string(extra.child_fd));
  std::vector<char*> env_ptrs;
  for (std::string& e : env_strings) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0 || pid <= 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  child->pid = pid;
  child->group = pid;
  child->output_fd = pipe_fds[0];
  return 0;
}

bool read_child_output(ChildProgram* child, int timeout_ms, std::string* out) {
  if (child->output_fd < 0) return false;
  pollfd p{child->output_fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  // A timeout and a failed poll, such as one interrupted by a signal, both mean no output yet. A
  // hang-up counts as ready, so the read below finds the end.
  if (ready <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(child->output_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    ::close(child->output_fd);
    child->output_fd = -1;
    return false;
  }
  out->append(buffer, static_cast<size_t>(n));
  return true;
}

bool child_ended(ChildProgram* child, bool wait, ProgramResult* result) {
  // An already reaped child leaves *result untouched: the outcome is delivered once.
  if (child->pid <= 0) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(child->pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  ProgramResult outcome;
  if (r > 0 && WIFEXITED(status)) {
    outcome.result = WEXITSTATUS(status);
  } else if (r > 0 && WIFSIGNALED(status)) {
    outcome.termination = 2;
    outcome.result = WTERMSIG(status);
  } else {
    // waitpid failed, so no status is known; the child still counts as ended, or a caller would
    // ask forever.
    outcome.termination = 2;
  }
  // The number may be reused once the child is reaped, so stop_child_program must no longer signal
  // it.
  child->pid = -1;
  if (result) *result = outcome;
  return true;
}

void stop_child_program(const ChildProgram& child) {
  if (child.pid > 0) ::kill(child.pid, SIGTERM);
}

void stop_child_group(const ChildProgram& child) {
  // A negative number addresses the whole group. The group is kept after the child is reaped, so
  // processes it left behind can still be stopped.
  if (child.group > 0) ::kill(-child.group, SIGTERM);
}

void close_child_program(ChildProgram* child) {
  if (child->output_fd >= 0) ::close(child->output_fd);
  child->output_fd = -1;
}

}  // namespace platform
