// The far end of a virtual modem call.
#include "platform/serial/vmodem/vmodem_remote.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <thread>

namespace platform::vmodem {

namespace {

constexpr uint64_t kKillGraceMs = 2000;

void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

uint64_t monotonic_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) +
         1;
}

Remote::~Remote() {
  hang_up();
  reap(true);
}

namespace {

constexpr int kAddressWaitMs = 15000;

// Opens a non-blocking connection to the first address that takes one;
// *in_progress when it is still being made. With wait_ms, each address
// gets that long to answer before the next is tried (a name may stand for
// several, ::1 and 127.0.0.1 say). -1 when none could be reached, or at
// once when cancel_fd (if any) becomes readable: a call abandoned while it
// waits for a host that does not answer leaves no thread or socket behind.
int connect_any(const std::string& host, const std::string& port, bool numeric_only, int wait_ms, int cancel_fd,
                bool* in_progress) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && wait_ms > 0) {
      pollfd p[2] = {{s, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      int err = 0;
      socklen_t len = sizeof err;
      int n = poll(p, cancel_fd >= 0 ? 2 : 1, wait_ms);
      if (n > 0 && p[1].revents != 0) {
        ::close(s);
        break;
      }
      if (n > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
      errno = ECONNREFUSED;
    }
    if (rc == 0 || errno == EINPROGRESS) {
      *in_progress = rc != 0;
      fd = s;
      break;
    }
    ::close(s);
  }
  freeaddrinfo(res);
  return fd;
}

bool is_numeric_host(const std::string& host) {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

}  // namespace

// A name lookup and connection attempt on its own thread. The thread and
// the Remote share it; the thread signals `ready` when it is done, and
// closes what it opened itself when the call was abandoned meanwhile.
struct Remote::Lookup {
  int ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // the call was abandoned
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  int fd = -1;
  bool in_progress = false;
  ~Lookup() {
    if (fd >= 0) ::close(fd);
    if (ready >= 0) ::close(ready);
    if (cancel >= 0) ::close(cancel);
  }
};

int Remote::start_tcp(const std::string& host, const std::string& port) {
  hang_up();
  if (is_numeric_host(host)) {
    bool in_progress = false;
    int s = connect_any(host, port, true, 0, -1, &in_progress);
    if (s < 0) return -1;
    fd_ = s;
    connecting_ = in_progress;
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  if (lookup->ready < 0 || lookup->cancel < 0) return -1;
  std::thread([lookup, host, port] {
    bool in_progress = false;
    int s = connect_any(host, port, false, kAddressWaitMs, lookup->cancel, &in_progress);
    std::lock_guard<std::mutex> lk(lookup->mu);
    if (lookup->abandoned) {
      if (s >= 0) ::close(s);
    } else {
      lookup->fd = s;
      lookup->in_progress = in_progress;
    }
    lookup->done = true;
    uint64_t one = 1;
    ssize_t w = ::write(lookup->ready, &one, sizeof one);
    (void)w;
  }).detach();
  lookup_ = lookup;
  fd_ = lookup->ready;
  connecting_ = true;
  return 0;
}

short Remote::connect_events() const { return lookup_ ? POLLIN : POLLOUT; }

int Remote::finish_connect() {
  if (lookup_) {
    int s;
    bool in_progress;
    {
      std::lock_guard<std::mutex> lk(lookup_->mu);
      if (!lookup_->done) return 1;
      s = lookup_->fd;
      in_progress = lookup_->in_progress;
      lookup_->fd = -1;
    }
    lookup_.reset();  // closes the eventfd that fd_ was
    fd_ = -1;
    connecting_ = false;
    if (s < 0) return -1;
    fd_ = s;
    connecting_ = in_progress;
    return in_progress ? 1 : 0;
  }
  if (!connecting_) return fd_ >= 0 ? 0 : -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    hang_up();
    return -1;
  }
  connecting_ = false;
  return 0;
}

namespace {

// A command whose program is a plain word that names nothing executable
// fails here and now, as an unreachable number does, instead of answering
// with the shell's complaint.
bool program_missing(const std::string& command, const std::string& dir) {
  size_t a = command.find_first_not_of(" \t");
  if (a == std::string::npos) return true;
  size_t b = command.find_first_of(" \t", a);
  std::string prog = command.substr(a, b == std::string::npos ? std::string::npos : b - a);
  for (char c : prog) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+'))
      return false;  // shell syntax: let the shell judge
  }
  if (prog.find('/') != std::string::npos) {
    std::string path;
    if (prog[0] != '/' && !dir.empty()) path.append(dir).append(1, '/');
    path.append(prog);
    return access(path.c_str(), X_OK) != 0;
  }
  static const char* const kBuiltins[] = {"echo", "printf", "read", "exit", "true", "false", "test", "[", "cd", "set", "eval", "exec", "trap", "wait"};
  for (const char* builtin : kBuiltins) {
    if (prog == builtin) return false;
  }
  const char* env = getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string d = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    char full[4096];
    std::snprintf(full, sizeof full, "%s/%s", d.empty() ? "." : d.c_str(), prog.c_str());
    if (access(full, X_OK) == 0) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

int Remote::start_exec(const std::string& command, const std::string& dir) {
  hang_up();
  if (program_missing(command, dir)) return -1;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    ::close(master);
    return -1;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return -1;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return -1;
  }
  termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &tio);
  }
  winsize ws = {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  ioctl(slave, TIOCSWINSZ, &ws);

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::string script = "exec " + command;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const char* cdir = dir.empty() ? "." : dir.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    ::close(slave);
    ::close(master);
    return -1;
  }
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    closefrom(3);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
      signal(sig, SIG_DFL);
    if (chdir(cdir) != 0) _exit(126);
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(slave);
  set_nonblock(master);
  fd_ = master;
  child_ = pid;
  exited_ = false;
  return 0;
}

ssize_t Remote::read_some(uint8_t* buf, size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return r;
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;  // EIO: the pty's other side is gone; ECONNRESET, ...
  }
}

ssize_t Remote::write_some(const uint8_t* buf, size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t r = child_ > 0 ? ::write(fd_, buf, n) : ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool Remote::child_exited() {
  if (child_ <= 0) return false;
  if (exited_) return true;
  int status = 0;
  pid_t r = waitpid(child_, &status, WNOHANG);
  if (r == child_) {
    exited_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (r < 0 && errno == ECHILD) {
    exited_ = true;  // somebody else reaped it
  }
  return exited_;
}

void Remote::hang_up() {
  if (lookup_) {
    {
      std::lock_guard<std::mutex> lk(lookup_->mu);
      lookup_->abandoned = true;
    }
    uint64_t one = 1;
    ssize_t w = ::write(lookup_->cancel, &one, sizeof one);
    (void)w;
    lookup_.reset();  // fd_ was its eventfd, closed with it
    fd_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connecting_ = false;
  if (child_ > 0) {
    if (!exited_) {
      kill(-child_, SIGHUP);
      kill(child_, SIGHUP);
      zombies_.push_back(Zombie{child_, monotonic_ms() + kKillGraceMs});
    } else {
      kill(-child_, SIGHUP);  // what the command left behind in its session
    }
  }
  child_ = -1;
  exited_ = false;
}

void Remote::reap(bool wait) {
  uint64_t until = monotonic_ms() + kKillGraceMs;
  while (!zombies_.empty()) {
    uint64_t now = monotonic_ms();
    for (size_t i = 0; i < zombies_.size();) {
      int status = 0;
      pid_t r = waitpid(zombies_[i].pid, &status, WNOHANG);
      if (r == zombies_[i].pid || (r < 0 && errno == ECHILD)) {
        zombies_.erase(zombies_.begin() + long(i));
        continue;
      }
      if (now >= zombies_[i].kill_at_ms || (wait && now >= until)) {
        kill(-zombies_[i].pid, SIGKILL);
        kill(zombies_[i].pid, SIGKILL);
        zombies_[i].kill_at_ms = now + kKillGraceMs;
      }
      ++i;
    }
    if (!wait || zombies_.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform::vmodem
