#include "tools/torvane_mail/mail_targets.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/files.h"

namespace torvane::mail {

namespace {

// How long a mail command has to end after SIGTERM before SIGKILL.
constexpr int kStopGraceMs = 5000;

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// Whether the child ended within the time, without reaping it (its
// process group stays ours to signal). Waits on a pidfd, so it returns the
// moment the child ends; without one (an old kernel) it waits for the end.
bool ended_within(int pidfd, pid_t pid, int milliseconds) {
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    return n != 0;
  }
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return true;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int left_ms(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The message into the pipe, as far as the mail command takes it before
// it ends or the deadline passes. 0, or errno's value (ETIMEDOUT at the
// deadline).
int feed(int fd, int pidfd, const std::string& message, int64_t deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  while (fed < message.size()) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
    int n = ::poll(p, pidfd >= 0 ? 2 : 1, left_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    if (p[1].revents != 0 && p[0].revents == 0) return EPIPE;  // it ended without reading all
    ssize_t w = ::write(fd, message.data() + fed, message.size() - fed);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w < 0) return errno;
    fed += static_cast<size_t>(w);
  }
  return 0;
}

int via_sendmail(const std::string& command, int timeout_seconds, const std::string& sender,
                 const std::vector<std::string>& to, const std::string& message, std::string* error) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = os_error("pipe", errno);
    return 1;
  }
  std::string script = command + " \"$@\"";
  std::vector<const char*> argv = {"/bin/sh", "-c", script.c_str(), "sh", "-oi", "-f", sender.c_str()};
  for (const std::string& a : to) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int64_t deadline = now_ms() + int64_t{timeout_seconds} * 1000;
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = os_error("fork", errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return 1;
  }
  if (pid == 0) {
    // A group of its own, so that a hung one can be stopped with all it
    // started (a shell script's children hold our pipes too).
    ::setpgid(0, 0);
    ::dup2(pipe_fds[0], 0);
    ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ::setpgid(pid, pid);  // as the child does: whichever comes first
  ::close(pipe_fds[0]);
  // A mailer that ends early must not end us: its exit status tells.
  std::signal(SIGPIPE, SIG_IGN);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wrc = feed(pipe_fds[1], pidfd, message, deadline);
  ::close(pipe_fds[1]);
  const bool ended = wrc != ETIMEDOUT && ended_within(pidfd, pid, left_ms(deadline));
  if (!ended) {
    ::kill(-pid, SIGTERM);
    ended_within(pidfd, pid, kStopGraceMs);
    // Whatever is left of it and of what it started; the group cannot be
    // another's while its leader is not reaped.
    ::kill(-pid, SIGKILL);
  }
  const int status = reap(pid);
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) {
    *error = "\"" + command + "\" did not end within " + std::to_string(timeout_seconds) + " s and was stopped";
    return kMailerStopped;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && wrc == 0) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    *error = "\"" + command + "\" ended with exit status 0 before it had read the whole message";
  else if (WIFEXITED(status))
    *error = "\"" + command + "\" ended with exit status " + std::to_string(WEXITSTATUS(status));
  else
    *error = "\"" + command + "\" was ended by signal " + std::to_string(WTERMSIG(status));
  return 1;
}

// The null sender of a report is "<>" on sendmail's command line and in
// the Return-Path, and MAILER-DAEMON on an mbox's "From " line.
bool null_sender(const std::string& sender) { return sender == "<>"; }

std::string return_path(const std::string& sender) {
  return null_sender(sender) ? "Return-Path: <>\n" : "Return-Path: <" + sender + ">\n";
}

std::string mbox_text(const std::string& sender, const std::string& message) {
  time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
  std::string out =
      "From " + (null_sender(sender) ? "MAILER-DAEMON" : sender) + " " + date + "\n" + return_path(sender);
  size_t pos = 0;
  while (pos < message.size()) {
    size_t lf = message.find('\n', pos);
    size_t next = lf == std::string::npos ? message.size() : lf + 1;
    size_t quotes = message.find_first_not_of('>', pos);
    if (quotes != std::string::npos && message.compare(quotes, 5, "From ") == 0) out += '>';
    out.append(message, pos, next - pos);
    pos = next;
  }
  if (out.back() != '\n') out += '\n';
  return out + "\n";
}

int to_mbox(const std::string& path, const std::string& sender, const std::string& message, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = os_error(path, errno);
    return 1;
  }
  ::flock(fd, LOCK_EX);
  struct stat st;
  int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
  std::string text = mbox_text(sender, message);
  if (rc == 0) rc = write_all(fd, text.data(), text.size());
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (rc != 0) {
    *error = os_error(path, rc);
    if (::ftruncate(fd, st.st_size) != 0) *error += " (and it could not be cut back)";
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return rc == 0 ? 0 : 1;
}

int to_maildir(const std::string& dir, const std::string& sender, const std::string& message, std::string* error) {
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
    std::string d = dir + sub;
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = os_error(d, errno);
      return 1;
    }
  }
  static std::atomic<int> count{0};
  char host[64] = "localhost";
  ::gethostname(host, sizeof host - 1);
  for (char* p = host; *p != 0; ++p)
    if (*p == '/' || *p == ':') *p = '_';
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string unique = std::to_string(ts.tv_sec) + ".P" + std::to_string(::getpid()) + "N" +
                       std::to_string(ts.tv_nsec) + "Q" + std::to_string(count++) + "." + host;
  std::string tmp = dir + "/tmp/" + unique;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = os_error(tmp, errno);
    return 1;
  }
  std::string text = return_path(sender) + message;
  int rc = write_all(fd, text.data(), text.size());
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  ::close(fd);
  if (rc == 0 && ::rename(tmp.c_str(), (dir + "/new/" + unique).c_str()) != 0) rc = errno;
  if (rc != 0) {
    *error = os_error(tmp, rc);
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int deliver_message(const Target& target, const std::string& sender, const std::vector<std::string>& recipients,
                    const std::string& message, std::string* error) {
  switch (target.kind) {
    case TargetKind::sendmail:
      return via_sendmail(target.where, target.timeout_seconds, sender, recipients, message, error);
    case TargetKind::mbox:
      return to_mbox(target.where, sender, message, error);
    case TargetKind::maildir:
      return to_maildir(target.where, sender, message, error);
  }
  return 1;
}

}  // namespace torvane::mail
