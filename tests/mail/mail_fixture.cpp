/*
 * Gives the mail tests their scratch files, child processes and test data. A TempDir owns one
 * directory, and the file helpers work on paths inside it. run feeds a program its input and
 * collects both outputs in one poll loop, and reports failure through RunResult instead of a gtest
 * assertion. The remaining functions build repeatable text and bytes, so a test can compute what
 * it expects.
 */
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace torvane_mail_test {

// mkdtemp fills in pattern itself and makes the directory with mode 0700, hence the chmod. If it
// fails, path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
  char pattern[] = "/tmp/torvane-mail-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
}

TempDir::~TempDir() {
  if (path_.empty() || ::testing::Test::HasFailure() || std::getenv("TORVANE_KEEP_PEER") != nullptr) return;
  std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

// A file that cannot be opened reads as an empty string, so only exists tells missing from empty.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& text, int mode) {
  // open applies the umask to mode and ignores mode for an existing file; the fchmod below sets it
  // exactly in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return ok;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
              const std::vector<std::string>& env) {
  RunResult r;
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading early
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // 126 and 127 come back as ordinary exit codes; status -1 is left for a pipe or fork that
    // failed.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed and drain at once, so that neither side fills a pipe and waits.
  size_t fed = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    // poll skips a negative descriptor, which is how a finished stream drops out. revents starts
    // at 0 each round, so an interrupted poll falls through the code below without touching a
    // pipe.
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
      }
    }
    if (in[1] >= 0 && p[2].revents != 0) {
      ssize_t n = (p[2].revents & POLLOUT) ? ::write(in[1], input.data() + fed, input.size() - fed) : -1;
      if (n > 0) fed += static_cast<size_t>(n);
      if (n <= 0 || fed == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string mail_binary() { return TORVANE_MAIL_BINARY; }
std::string program_binary() { return TORVANE_BINARY; }
std::string source_dir() { return TORVANE_SOURCE_DIR; }
std::string build_dir() { return TORVANE_BUILD_DIR; }

std::string email_in_entry(const std::string& command, const std::string& file) {
  // The literal is split after \x03 because the hex escape would take the C as another digit.
  std::string out = "\x03" "C\r\n" + command + "\r\n";
  if (!file.empty()) out += file + "\r\n";
  return out;
}

std::string s_command(const std::string& destination) {
  return "S D.0001 " + destination + " root - D.0001 0666  ";
}

std::string binary_bytes(size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  // The low bits of such a generator repeat quickly, so bits 16 to 23 are used. Skipped values add
  // nothing, so this may take more than n steps.
  for (unsigned v = seed; out.size() < n; v = v * 1103515245u + 12345u) {
    char c = static_cast<char>((v >> 16) & 0xFF);
    if (c != 0x03 && c != '\r') out += c;
  }
  return out;
}

}  // namespace torvane_mail_test
