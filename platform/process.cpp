#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

std::atomic<int> unreaped{0};

// Waits for one child, retrying when a signal interrupts the wait.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A background child is reaped by a thread of its own that waits for that
// pid alone, so that no other part of the program loses a child's status.
void reap_later(pid_t pid) {
  unreaped.fetch_add(1);
  std::thread([pid] {
    wait_for(pid);
    unreaped.fetch_sub(1);
  }).detach();
}

// Signals the program may have ignored or caught go back to their default
// in the child, and the child starts with nothing blocked.
void reset_signals(posix_spawnattr_t* attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU,
                  SIGWINCH, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setsigmask(attr, &none);
}

}  // namespace

int run_shell_command(const std::string& command, ProcessMode mode) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  reset_signals(&attr);
  if (mode == ProcessMode::detach) {
    // A new session has no controlling terminal: the program neither reads
    // the user's keys nor gets a hang-up when the terminal goes away.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (mode == ProcessMode::nowait) {
    // Running beside the program, it must not take keys from the keyboard
    // thread; its output still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The port, capture files, the script being read: none of them belongs to
  // the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, flags);

  std::string program = "/bin/sh";
  std::string dash_c = "-c";
  std::string text = command;
  char* argv[] = {program.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 || pid <= 0) return -1;

  if (mode == ProcessMode::wait) return wait_for(pid);
  reap_later(pid);
  return static_cast<int>(pid);
}

int unreaped_children() { return unreaped.load(); }

}  // namespace platform
