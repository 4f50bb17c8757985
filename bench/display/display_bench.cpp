// Display speed of whole terminal programs, side by side in one run: each
// program gets a line (a pty whose far end this benchmark drives) and a
// user's terminal (an 80x25 pty that this benchmark drains). Per program,
// in rounds that alternate between the programs: the throughput and the
// CPU time per MB of three floods (plain text, ANSI colour text, CP437
// art), the final screen of each flood checked cell by cell against a
// reference terminal (libvterm) drawing the same bytes, the latency from a
// key typed to its byte on the line and from a byte on the quiet line to its
// glyph on the terminal, the idle CPU and wake-ups per second of a quiet
// connected line, and the resident memory. Medians of the rounds, with their
// spread. torvane runs beside picocom, minicom and tio where they are
// installed. Ratios, not assertions.
//
//   display_bench [torvane [megabytes [programs [rounds [idle seconds]]]]]
// Defaults: the torvane of this build, 8 MB, all programs, 3 rounds, 30 s.
// programs is a comma-separated list of torvane, picocom, tio, minicom,
// picocom-xonxoff (not run by default) and name=path entries: other torvane
// binaries run in the same rounds.
// Besides its table it prints one line per figure:
//   result<TAB>figure<TAB>torvane<TAB>best peer<TAB>peer value<TAB>ratio<TAB>spread
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "tests/platform_console/reference_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The floods. Lines stay shorter than the screen, so that the ANSI.SYS
// wrap of the program and the late wrap of the reference terminal agree;
// no byte that a terminal program treats as its own (XON/XOFF, Ctrl-A of
// minicom, Ctrl-T of tio) and none that torvane changes on the way (NUL,
// TAB, FF, DLE, CAN, ENQ, BEL).
enum class Flood { plain, ansi, art };
const char* flood_name(Flood f) { return f == Flood::plain ? "plain" : f == Flood::ansi ? "ansi" : "cp437-art"; }

std::string make_flood(Flood kind, size_t size) {
  std::mt19937 rng(kind == Flood::plain ? 11 : kind == Flood::ansi ? 22 : 33);
  std::string out;
  out.reserve(size + 128);
  int col = 0;
  auto text = [&](int lo, int span, int n) {
    for (int i = 0; i < n && col < 78; ++i, ++col) out += static_cast<char>(lo + rng() % span);
  };
  while (out.size() < size) {
    unsigned pick = rng() % 10;
    if (col >= 70 || pick == 0) {
      out += "\r\n";
      col = 0;
      continue;
    }
    if (kind == Flood::plain) {
      text(0x20, 0x5F, 8);
    } else if (pick == 1) {
      out += "\x1b[" + std::to_string(30 + rng() % 8) + ";" + std::to_string(40 + rng() % 8) + "m";
    } else if (pick == 2) {
      int n = 1 + static_cast<int>(rng() % 3);
      if (col + n < 78) {
        out += "\x1b[" + std::to_string(n) + "C";
        col += n;
      }
    } else if (kind == Flood::art && pick < 7) {
      text(0xB0, 0x30, 8);  // shades, boxes and blocks
    } else {
      text(0x20, 0x5F, 8);
    }
  }
  // The end of the flood is a whole line, so that the last frame is known.
  out.resize(size);
  out += "\x1b[0m\r\n";
  return out;
}

// What a UTF-8 terminal shows for the flood: the CP437 bytes as their glyphs.
std::string cp437_as_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      out += platform::cp437_to_utf8(c);
  }
  return out;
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


// CPU time of a process, all its threads, in seconds.
double cpu_seconds(pid_t pid) {
  long ticks = cpu_ticks(pid);
  return ticks < 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of a process's live threads in seconds, to the nanosecond: the
// scheduler's own run time of each thread (schedstat), where the stat
// file's utime and stime count whole clock ticks, so that a quiet program
// shows either 0 or one tick (0.1 % of 10 s) and nothing between. A thread
// that ends within the window takes its time along; a quiet program starts
// and ends none.
double cpu_seconds_exact(pid_t pid) {
  long long total = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/schedstat");
    long long run_ns = 0;
    if (in >> run_ns) total += run_ns;
  }
  closedir(dir);
  return static_cast<double>(total) / 1e9;
}

// Context switches of all threads of a process: each is a wake-up or a
// preemption.
long context_switches(pid_t pid) {
  long total = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
  }
  closedir(dir);
  return total;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::string run_dir;
  bool torvane_build = false;  // this program or another build of it, never a peer
};

// One program on its line and terminal for one round.
class Session {
 public:
  Session(const Program& program, const std::string& link) : term_(25, 80) {
    ok_ = line_.open(25, 80) && terminal_.open(25, 80);
    if (!ok_) return;
    termios t{};
    tcgetattr(line_.slave, &t);
    cfmakeraw(&t);
    tcsetattr(line_.slave, TCSANOW, &t);
    ::unlink(link.c_str());
    ok_ = symlink(line_.slave_path.c_str(), link.c_str()) == 0;
    if (!ok_) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(terminal_.slave, TIOCSCTTY, 0);
      dup2(terminal_.slave, 0);
      dup2(terminal_.slave, 1);
      dup2(terminal_.slave, 2);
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
    ::close(line_.slave);
    line_.slave = -1;
    ::close(terminal_.slave);
    terminal_.slave = -1;
    settle(700, 8000);  // start-up screens and modem strings
  }
  ~Session() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && pid_ > 0; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        pump_terminal();
        usleep(20000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    line_.close_all();
    terminal_.close_all();
  }
  bool ok() const { return ok_ && pid_ > 0; }
  pid_t pid() const { return pid_; }

  // What the terminal got, into the reference terminal; true when any.
  bool pump_terminal() {
    char buf[65536];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(terminal_.master, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n; at += 4096)
        term_.feed(std::string(buf + at, static_cast<size_t>(std::min<ssize_t>(4096, n - at))));
      last_seen_.append(buf, static_cast<size_t>(n));
      if (last_seen_.size() > 1 << 16) last_seen_.erase(0, last_seen_.size() - 4096);
      any = true;
    }
    return any;
  }
  void drain_line() { drain(line_.master); }

  // Drains until the terminal has been quiet for quiet_ms.
  void settle(int quiet_ms, int limit_ms) {
    auto start = Clock::now();
    auto last = Clock::now();
    while (seconds_since(start) * 1000 < limit_ms) {
      pollfd p[2] = {{terminal_.master, POLLIN, 0}, {line_.master, POLLIN, 0}};
      ::poll(p, 2, 20);
      if (pump_terminal()) last = Clock::now();
      drain_line();
      if (seconds_since(last) * 1000 > quiet_ms) return;
    }
  }

  // Sends the flood; returns the seconds until the last output it caused.
  double flood(const std::string& bytes) {
    auto start = Clock::now();
    auto last_output = start;
    size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p[2] = {{line_.master, POLLOUT, 0}, {terminal_.master, POLLIN, 0}};
      ::poll(p, 2, 50);
      if (p[0].revents & POLLOUT) {
        ssize_t n = ::write(line_.master, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 16384));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (pump_terminal()) last_output = Clock::now();
      drain_line();
    }
    for (;;) {
      pollfd p[2] = {{terminal_.master, POLLIN, 0}, {line_.master, POLLIN, 0}};
      ::poll(p, 2, 20);
      if (pump_terminal()) last_output = Clock::now();
      drain_line();
      if (seconds_since(last_output) > 0.3) break;
    }
    return std::chrono::duration<double>(last_output - start).count();
  }

  // Cells of the final screen that differ from the reference.
  int differing_cells(console_test::ReferenceTerminal& want) {
    int bad = 0;
    if (getenv("DISPLAY_BENCH_SHOW")) {
      for (int r = 0; r < 25; ++r) {
        std::string a, b;
        for (int c = 0; c < 80; ++c) {
          uint32_t x = term_.code_point(r, c), y = want.code_point(r, c);
          a += x >= 32 && x < 127 ? static_cast<char>(x) : (x == 0 ? ' ' : '#');
          b += y >= 32 && y < 127 ? static_cast<char>(y) : (y == 0 ? ' ' : '#');
        }
        fprintf(stderr, "%2d got  |%s|\n   want |%s|\n", r, a.c_str(), b.c_str());
      }
    }
    // A cell never written and a blank look the same.
    auto shown = [](uint32_t cp) { return cp == 0 ? uint32_t{' '} : cp; };
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 80; ++c)
        if (shown(term_.code_point(r, c)) != shown(want.code_point(r, c))) ++bad;
    return bad;
  }

  // Key typed -> its byte on the line, in milliseconds.
  double key_latency(char key) {
    drain_line();
    auto start = Clock::now();
    if (::write(terminal_.master, &key, 1) != 1) return -1;
    while (seconds_since(start) < 2) {
      pollfd p{line_.master, POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[256];
      ssize_t n = ::read(line_.master, buf, sizeof buf);
      if (n > 0 && memchr(buf, key, static_cast<size_t>(n))) return seconds_since(start) * 1000;
    }
    return -1;
  }

  // Byte on the quiet line -> its glyph on the terminal, in milliseconds.
  double glyph_latency(char glyph) {
    pump_terminal();
    last_seen_.clear();
    auto start = Clock::now();
    if (::write(line_.master, &glyph, 1) != 1) return -1;
    while (seconds_since(start) < 2) {
      pollfd p{terminal_.master, POLLIN, 0};
      ::poll(&p, 1, 100);
      pump_terminal();
      if (last_seen_.find(glyph) != std::string::npos) return seconds_since(start) * 1000;
    }
    return -1;
  }

  // Quiet connected line for the given seconds: CPU % and wake-ups per s.
  void idle(double seconds, double* cpu_percent, double* wakeups) {
    settle(300, 2000);
    double cpu0 = cpu_seconds_exact(pid_);
    long cs0 = context_switches(pid_);
    auto start = Clock::now();
    while (seconds_since(start) < seconds) {
      pollfd p[2] = {{terminal_.master, POLLIN, 0}, {line_.master, POLLIN, 0}};
      ::poll(p, 2, 200);
      pump_terminal();
      drain_line();
    }
    double t = seconds_since(start);
    *cpu_percent = 100.0 * (cpu_seconds_exact(pid_) - cpu0) / t;
    *wakeups = static_cast<double>(context_switches(pid_) - cs0) / t;
  }

 private:
  Pty line_, terminal_;
  console_test::ReferenceTerminal term_;
  std::string last_seen_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

struct Figure {
  std::string name;
  std::string unit;
  bool higher_is_better;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Half the range of the rounds, as a share of their median.
double spread(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double m = median(v);
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return m > 0 ? (*hi - *lo) / 2 / m * 100 : 0;
}

bool on_path(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  const std::string only = argc > 3 ? argv[3] : "";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const double idle_seconds = argc > 5 ? std::atof(argv[5]) : 30;
  const Flood kinds[] = {Flood::plain, Flood::ansi, Flood::art};
  std::map<Flood, std::string> floods;
  for (Flood f : kinds) floods[f] = make_flood(f, megabytes * 1000 * 1000);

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
  std::vector<Program> programs;
  for (const Program& p : std::vector<Program>{
           {"torvane", {torvane}, dir, true},
           {"picocom", {"picocom", "-q", "-b", "115200", link}, dir},
           {"tio", {"tio", "-b", "115200", link}, dir},
           {"minicom", {"minicom", "-o", "-c", "on", "-b", "115200", "-D", link}, dir},
           // Only when asked for: picocom with XON/XOFF flow, the line
           // discipline torvane's line has (its flow byte 0x43), where the
           // kernel looks at every received byte for XON and XOFF.
           {"picocom-xonxoff", {"picocom", "-q", "-b", "115200", "-f", "x", link}, dir},
       }) {
    const bool asked = ("," + only + ",").find("," + p.name + ",") != std::string::npos;
    if (only.empty() ? p.name == "picocom-xonxoff" : !asked) continue;
    const std::string binary = p.argv[0];
    if (p.name != "torvane" && !on_path(binary)) {
      printf("%s: not installed\n", p.name.c_str());
      continue;
    }
    programs.push_back(p);
  }
  // Other builds of torvane, named name=path in the list, run beside it in
  // the same rounds: like with like for a change of the program itself.
  for (size_t at = 0; at < only.size();) {
    size_t end = only.find(',', at);
    if (end == std::string::npos) end = only.size();
    std::string item = only.substr(at, end - at);
    at = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string path = item.substr(eq + 1);
    if (path.empty() || path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    programs.push_back({item.substr(0, eq), {path}, dir, true});
  }

  // The reference screens: libvterm drawing each flood's glyphs.
  std::map<Flood, std::unique_ptr<console_test::ReferenceTerminal>> references;
  for (Flood f : kinds) {
    references[f] = std::make_unique<console_test::ReferenceTerminal>(25, 80);
    const std::string glyphs = cp437_as_utf8(floods[f]);
    for (size_t at = 0; at < glyphs.size(); at += 4096) references[f]->feed(glyphs.substr(at, 4096));
  }

  std::vector<Figure> figures;
  for (Flood f : kinds) {
    figures.push_back({std::string(flood_name(f)) + " MB/s", "MB/s", true});
    figures.push_back({std::string(flood_name(f)) + " CPU s/MB", "s/MB", false});
  }
  figures.push_back({"key->line ms (median)", "ms", false});
  figures.push_back({"line->glyph ms (median)", "ms", false});
  figures.push_back({"idle CPU %", "%", false});
  figures.push_back({"idle wake-ups/s", "/s", false});
  figures.push_back({"RSS kB", "kB", false});

  std::map<std::string, std::map<std::string, std::vector<double>>> values;  // program, figure
  std::map<std::string, std::map<Flood, int>> screen_errors;                  // worst round
  for (int round = 0; round < rounds; ++round) {
    for (const Program& program : programs) {
      Session session(program, link);
      if (!session.ok()) continue;
      auto& v = values[program.name];
      for (Flood f : kinds) {
        double cpu0 = cpu_seconds(session.pid());
        double t = session.flood(floods[f]);
        double cpu = cpu_seconds(session.pid()) - cpu0;
        double mb = static_cast<double>(floods[f].size()) / 1e6;
        v[std::string(flood_name(f)) + " MB/s"].push_back(mb / t);
        v[std::string(flood_name(f)) + " CPU s/MB"].push_back(cpu / mb);
        int bad = session.differing_cells(*references[f]);
        screen_errors[program.name][f] = std::max(screen_errors[program.name][f], bad);
      }
      std::vector<double> keys, glyphs;
      for (int i = 0; i < 100; ++i) {
        keys.push_back(session.key_latency('k'));
        usleep(5000);
        glyphs.push_back(session.glyph_latency('g'));
        usleep(5000);
      }
      v["key->line ms (median)"].push_back(median(keys));
      v["line->glyph ms (median)"].push_back(median(glyphs));
      double cpu = 0, wakeups = 0;
      session.idle(idle_seconds, &cpu, &wakeups);
      v["idle CPU %"].push_back(cpu);
      v["idle wake-ups/s"].push_back(wakeups);
      v["RSS kB"].push_back(static_cast<double>(status_kb(session.pid(), "VmRSS:")));
    }
  }

  printf("Display: %zu MB floods from the line to an 80x25 pty, %d rounds, idle %.0f s; medians (spread)\n",
         megabytes, rounds, idle_seconds);
  printf("%-26s", "figure");
  for (const Program& p : programs) printf(" %18s", p.name.c_str());
  printf("\n");
  for (const Figure& fig : figures) {
    printf("%-26s", fig.name.c_str());
    for (const Program& p : programs) {
      const auto& rounds_of = values[p.name][fig.name];
      char cell[64];
      snprintf(cell, sizeof cell, "%.3g (±%.0f%%)", median(rounds_of), spread(rounds_of));
      printf(" %18s", rounds_of.empty() ? "-" : cell);
    }
    printf("\n");
  }
  printf("%-26s", "final screen: cells off");
  for (const Program& p : programs) {
    std::string cells;
    for (Flood f : kinds) cells += (cells.empty() ? "" : "/") + std::to_string(screen_errors[p.name][f]);
    printf(" %18s", cells.c_str());
  }
  printf("\n  (cells whose glyph differs from libvterm drawing the same flood; the peers pass the CP437\n"
         "   bytes through undecoded, so their art floods differ by design)\n");

  // One line per figure for a table across the benchmarks: the spread is
  // the lowest and highest ratio of single rounds (torvane and the peer ran
  // one right after the other in each round).
  for (const Figure& fig : figures) {
    const auto& own = values["torvane"][fig.name];
    if (own.empty()) continue;
    std::string best;
    double best_value = 0;
    for (const Program& p : programs) {
      if (p.torvane_build || values[p.name][fig.name].empty()) continue;
      double m = median(values[p.name][fig.name]);
      if (best.empty() || (fig.higher_is_better ? m > best_value : m < best_value)) {
        best = p.name;
        best_value = m;
      }
    }
    double mine = median(own);
    double ratio = best.empty() || best_value == 0 ? 0 : mine / best_value;
    std::string range = "-";
    if (!best.empty()) {
      const auto& peer = values[best][fig.name];
      double lo = 0, hi = 0;
      bool any = false;
      for (size_t r = 0; r < own.size() && r < peer.size(); ++r) {
        if (peer[r] == 0) continue;
        double q = own[r] / peer[r];
        lo = any ? std::min(lo, q) : q;
        hi = any ? std::max(hi, q) : q;
        any = true;
      }
      char text[64];
      if (any) {
        snprintf(text, sizeof text, "%.2f-%.2f (%zu rounds)", lo, hi, own.size());
        range = text;
      }
    }
    printf("result\tdisplay %s\t%.4g\t%s\t%.4g\t%.3g\t%s\n", fig.name.c_str(), mine,
           best.empty() ? "-" : best.c_str(), best_value, ratio, range.c_str());
  }
  // Each build of torvane against picocom round by round (both ran in the
  // same round, one after the other): the median ratio and its range.
  if (values.count("picocom") != 0) {
    printf("\nratio to picocom, per round: median (lowest-highest)\n%-26s", "figure");
    for (const Program& p : programs)
      if (p.torvane_build) printf(" %22s", p.name.c_str());
    printf("\n");
    for (const Figure& fig : figures) {
      const auto& peer = values["picocom"][fig.name];
      printf("%-26s", fig.name.c_str());
      for (const Program& p : programs) {
        if (!p.torvane_build) continue;
        const auto& own = values[p.name][fig.name];
        std::vector<double> ratios;
        for (size_t r = 0; r < own.size() && r < peer.size(); ++r)
          if (peer[r] != 0) ratios.push_back(own[r] / peer[r]);
        char cell[64] = "-";
        if (!ratios.empty()) {
          auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
          snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", median(ratios), *lo, *hi);
        }
        printf(" %22s", cell);
      }
      printf("\n");
    }
  }
  for (Flood f : kinds)
    printf("result\tdisplay %s final screen cells off\t%d\t-\t0\t-\t-\n", flood_name(f), screen_errors["torvane"][f]);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
