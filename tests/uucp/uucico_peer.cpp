/*
 * Runs a real uucico under a scratch directory and gives the test process the other end of its
 * line. prepare() writes the configuration, the queue functions run uux or uucp against it, and
 * start() forks uucico on a tty, arms a deadline and, for a pty of its own, publishes the master
 * as com_handle in the shared state. After that the test talks through the port, collects the exit
 * with wait_exit() and reads results back from files under root_. One detached thread watches the
 * deadlines of the armed peers, so each peer must withdraw its own before it is destroyed.
 */
#include "tests/uucp/uucico_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_tty.h"

namespace torvane_test {

namespace {

constexpr const char* kUucico = "/usr/sbin/uucico";
constexpr const char* kUux = "/usr/bin/uux";
constexpr const char* kUucp = "/usr/bin/uucp";
constexpr const char* kUuxqt = "/usr/sbin/uuxqt";

// One time-limit thread per process: peers register their deadline and
// their logs' printer; a test that passes a deadline is ended with its logs.
class TimeLimit {
 public:
  static TimeLimit& get() {
    // Never deleted on purpose: the detached thread uses the mutex and the map until the process
    // ends, and a plain static object would be destroyed at exit while the thread still waits on
    // it.
    static TimeLimit* instance = new TimeLimit();  // lives until the process ends
    return *instance;
  }
  void arm(const UucicoPeer* peer, int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Arming a peer again replaces its deadline. The thread must be woken, because the new
    // deadline may come before the one it is sleeping for.
    deadlines_[peer] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    changed_.notify_all();
  }
  void disarm(const UucicoPeer* peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The watching thread keeps the mutex while it prints a peer's logs, so this call cannot
    // return, and the peer cannot be destroyed, in the middle of that. Erasing a peer that is not
    // registered does nothing.
    deadlines_.erase(peer);
    changed_.notify_all();
  }

 private:
  TimeLimit() { std::thread([this] { watch(); }).detach(); }
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both waits below may end because of arm(), disarm() or a spurious wake-up, so each round
    // works out the earliest deadline afresh and trusts nothing from the round before.
    for (;;) {
      if (deadlines_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = deadlines_.begin();
      // The map is ordered by peer address, not by time, so the earliest deadline has to be
      // searched for.
      for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it)
        if (it->second < first->second) first = it;
      if (std::chrono::steady_clock::now() >= first->second) {
        const UucicoPeer* peer = first->first;
        std::fprintf(stderr, "\n*** uucico peer: time limit reached, ending the test ***\n");
        peer->print_logs();
        // The check matters: kill() with pid -1 would signal every process this one may reach, and
        // pid_ is -1 before the start and after the child has been reaped.
        if (peer->pid() > 0) ::kill(peer->pid(), SIGKILL);
        std::fflush(stderr);
        std::fflush(stdout);
        // Ends the process from this thread without running destructors or exit handlers, which
        // could block on the hung test. Stdio buffers are not flushed by _exit(), hence the two
        // flushes before it.
        _exit(1);
      }
      // A copy: the entry may be erased while this thread waits.
      const auto deadline = first->second;
      changed_.wait_until(lock, deadline);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const UucicoPeer*, std::chrono::steady_clock::time_point> deadlines_;
};

bool uucp_ids(uid_t* uid, gid_t* gid) {
  passwd* pw = ::getpwnam("uucp");
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file and an empty one give the same result; callers that must tell them apart
  // need file_present().
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool file_present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool UucicoPeer::available(std::string* why) {
  // The checks run in order and the first one that fails sets the reason; *why is left untouched
  // when the result is true.
  if (::geteuid() != 0) {
    *why = "the real uucico peer needs root (it drops to the uucp user itself)";
    return false;
  }
  for (const char* tool : {kUucico, kUux, kUucp, kUuxqt}) {
    if (::access(tool, X_OK) != 0) {
      *why = std::string(tool) + " is missing (Debian package uucp)";
      return false;
    }
  }
  uid_t uid;
  gid_t gid;
  if (!uucp_ids(&uid, &gid)) {
    *why = "there is no uucp user";
    return false;
  }
  return true;
}

// Only stores the options. Nothing exists on disk and no process runs until prepare(), start() or
// one of the queue functions is called.
UucicoPeer::UucicoPeer(UucicoPeerOptions options) : options_(std::move(options)) {}

UucicoPeer::~UucicoPeer() {
  // The deadline goes first, since the watching thread holds a bare pointer to this object and
  // would read its members.
  if (limit_armed_) TimeLimit::get().disarm(this);
  if (::testing::Test::HasFailure()) print_logs();
  kill_peer();
  torvane::SharedState& s = torvane::shared();
  uint16_t handle = s.com_handle.load();
  // Only a port that this peer registered itself is closed. With a line_path master_ stays -1 and
  // com_handle belongs to someone else; after hang_up() both are already cleared.
  if (handle != 0 && master_ >= 0) {
    platform::serial_close(handle);
    s.com_handle = 0;
    master_ = -1;
  }
  // ROOT stays behind for inspection when the test has failed or when TORVANE_KEEP_PEER is set,
  // even to an empty value.
  if (!root_.empty() && !::testing::Test::HasFailure() && std::getenv("TORVANE_KEEP_PEER") == nullptr) {
    std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root_.c_str());
  }
}

bool UucicoPeer::write_file(const std::string& path, const std::string& text, int mode) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  // Closing first gets the buffered text into the file; the chmod then gives exactly the requested
  // mode, whatever the umask took away at creation.
  out.close();
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool UucicoPeer::prepare() {
  // A writable array, because mkdtemp() replaces the X characters in place. The directory it makes
  // is open to its owner alone, which is why the mode is widened below.
  char pattern[] = "/tmp/torvane-uucico-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  root_ = pattern;
  // uucico runs as uucp and must reach its spool under ROOT.
  ::chmod(root_.c_str(), 0755);
  uid_t uid;
  gid_t gid;
  if (!uucp_ids(&uid, &gid)) return false;
  // etc and bin stay with root, as the uucp user only reads them. The other five are handed to
  // uucp, because the tools write their spool, locks, logs and mail there.
  for (const char* dir : {"etc", "bin", "spool", "pub", "lock", "log", "mail"}) {
    std::string path = root_ + "/" + dir;
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    if (std::strcmp(dir, "etc") != 0 && std::strcmp(dir, "bin") != 0 && ::chown(path.c_str(), uid, gid) != 0)
      return false;
  }
  // Every path points into ROOT, so the machine's own UUCP setup is not touched. With run-uuxqt
  // set to never, received jobs stay in the spool until the test calls run_uuxqt().
  std::string config = "nodename remote\n"
                       "spool " + root_ + "/spool\n"
                       "pubdir " + root_ + "/pub\n"
                       "lockdir " + root_ + "/lock\n"
                       "logfile " + root_ + "/log/Log\n"
                       "statfile " + root_ + "/log/Stats\n"
                       "debugfile " + root_ + "/log/Debug\n"
                       "sysfile " + root_ + "/etc/sys\n"
                       "portfile " + root_ + "/etc/port\n"
                       "dialfile " + root_ + "/etc/dial\n"
                       "dialcodefile " + root_ + "/etc/dialcode\n"
                       "callfile " + root_ + "/etc/call\n"
                       "passwdfile " + root_ + "/etc/passwd\n"
                       "hdb-files false\n"
                       "v2-files false\n"
                       "run-uuxqt never\n";
  // Lines after "system" belong to that system, so the order counts: the caller's extra sys_lines
  // come last and still apply to it. The command-path makes uuxqt find the rmail script in
  // ROOT/bin instead of an installed one.
  std::string sys = "system " + options_.system + "\n"
                    "called-login ANY\n";
  if (!options_.protocols.empty()) sys += "protocol " + options_.protocols + "\n";
  sys += "commands rmail\n"
         "command-path " + root_ + "/bin\n";
  for (const std::string& line : options_.sys_lines) sys += line + "\n";
  // Appends, so that a message delivered twice shows.
  std::string rmail = "#!/bin/sh\n/bin/cat >> '" + root_ + "/mail/'\"$1\"\n";
  bool ok = write_file(root_ + "/etc/config", config) && write_file(root_ + "/etc/sys", sys);
  // The configuration names these five files, so they exist, but without any entries. After a
  // first failure the && chain writes nothing more.
  for (const char* empty : {"port", "dial", "dialcode", "call", "passwd"})
    ok = ok && write_file(root_ + "/etc/" + empty, "");
  ok = ok && write_file(root_ + "/bin/rmail", rmail, 0755);
  return ok;
}

bool UucicoPeer::start() {
  if (root_.empty() && !prepare()) return false;
  std::string slave = options_.line_path;
  if (slave.empty()) {
    // O_CLOEXEC closes the child's copy of the master at exec. If uucico kept it, closing the
    // master here would not hang up the line.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return false;
    const char* slave_name = ::ptsname(master_);
    if (slave_name == nullptr) return false;
    slave = slave_name;
  }
  // The paths are made into strings before the fork, so the child merely passes their characters
  // on to open() and execl().
  std::string config = root_ + "/etc/config";
  std::string err = root_ + "/log/stderr";
  std::string debug = options_.debug;
  // The variable wins over the option even when it is empty, and then switches the debug log off.
  if (const char* forced = std::getenv("TORVANE_PEER_DEBUG")) debug = forced;  // diagnosis

  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::setsid();
    // This relies on the setsid() before it and on the absence of O_NOCTTY: a session leader
    // without a terminal acquires the one it opens, and hang_up() needs that for its signal to
    // reach uucico.
    int fd = ::open(slave.c_str(), O_RDWR);  // the controlling terminal of the new session
    if (fd < 0) _exit(126);
    termios t{};
    // Raw mode keeps the line discipline from echoing bytes or translating carriage returns, which
    // would corrupt the protocol.
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
    // Descriptors 0 and 1 are the line itself, so error messages go to a file, where print_logs()
    // finds them.
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    if (e >= 0) ::dup2(e, 2);
    // If the open returned 0, 1 or 2, that descriptor is already one of the standard ones and must
    // stay open.
    if (fd > 2) ::close(fd);
    if (e > 2) ::close(e);
    if (debug.empty())
      ::execl(kUucico, "uucico", "-I", config.c_str(), "-r0", "-q", static_cast<char*>(nullptr));
    else
      ::execl(kUucico, "uucico", "-I", config.c_str(), "-r0", "-q", "-x", debug.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails. wait_exit() then reports 127, against 126 when the tty
    // could not be opened.
    _exit(127);
  }
  TimeLimit::get().arm(this, options_.time_limit_seconds);
  limit_armed_ = true;
  if (!options_.line_path.empty()) return true;

  auto backend = platform::serial_wrap_fd(master_, true);
  if (!backend) return false;
  uint16_t handle = platform::serial_register(backend);
  // Zero means "no port" wherever com_handle is read, so it cannot serve as a handle.
  if (handle == 0) return false;
  torvane::SharedState& s = torvane::shared();
  s.com_handle = handle;
  s.carrier_present = platform::kCarrierDetect;
  return true;
}

bool UucicoPeer::read_greeting(int timeout_ms) {
  torvane::SharedState& s = torvane::shared();
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::QueueCount count{};
    if (platform::serial_get_receive_queue(s.com_handle, &count) != 0) return false;
    if (count.waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    uint8_t b = 0;
    size_t got = 0;
    // One byte per read, so that nothing behind the greeting's NUL is taken from the port; it
    // stays there for whoever reads next.
    if (platform::serial_read(s.com_handle, &b, 1, &got) != 0) return false;
    if (got == 0) continue;
    seen.push_back(static_cast<char>(b));
    // The marker is 7 characters long, the DLE and "Shere=", so the name starts at at + 7. For DLE
    // "Shere=remote" NUL the rest is "remote" plus the NUL, which the resize cuts off. Text
    // received before the marker does no harm.
    size_t at = seen.find("\x10Shere=");
    if (b == 0 && at != std::string::npos) {
      std::string name = seen.substr(at + 7);
      name.resize(std::strlen(name.c_str()));
      std::snprintf(s.called_hostname, sizeof s.called_hostname, "%s", name.c_str());
      return true;
    }
  }
  return false;
}

// Gives the tool's exit status, or -1 when the fork fails or a signal ended the tool. The callers
// count only 0 as success.
int UucicoPeer::run(const std::vector<std::string>& argv, const std::string& stdin_path) const {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // The tools chdir into the spool as uucp; start them somewhere they may be.
    if (::chdir(root_.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    // execv() wants non-const pointers but does not write through them; the strings in argv
    // outlive the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UucicoPeer::queue_mail(const std::string& address, const std::string& message) {
  if (root_.empty() && !prepare()) return false;
  // Shared by all peers in the process, so each queued message gets a file name of its own.
  static int count = 0;
  std::string path = root_ + "/message." + std::to_string(++count);
  if (!write_file(path, message, 0644)) return false;
  return run({kUux, "-I", root_ + "/etc/config", "-r", "-", "caller!rmail", address}, path) == 0;
}

bool UucicoPeer::queue_file(const std::string& name, const std::string& contents) {
  if (root_.empty() && !prepare()) return false;
  std::string path = root_ + "/pub/" + name;
  if (!write_file(path, contents, 0644)) return false;
  return run({kUucp, "-I", root_ + "/etc/config", "-r", "-C", path, "caller!~/" + name}, "") == 0;
}

// Needed for delivery into mail/, because uucico is started with -q and does not run uuxqt by
// itself.
bool UucicoPeer::run_uuxqt() { return run({kUuxqt, "-I", root_ + "/etc/config"}, "") == 0; }

bool UucicoPeer::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The child is reaped here and its status dropped, so a later wait_exit() returns -1. Tests
    // that need the status must call wait_exit() instead.
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int UucicoPeer::queued_jobs() const {
  int n = 0;
  // A spool directory that does not exist yet counts as no jobs.
  if (DIR* d = ::opendir((root_ + "/spool/" + options_.system + "/C.").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

int UucicoPeer::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is reported as 128 plus its number, as a shell does: SIGKILL (9) gives
      // 137. The deadline is tested after the poll, so a time-out of 0 still checks once.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void UucicoPeer::kill_peer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A result of -1 with pid_ still set means the time-out passed. The second wait reaps the killed
  // child, so no zombie is left.
  if (wait_exit(2000) < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(2000);
  }
}

void UucicoPeer::hang_up() {
  torvane::SharedState& s = torvane::shared();
  uint16_t handle = s.com_handle.load();
  if (handle == 0 || master_ < 0) return;
  platform::serial_close(handle);
  s.com_handle = 0;
  // Makes the destructor and a second call skip the port. pid_ is kept, so wait_exit() can still
  // collect uucico's status.
  master_ = -1;
}

std::string UucicoPeer::mailbox(const std::string& address) const {
  return read_whole_file(root_ + "/mail/" + address);
}

std::string UucicoPeer::log() const { return read_whole_file(root_ + "/log/Log"); }
std::string UucicoPeer::debug() const { return read_whole_file(root_ + "/log/Debug"); }

void UucicoPeer::print_logs() const {
  if (root_.empty()) return;
  std::fprintf(stderr, "----- %s/log/Log -----\n%s\n", root_.c_str(), log().c_str());
  std::string d = debug();
  const size_t limit = 60000;  // the Debug of a large transfer is huge: keep its end
  // A log of 100000 bytes loses its first 40000 and gets "..." as its first line.
  if (d.size() > limit) d = "...\n" + d.substr(d.size() - limit);
  std::fprintf(stderr, "----- %s/log/Debug -----\n%s\n", root_.c_str(), d.c_str());
  std::string e = read_whole_file(root_ + "/log/stderr");
  if (!e.empty()) std::fprintf(stderr, "----- uucico stderr -----\n%s\n", e.c_str());
}

}  // namespace torvane_test
