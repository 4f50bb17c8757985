// End-to-end harness on real tmux.
#include "tests/e2e/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef TORVANE_BINARY
#define TORVANE_BINARY ""
#endif
#ifndef TORVANE_DEMO_HOST_BINARY
#define TORVANE_DEMO_HOST_BINARY ""
#endif

namespace torvane_e2e {

namespace {

constexpr int kPollMs = 40;

// A missing file reads as empty, so the trace can be polled before the program has created it.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

template <typename Pred>
bool poll_until(int timeout_ms, Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a time-out of 0, and
    // once more after a sleep that passes the deadline.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, int timeout_ms) { return poll_until(timeout_ms, condition); }

std::string torvane_binary() {
  const char* env = getenv("TORVANE_BINARY");
  // The environment wins over the path compiled in; a variable set to nothing counts as unset.
  if (env != nullptr && *env) return env;
  return TORVANE_BINARY;
}

std::string path_with_transfer_programs(const std::string& tools_dir) {
  const char* path = getenv("PATH");
  return tools_dir + "/ulfile:" + tools_dir + "/dlfile:" + (path ? path : "/usr/bin:/bin");
}

std::string demo_host_binary() {
  const char* env = getenv("TORVANE_DEMO_HOST_BINARY");
  if (env != nullptr && *env) return env;
  return TORVANE_DEMO_HOST_BINARY;
}

bool tmux_available(std::string* why) {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux"}) {
    if (executable(p)) return true;
  }
  if (why != nullptr) *why = "tmux is not installed";
  return false;
}

bool program_runnable(std::string* why) {
  if (torvane_binary().empty()) {
    if (why != nullptr) *why = "the program is not built";
    return false;
  }
  return tmux_available(why);
}

const char kModemConfig[] =
    "MODEM:    Virtual\r\n"
    "BAUD:     38400\r\n"
    "INIT1:    AT Z\r\n"
    "INIT2:    AT &C1&D2\r\n"
    "RESET:    AT Z\r\n"
    "DEVICE:   VMODEM\r\n"
    "PARITY:   N\r\n"
    "DATABITS: 8\r\n"
    "STOPBITS: 1\r\n"
    "OPENMODE: N\r\n"
    "CTSFLOW:  Y\r\n";

bool run_capture(const std::vector<std::string>& argv, std::string* out, int* status, bool merge_stderr) {
  int pipefd[2];
  // Close-on-exec keeps the pipe out of programs started by other threads, which would otherwise
  // hold the write end open and stall the read loop below. dup2() clears the flag on the child's
  // own copies.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(pipefd[1], 1);
    dup2(merge_stderr ? pipefd[1] : devnull, 2);
    execvp(args[0], args.data());
    // A program that cannot be executed shows up as status 127 with a true return; false means
    // that the pipe or the fork failed.
    _exit(127);
  }
  // With its own write end open the parent would never see the end of the output.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reading to the end comes before waitpid(), since a child with more output than the pipe holds
  // would block and never exit.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, size_t(n));
  }
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = text;
  // A death by signal is given as the shell does it: signal 9 becomes 137.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Failure returns a non-zero error number, closes what was opened and leaves *master and *slave
// untouched. On success the caller owns both descriptors.
int open_pty_pair(int* master, int* slave, std::string* slave_name) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return errno;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    close(m);
    return e ? e : 1;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    close(m);
    return e;
  }
  termios t;
  if (tcgetattr(s, &t) == 0) {
    // Raw mode turns off echo, line editing and CR/LF translation, so bytes pass through as
    // written.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  *master = m;
  *slave = s;
  if (slave_name != nullptr) *slave_name = name;
  return 0;
}

std::string decode_trace_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < text.size()) {
      // i stands on the x, so the two digits are at i + 1 and i + 2: \x1b gives byte 27. With
      // fewer than two characters left the x is kept as a plain letter.
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

LineTrace read_line_trace(const std::string& path) {
  LineTrace t;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2) continue;
    // A record is its kind, one separator and the text: "> AT\r" adds AT and a carriage return to
    // sent. Records are joined without a break, so a search can match across two of them.
    std::string text = line.substr(2);
    if (line[0] == '>') {
      t.sent += decode_trace_text(text);
    } else if (line[0] == '<') {
      t.received += decode_trace_text(text);
    } else if (line[0] == '#') {
      t.notes.push_back(text);
    }
  }
  return t;
}

Session::Session() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the Sessions within
  // one.
  socket_ = "torvane-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

Session::~Session() {
  if (started_) tmux({"kill-server"});
  if (!dir_.empty() && getenv("TORVANE_E2E_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Session::tmux(const std::vector<std::string>& args, std::string* out) {
  // The empty configuration keeps the user's own tmux settings from changing keys or screen.
  std::vector<std::string> argv = {"tmux", "-f", "/dev/null", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string text;
  if (!run_capture(argv, &text, &status, false)) return false;
  if (out != nullptr) *out = text;
  return status == 0;
}

// True means that tmux has started the wrapper, not that the program has drawn anything, so
// callers wait for text next. Use one call per Session, as dir_ holds a single run directory.
bool Session::start(const SessionOptions& o) {
  std::string program = o.program.empty() ? torvane_binary() : o.program;
  if (!executable(program)) return false;
  char tmpl[] = "/tmp/torvane-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);  // programs that change user (uucico) look inside
  for (const auto& [name, content] : o.files) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) return false;
  }
  // The wrapper keeps the pane after the program has ended, so that its
  // last screen can be read, and records the exit status.
  std::string script = "#!/bin/sh\ncd " + sh_quote(dir_) + " || exit 1\n";
  std::map<std::string, std::string> env = o.env;
  // Defaults fill in only what o.env leaves out.
  if (o.vmodem_trace && !env.count("TORVANE_VMODEM_TRACE")) env["TORVANE_VMODEM_TRACE"] = trace_path();
  if (!env.count("TORVANE_VMODEM_DELAY_MS")) env["TORVANE_VMODEM_DELAY_MS"] = std::to_string(o.vmodem_delay_ms);
  if (!env.count("TERM")) env["TERM"] = "tmux-256color";
  env["TORVANE_LOCK_DIR"] = env.count("TORVANE_LOCK_DIR") ? env["TORVANE_LOCK_DIR"] : dir_;
  // Only the values are quoted, so the keys must be valid shell variable names.
  for (const auto& [k, v] : env) script += "export " + k + "=" + sh_quote(v) + "\n";
  script += sh_quote(program);
  for (const std::string& a : o.args) script += " " + sh_quote(a);
  // The rename makes the exit code appear whole, so exited() can go by the file's existence alone.
  script += "\necho $? > .exit-code.tmp && mv .exit-code.tmp .exit-code\nexec sleep 100000\n";
  std::string wrapper = dir_ + "/.run.sh";
  {
    // The inner scope closes the script before tmux runs it: this flushes it, and Linux refuses to
    // execute a file still open for writing.
    std::ofstream f(wrapper);
    f << script;
  }
  chmod(wrapper.c_str(), 0755);
  if (!tmux({"new-session", "-d", "-s", "e2e", "-x", std::to_string(o.width), "-y", std::to_string(o.height),
             wrapper})) {
    return false;
  }
  started_ = true;
  return true;
}

bool Session::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "e2e"};
  args.insert(args.end(), names.begin(), names.end());
  return tmux(args);
}

// With -l the word Enter is typed as five letters; keys() would press the key.
bool Session::type(const std::string& text) { return tmux({"send-keys", "-t", "e2e", "-l", text}); }

std::string Session::screen() {
  std::string out;
  tmux({"capture-pane", "-t", "e2e", "-p"}, &out);
  return out;
}

std::string Session::screen_with_colours() {
  std::string out;
  tmux({"capture-pane", "-t", "e2e", "-p", "-e"}, &out);
  return out;
}

std::vector<std::string> Session::rows() {
  std::vector<std::string> r;
  std::istringstream in(screen());
  std::string line;
  while (std::getline(in, line)) r.push_back(line);
  return r;
}

bool Session::wait_for_text(const std::string& text, int timeout_ms) {
  return poll_until(timeout_ms, [&] { return screen().find(text) != std::string::npos; });
}

bool Session::wait_for_no_text(const std::string& text, int timeout_ms) {
  // Also true at once when the text has not appeared yet, so wait for it to show first.
  return poll_until(timeout_ms, [&] { return screen().find(text) == std::string::npos; });
}

LineTrace Session::trace() const { return read_line_trace(trace_path()); }

bool Session::wait_for_trace_note(const std::string& fragment, int timeout_ms) {
  return poll_until(timeout_ms, [&] {
    for (const std::string& n : trace().notes) {
      if (n.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

bool Session::wait_for_received(const std::string& bytes, int timeout_ms) {
  // Searches everything received since the start, so bytes from an earlier connection satisfy it
  // at once.
  return poll_until(timeout_ms, [&] { return trace().received.find(bytes) != std::string::npos; });
}

int Session::program_pid() {
  std::string out;
  if (!tmux({"display-message", "-p", "-t", "e2e", "#{pane_pid}"}, &out)) return -1;
  int wrapper = std::atoi(out.c_str());
  if (wrapper <= 0) return -1;
  // The wrapper shell waits for the program, its only child until it
  // execs its sleep.
  std::string path = "/proc/" + std::to_string(wrapper) + "/task/" + std::to_string(wrapper) + "/children";
  std::ifstream f(path);
  int child = -1;
  // The list is empty when the shell has no child, and the extraction then fails.
  if (!(f >> child)) return -1;
  std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
  std::string name;
  comm >> name;
  return name == "sleep" ? -1 : child;
}

bool Session::exited() { return access((dir_ + "/.exit-code").c_str(), F_OK) == 0; }

bool Session::wait_for_exit(int* code, int timeout_ms) {
  if (!poll_until(timeout_ms, [&] { return exited(); })) return false;
  if (code != nullptr) *code = std::atoi(read_file(dir_ + "/.exit-code").c_str());
  return true;
}

std::string Session::describe() {
  std::string s = "--- screen (" + socket_ + ", " + dir_ + ") ---\n" + screen();
  if (exited()) s += "--- program ended with " + read_file(dir_ + "/.exit-code");
  std::string trace_text = read_file(trace_path());
  // Keeps the last 6000 bytes, undecoded, so control characters stay escaped in the message.
  if (trace_text.size() > 6000) trace_text = "..." + trace_text.substr(trace_text.size() - 6000);
  s += "--- line trace ---\n" + trace_text;
  return s;
}

}  // namespace torvane_e2e
