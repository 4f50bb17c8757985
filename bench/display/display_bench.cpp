// Display throughput of whole terminal programs on the same flood: each
// program gets a line (a pty whose far end this benchmark floods with
// ANSI art) and a user's terminal (a pty of 80x25 that this benchmark
// drains). Measured per program, in one run: the bytes per second from the
// line to the terminal, the idle CPU with nothing arriving, and the resident
// memory. torvane runs beside tio, picocom and minicom where they are
// installed. Ratios, not assertions.
//
//   display_bench [path of torvane [megabytes [program,program...]]]
// Without arguments it runs the torvane of its own build on 8 MB.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ANSI art as a BBS sends it: colours, CP437 blocks and box characters,
// cursor moves, CR LF. No XON/XOFF and no bytes a terminal program treats
// as its own (Ctrl-A of minicom, Ctrl-T of tio are control bytes, left out).
std::string ansi_art(size_t size) {
  std::mt19937 rng(4242);
  std::string art;
  art.reserve(size + 64);
  while (art.size() < size) {
    switch (rng() % 10) {
      case 0:
        art += "\x1b[" + std::to_string(30 + rng() % 8) + ";" + std::to_string(40 + rng() % 8) + "m";
        break;
      case 1:
        art += "\r\n";
        break;
      case 2:
        art += "\x1b[" + std::to_string(1 + rng() % 3) + "C";
        break;
      case 3:
      case 4:
        for (int i = 0; i < 8; ++i) art += static_cast<char>(0xB0 + rng() % 0x30);
        break;
      default:
        for (int i = 0; i < 8; ++i) art += static_cast<char>(0x20 + rng() % 0x5F);
    }
  }
  art.resize(size);
  return art;
}

struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  bool open(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    char name[128];
    if (openpty(&master, &slave, name, nullptr, &ws) != 0) return false;
    slave_path = name;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
  }
  void close_all() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
};

// Reads whatever is there; returns the count.
size_t drain(int fd) {
  size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// Drains both masters until the terminal has been quiet for quiet_ms.
void settle(int terminal, int line, int quiet_ms, int limit_ms) {
  auto start = Clock::now();
  auto last = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(limit_ms)) {
    pollfd p[2] = {{terminal, POLLIN, 0}, {line, POLLIN, 0}};
    ::poll(p, 2, 20);
    if (drain(terminal) > 0) last = Clock::now();
    drain(line);
    if (Clock::now() - last > std::chrono::milliseconds(quiet_ms)) return;
  }
}

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + strlen(key));
  return -1;
}

struct Result {
  std::string name;
  bool ran = false;
  double mb_per_s = 0;
  double idle_cpu_percent = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

struct Program {
  std::string name;
  std::vector<std::string> argv;  // {} = not available
  std::string run_dir;
};

bool on_path(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

Result measure(const Program& program, const std::string& art, const std::string& link) {
  Result result;
  result.name = program.name;
  Pty line, terminal;
  if (!line.open(25, 80) || !terminal.open(25, 80)) return result;
  // The line is raw, as a serial port would be.
  termios t{};
  tcgetattr(line.slave, &t);
  cfmakeraw(&t);
  tcsetattr(line.slave, TCSANOW, &t);
  ::unlink(link.c_str());
  if (symlink(line.slave_path.c_str(), link.c_str()) != 0) return result;

  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(terminal.slave, TIOCSCTTY, 0);
    dup2(terminal.slave, 0);
    dup2(terminal.slave, 1);
    dup2(terminal.slave, 2);
    for (int fd = 3; fd < 256; ++fd) ::close(fd);
    if (!program.run_dir.empty() && chdir(program.run_dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    setenv("HOME", program.run_dir.empty() ? "/tmp" : program.run_dir.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Keep the line's slave open only in the program (its own open).
  ::close(line.slave);
  line.slave = -1;
  ::close(terminal.slave);
  terminal.slave = -1;

  // Start-up: screens, modem strings.
  settle(terminal.master, line.master, 700, 8000);

  auto start = Clock::now();
  auto last_output = start;
  size_t sent = 0;
  while (sent < art.size()) {
    pollfd p[2] = {{line.master, POLLOUT, 0}, {terminal.master, POLLIN, 0}};
    ::poll(p, 2, 50);
    if (p[0].revents & POLLOUT) {
      ssize_t n = ::write(line.master, art.data() + sent, std::min<size_t>(art.size() - sent, 16384));
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (drain(terminal.master) > 0) last_output = Clock::now();
    drain(line.master);
  }
  // Everything is shown when the terminal has been quiet for 300 ms.
  for (;;) {
    pollfd p[2] = {{terminal.master, POLLIN, 0}, {line.master, POLLIN, 0}};
    ::poll(p, 2, 20);
    if (drain(terminal.master) > 0) last_output = Clock::now();
    drain(line.master);
    if (Clock::now() - last_output > std::chrono::milliseconds(300)) break;
  }
  double seconds = std::chrono::duration<double>(last_output - start).count();
  result.mb_per_s = art.size() / seconds / 1e6;

  // Idle: nothing arrives for ten seconds (the tick counts are 10 ms each).
  settle(terminal.master, line.master, 300, 2000);
  long before = cpu_ticks(pid);
  auto idle_start = Clock::now();
  while (Clock::now() - idle_start < std::chrono::seconds(10)) {
    pollfd p[2] = {{terminal.master, POLLIN, 0}, {line.master, POLLIN, 0}};
    ::poll(p, 2, 100);
    drain(terminal.master);
    drain(line.master);
  }
  long after = cpu_ticks(pid);
  double idle_s = std::chrono::duration<double>(Clock::now() - idle_start).count();
  result.idle_cpu_percent = 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / idle_s;
  result.rss_kb = status_kb(pid, "VmRSS:");
  result.hwm_kb = status_kb(pid, "VmHWM:");
  result.ran = before >= 0 && after >= 0;

  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    drain(terminal.master);
    usleep(20000);
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  line.close_all();
  terminal.close_all();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  const std::string art = ansi_art(megabytes * 1024 * 1024);

  char dir_template[] = "/tmp/torvane-display-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::string torvane = argc > 1 && argv[1][0] ? argv[1] : TORVANE_BINARY;
  if (torvane[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) torvane = std::string(cwd) + "/" + torvane;
  }

  // Every program opens the line through the same link in the run
  // directory, made to point at the line's pty once it exists.
  const std::string link = dir + "/line";
  std::ofstream(dir + "/torvane.dat") << "DEVICE: " << link
                                      << "\r\nBAUD: 1152\r\nOPENMODE: S\r\nINIT1:\r\nRESET:\r\nCTSFLOW: N\r\n";
  const std::vector<Program> programs = {
      {"torvane", {torvane}, dir},
      {"tio", {"tio", "-b", "115200", link}, dir},
      {"picocom", {"picocom", "-q", "-b", "115200", link}, dir},
      {"minicom", {"minicom", "-o", "-c", "on", "-b", "115200", "-D", link}, dir},
  };
  const std::string only = argc > 3 ? argv[3] : "";
  std::vector<Result> results;
  for (const Program& program : programs) {
    if (!only.empty() && ("," + only + ",").find("," + program.name + ",") == std::string::npos) continue;
    if (program.name != "torvane" && !on_path(program.name)) {
      Result r;
      r.name = program.name + " (not installed)";
      results.push_back(r);
      continue;
    }
    results.push_back(measure(program, art, link));
  }

  printf("Display flood: %zu MB of ANSI art from the line to an 80x25 pty\n", megabytes);
  printf("%-24s %12s %14s %10s %10s\n", "program", "MB/s", "idle CPU %", "RSS kB", "peak kB");
  for (const Result& r : results) {
    if (!r.ran) {
      printf("%-24s %12s\n", r.name.c_str(), "-");
      continue;
    }
    printf("%-24s %12.2f %14.3f %10ld %10ld\n", r.name.c_str(), r.mb_per_s, r.idle_cpu_percent, r.rss_kb, r.hwm_kb);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
