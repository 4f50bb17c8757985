/*
 * Starts child processes, waits for them, and handles the files they leave behind. A pid from
 * spawn goes to collect, which polls once, or to stop, which signals and then polls through
 * collect. Both record the end in the caller's Finished, so each child needs one of its own.
 * write_file and make_directory report failure as false and an empty string.
 */
#include "bench/uucp/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace uucp_bench {

pid_t spawn(const Spawn& what) {
  std::vector<char*> argv;
  for (const std::string& a : what.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  int devnull = ::open("/dev/null", O_RDWR);
  int io = what.terminal >= 0 ? what.terminal : devnull;
  // Only a session leader can take a controlling terminal, so setsid has to come first.
  if (what.terminal >= 0) ::ioctl(what.terminal, TIOCSCTTY, 0);
  ::dup2(io, 0);
  ::dup2(io, 1);
  ::dup2(io, 2);
  // An inherited pty descriptor would keep the line open after its owner closed it, and the other
  // end would see no hang-up.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  if (!what.dir.empty() && ::chdir(what.dir.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : what.env) ::setenv(name.c_str(), value.c_str(), 1);
  ::execv(argv[0], argv.data());
  // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending output
  // could otherwise appear twice.
  _exit(127);
}

bool collect(pid_t pid, Finished* out) {
  // A child can be reaped only once, so later calls answer from the record.
  if (out->done) return true;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, WNOHANG, &usage) != pid) return false;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  out->done = true;
  out->status = status;
  out->cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  out->switches = usage.ru_nvcsw + usage.ru_nivcsw;
  return true;
}

void stop(pid_t pid, Finished* out) {
  // kill with 0 or -1 would signal a whole group or nearly every process, so a failed spawn ends
  // here.
  if (pid <= 0 || collect(pid, out)) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && !collect(pid, out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (collect(pid, out)) return;
  ::kill(pid, SIGKILL);
  while (!collect(pid, out)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool write_file(const std::string& path, const std::string& text, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  // Closing flushes the buffer, so a late write error still shows in good(); chmod then sets the
  // mode regardless of the umask.
  out.close();
  return out.good() && ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string make_directory(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (::mkdtemp(name.data()) == nullptr) return "";
  // uucico works as the uucp user and must be able to enter it.
  ::chmod(name.data(), 0755);
  return name.data();
}

void remove_tree(const std::string& path) {
  if (path.empty() || std::getenv("UUCP_BENCH_KEEP") != nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string largest_file(const std::string& dir, const std::string& except) {
  std::error_code ec;
  std::string best;
  uintmax_t best_size = 0;
  // increment resets ec: an unreadable entry is skipped, but a failed step ends the walk with the
  // best so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    if (!except.empty() && name.rfind(except, 0) == 0) continue;
    uintmax_t size = it->file_size(ec);
    // With >= an empty file can still be found, and among equal sizes the last visited wins.
    if (!ec && size >= best_size) {
      best_size = size;
      best = it->path().string();
    }
  }
  return best;
}

}  // namespace uucp_bench
