// The far end of a virtual modem call: a TCP connection, or a command on a
// pty of its own. Non-blocking file descriptors for the modem thread's
// poll loop; no locking (the modem serialises calls).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::vmodem {

class Remote {
 public:
  Remote() = default;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  ~Remote();

  // Starts a TCP connection; 0 = under way (poll fd() for connect_events(),
  // then finish_connect()), -1 = failed at once. A host name is looked up
  // on a thread of its own, so that a slow name server holds nobody up.
  int start_tcp(const std::string& host, const std::string& port);
  // 0 = connected, 1 = still under way (poll again), -1 = failed.
  int finish_connect();
  bool connecting() const { return connecting_; }
  short connect_events() const;

  // Runs "/bin/sh -c COMMAND" in its own session with a pty as its
  // controlling terminal and standard input, output and error, in raw mode
  // (a modem line is 8-bit clean), from the directory dir. 0 on success.
  int start_exec(const std::string& command, const std::string& dir);

  int fd() const { return fd_; }
  bool active() const { return fd_ >= 0; }
  bool is_child() const { return child_ > 0; }

  // Reads what is there: >0 bytes, 0 nothing now, -1 the remote has ended.
  ssize_t read_some(uint8_t* buf, size_t n);
  // Writes what it can: bytes written, or -1 when the remote has ended.
  ssize_t write_some(const uint8_t* buf, size_t n);

  // True once the command has exited (its exit drops the carrier).
  bool child_exited();
  // The command could not be started at all (the shell's 126 and 127).
  bool child_failed_to_start() const { return exited_ && (exit_status_ == 126 || exit_status_ == 127); }

  // Closes the connection; a command's session gets SIGHUP and is reaped
  // later by reap().
  void hang_up();
  // Collects ended commands; those that ignore SIGHUP get SIGKILL after a
  // grace period. wait: block until all are gone (used when closing).
  void reap(bool wait);
  bool reaping() const { return !zombies_.empty(); }

 private:
  struct Zombie {
    pid_t pid;
    uint64_t kill_at_ms;
  };

  struct Lookup;

  int fd_ = -1;
  bool connecting_ = false;
  std::shared_ptr<Lookup> lookup_;  // while a host name is looked up
  pid_t child_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
  std::vector<Zombie> zombies_;
};

uint64_t monotonic_ms();

}  // namespace platform::vmodem
