#include "platform/system/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "platform/keyboard/keyboard.h"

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

namespace {

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string without_exe(const std::string& name) {
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == ".exe") return name.substr(0, name.size() - 4);
  }
  return name;
}

}  // namespace

namespace {

struct DirectoryId {
  dev_t dev;
  ino_t ino;
};

bool directory_id(const std::string& dir, DirectoryId* id) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *id = DirectoryId{st.st_dev, st.st_ino};
  return true;
}

}  // namespace

std::string executable_directory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string find_program(const std::string& name, const std::vector<std::string>& excluded) {
  size_t slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty()) return std::string();
  std::string bare = without_exe(base);

  std::vector<DirectoryId> refused;
  DirectoryId id{};
  if (directory_id(".", &id)) refused.push_back(id);
  for (const std::string& dir : excluded)
    if (!dir.empty() && directory_id(dir, &id)) refused.push_back(id);

  std::vector<std::string> dirs;
  std::string own = executable_directory();
  if (!own.empty()) {
    dirs.push_back(own);
    dirs.push_back(own + "/../libexec/torvane");
  }
  const char* env = ::getenv("PATH");
  std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= search.size()) {
    size_t colon = search.find(':', pos);
    std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty or relative entry names the current directory or one below
    // it, wherever the program happens to run.
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }

  for (const std::string& dir : dirs) {
    if (!directory_id(dir, &id)) continue;
    bool forbidden = false;
    for (const DirectoryId& r : refused) forbidden = forbidden || (r.dev == id.dev && r.ino == id.ino);
    if (forbidden) continue;
    for (const std::string& candidate : {base, bare}) {
      std::string path = dir;
      if (path.back() != '/') path.push_back('/');
      path.append(candidate);
      if (executable_file(path)) return path;
    }
  }
  return std::string();
}

int run_program(const std::string& file, const std::vector<std::string>& argv, int inherit_fd, int child_fd,
                const std::string& cwd, ProgramResult* result) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  reset_signals(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int keep = 3;
  if (inherit_fd >= 0 && child_fd >= 3) {
    // dup2 clears close-on-exec on the copy; glibc does so even when the
    // two numbers are the same.
    posix_spawn_file_actions_adddup2(&actions, inherit_fd, child_fd);
    keep = child_fd + 1;
    for (int fd = 3; fd < child_fd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keep);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child changes its directory before it starts the program.
  std::string path = file;
  if (!path.empty() && path[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) {
      std::string absolute = here;
      absolute.push_back('/');
      absolute.append(path);
      path = absolute;
    }
  }
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 || pid <= 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  ProgramResult r;
  if (WIFEXITED(status)) {
    r.result = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.termination = 2;
    r.result = WTERMSIG(status);
  }
  if (result) *result = r;
  return 0;
}

int unreaped_children() { return unreaped.load(); }

// --- the user's interactive shell

void hand_over_terminal(const char* banner) {
  Console& con = console();
  const bool attached = con.attached();
  if (attached) con.release_terminal();
  if (auto* terminal = dynamic_cast<TerminalKeyboard*>(&keyboard())) terminal->leave_raw_mode();
  // The console drew the banner on the screen the shell has just hidden.
  if (attached && banner != nullptr && ::isatty(STDOUT_FILENO)) {
    const char* p = banner;
    size_t left = strlen(banner);
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

void take_back_terminal() {
  if (auto* terminal = dynamic_cast<TerminalKeyboard*>(&keyboard())) terminal->enter_raw_mode();
  console().reclaim_terminal();
}

namespace {

bool fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGABRT || sig == SIGSYS;
}

// Makes the program's process group the terminal's foreground again. The
// call comes from the background when a shell kept the terminal, which
// would stop the whole program with SIGTTOU unless it is blocked.
void regain_foreground(int fd) {
  if (::tcgetpgrp(fd) == ::getpgrp()) return;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(fd, ::getpgrp());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The user's shell while it runs. The program ended from outside meanwhile
// (SIGTERM) must not leave it behind on the terminal, reading keys beside
// the shell the user started the program from: it is hung up, as when the
// terminal goes away.
std::atomic<pid_t> running_shell{-1};

void hang_up_shell_at_exit() {
  pid_t pid = running_shell.exchange(-1);
  if (pid > 0) ::kill(pid, SIGHUP);
}

}  // namespace

ShellRun run_user_shell() {
  ShellRun run{0, 0, 0};
  const char* from_env = std::getenv("SHELL");
  std::string shell = from_env != nullptr && from_env[0] != 0 ? from_env : "/bin/sh";

  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  const bool foreground = terminal && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ShellRun{ENOMEM, 0, 0};
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ShellRun{ENOMEM, 0, 0};
  }
  reset_signals(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The shell and what the user starts from it have no business with the
  // port or the program's other files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* argv[] = {shell.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 || pid <= 0) {
    run.error = rc != 0 ? rc : ECHILD;
    return run;
  }
  static std::once_flag arranged;
  std::call_once(arranged, [] { at_exit_process(hang_up_shell_at_exit); });
  running_shell = pid;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  running_shell = -1;
  if (foreground) regain_foreground(STDIN_FILENO);
  if (waited < 0) {
    run.termination_code = 3;
    run.result_code = -1;
  } else if (WIFEXITED(status)) {
    run.result_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.termination_code = fault_signal(WTERMSIG(status)) ? 2 : 3;
    run.result_code = 128 + WTERMSIG(status);
  }
  return run;
}

// --- process priority

namespace {

struct Band {
  int priority_class;
  int top_nice;     // level 0
  int bottom_nice;  // level 31
};

// In rising priority.
constexpr Band kBands[] = {
    {kPriorityIdle, 19, 1},
    {kPriorityRegular, 0, -9},
    {kPriorityForegroundServer, -10, -14},
    {kPriorityTimeCritical, -15, -20},
};

const Band& band_of_class(int priority_class) {
  for (const Band& b : kBands)
    if (b.priority_class == priority_class) return b;
  return kBands[1];
}

// Nice values are per thread on Linux: the process's priority is that of
// each of its threads, listed in /proc/self/task.
class RealNiceControl : public NiceControl {
 public:
  int nice_value() override {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno != 0 ? 0 : value;
  }
  int set_nice_value(int nice) override {
    int first_error = 0;
    bool any = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || tid <= 0) continue;
        any = true;
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && first_error == 0 &&
            errno != ESRCH)  // a thread that ended meanwhile
          first_error = errno;
      }
      ::closedir(tasks);
    }
    if (!any && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), nice) != 0) first_error = errno;
    return first_error;
  }
};

RealNiceControl real_nice;
std::atomic<NiceControl*> current_nice{&real_nice};

// Several levels share a nice value: the pair last set is what the user
// sees again, as long as the nice value is still the one it gave.
std::mutex last_set_mutex;
int last_set_class = 0;
int last_set_level = 0;

}  // namespace

int priority_to_nice(int priority_class, int level) {
  const Band& b = band_of_class(priority_class);
  const int l = std::clamp(level, 0, kPriorityMaxLevel);
  const int span = b.top_nice - b.bottom_nice;
  return b.top_nice - (l * span) / kPriorityMaxLevel;
}

void nice_to_priority(int nice, int* priority_class, int* level) {
  const int n = std::clamp(nice, -20, 19);
  for (const Band& b : kBands) {
    if (n > b.top_nice || n < b.bottom_nice) continue;
    *priority_class = b.priority_class;
    for (int l = 0; l <= kPriorityMaxLevel; ++l) {
      if (priority_to_nice(b.priority_class, l) <= n) {
        *level = l;
        return;
      }
    }
    *level = kPriorityMaxLevel;
    return;
  }
  *priority_class = kPriorityRegular;
  *level = 0;
}

int process_priority() {
  const int nice = nice_control().nice_value();
  {
    std::lock_guard<std::mutex> lock(last_set_mutex);
    if (last_set_class != 0 && priority_to_nice(last_set_class, last_set_level) == nice)
      return (last_set_class << 8) | last_set_level;
  }
  int priority_class = kPriorityRegular;
  int level = 0;
  nice_to_priority(nice, &priority_class, &level);
  return (priority_class << 8) | level;
}

int set_process_priority(int priority_class, int level) {
  const int c = band_of_class(priority_class).priority_class;
  const int l = std::clamp(level, 0, kPriorityMaxLevel);
  const int result = nice_control().set_nice_value(priority_to_nice(c, l));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(last_set_mutex);
    last_set_class = c;
    last_set_level = l;
  }
  return result;
}

NiceControl& nice_control() { return *current_nice.load(); }
void set_nice_control(NiceControl* control) {
  current_nice.store(control != nullptr ? control : &real_nice);
  std::lock_guard<std::mutex> lock(last_set_mutex);
  last_set_class = 0;
}

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace platform
