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
#include <sys/mman.h>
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

// The message in a file of its own, read from its start: the mail
// command's standard input. A pipe would end where deliver ended (Ctrl-C,
// a kill, a crash), and a mail command run with -oi takes the end of its
// input for the end of the message: it would deliver the part it had. -1
// and *error when it cannot be made.
int message_file(const std::string& message, std::string* error) {
  int fd = ::memfd_create("torvane-mail-message", MFD_CLOEXEC);
  if (fd < 0) {
    *error = os_error("cannot hold the message for the mail command", errno);
    return -1;
  }
  int rc = write_all(fd, message.data(), message.size());
  if (rc == 0 && ::lseek(fd, 0, SEEK_SET) != 0) rc = errno;
  if (rc != 0) {
    *error = os_error("cannot hold the message for the mail command", rc);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The process group of the mail command running now, 0 when none. Its
// own group keeps it out of the terminal's Ctrl-C, so deliver passes the
// signals that end it on: a mail command left running would deliver the
// message that deliver hands over again in its next run.
volatile sig_atomic_t mailer_group = 0;

void end_with_mailer(int signal) {
  if (mailer_group > 0) ::kill(-static_cast<pid_t>(mailer_group), signal);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

void pass_ending_signals_on() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction now;
    // One that was ignored when deliver started (nohup) stays ignored.
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction a = {};
    a.sa_handler = end_with_mailer;
    sigemptyset(&a.sa_mask);
    ::sigaction(s, &a, nullptr);
  }
}

int via_sendmail(const std::string& command, int timeout_seconds, const std::string& sender,
                 const std::vector<std::string>& to, const std::string& message, std::string* error) {
  const int input = message_file(message, error);
  if (input < 0) return kMailerFailed;
  std::string script = command + " \"$@\"";
  std::vector<const char*> argv = {"/bin/sh", "-c", script.c_str(), "sh", "-oi", "-f", sender.c_str()};
  for (const std::string& a : to) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int64_t deadline = now_ms() + int64_t{timeout_seconds} * 1000;
  pass_ending_signals_on();
  // Held back until the group is known, so that none comes in between.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = os_error("fork", errno);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(input);
    return kMailerFailed;
  }
  if (pid == 0) {
    // A group of its own, so that a hung one can be stopped with all it
    // started (a shell script's children hold our output too).
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);  // exec makes the handlers the default again
    ::dup2(input, 0);
    ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ::setpgid(pid, pid);  // as the child does: whichever comes first
  mailer_group = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const bool ended = ended_within(pidfd, pid, left_ms(deadline));
  if (!ended) {
    ::kill(-pid, SIGTERM);
    ended_within(pidfd, pid, kStopGraceMs);
    // Whatever is left of it and of what it started; the group cannot be
    // another's while its leader is not reaped.
    ::kill(-pid, SIGKILL);
  }
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int status = reap(pid);
  mailer_group = 0;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pidfd >= 0) ::close(pidfd);
  // The mail command shares the file's read position: short of the end,
  // it did not read the whole message.
  const off_t read_to = ::lseek(input, 0, SEEK_CUR);
  ::close(input);
  if (!ended) {
    *error = "\"" + command + "\" did not end within " + std::to_string(timeout_seconds) + " s and was stopped";
    return kMailerStopped;
  }
  const bool read_all = read_to >= static_cast<off_t>(message.size());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_all) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    *error = "\"" + command + "\" ended with exit status 0 before it had read the whole message";
  else if (WIFEXITED(status))
    *error = "\"" + command + "\" ended with exit status " + std::to_string(WEXITSTATUS(status));
  else
    *error = "\"" + command + "\" was ended by signal " + std::to_string(WTERMSIG(status));
  return kMailerFailed;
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
