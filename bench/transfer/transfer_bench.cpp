// Zmodem throughput through the program's lent line beside lrzsz alone.
// Both run on the same cable: two pty pairs joined master to master by a
// pump, as two serial ports and a null-modem cable. A round is over when
// the receiver's file has every byte and the sender has ended (lrzsz's
// receiver may wait on for the sender's last word; that wait is not
// counted for either side). Rounds alternate between the two setups, and
// so does which of them runs first in a round.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "transfer/transfer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 16u << 20;

// Returns the master descriptor, or -1 on failure. The slave cannot be opened until grantpt and
// unlockpt have succeeded, and its path is copied out because ptsname may reuse its buffer.
int open_master(std::string* slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  *slave = ptsname(m);
  return m;
}

// Raw mode turns off echo, line editing and newline translation, any of which would alter binary
// Zmodem traffic. A descriptor that is not a terminal is left alone.
void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// a() and b() name the two ends, and are usable once open() has returned true. The object has to
// outlive the programs using those ends, since its destructor stops the pump and closes both
// pairs.
class Cable {
 public:
  bool open() {
    a_ = open_master(&a_slave_);
    b_ = open_master(&b_slave_);
    if (a_ < 0 || b_ < 0) return false;
    // Keeping each slave open here stops its master from reporting a hang-up before a program has
    // opened that end or after it has left.
    a_hold_ = ::open(a_slave_.c_str(), O_RDWR | O_NOCTTY);
    b_hold_ = ::open(b_slave_.c_str(), O_RDWR | O_NOCTTY);
    make_raw(a_hold_);
    make_raw(b_hold_);
    pump_ = std::thread([this] { run(); });
    return a_hold_ >= 0 && b_hold_ >= 0;
  }
  ~Cable() {
    stop_ = true;
    // The pump must be finished before the descriptors are closed, or it could poll or write to a
    // closed number.
    if (pump_.joinable()) pump_.join();
    for (int fd : {a_, b_, a_hold_, b_hold_})
      if (fd >= 0) ::close(fd);
  }
  const std::string& a() const { return a_slave_; }
  const std::string& b() const { return b_slave_; }

 private:
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      // The 20 ms limit lets an idle pump come back to check stop_.
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) copy(a_, b_, buf);
      if (p[1].revents & POLLIN) copy(b_, a_, buf);
      // A hang-up makes poll return at once every time, so this short sleep keeps the loop from
      // spinning.
      if ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) usleep(1000);
    }
  }
  static void copy(int from, int to, std::vector<char>& buf) {
    ssize_t r = ::read(from, buf.data(), buf.size());
    const char* d = buf.data();
    // A write may take only part of the chunk: if 4096 bytes were read and 1000 accepted, d moves
    // on by 1000 and 3096 remain.
    while (r > 0) {
      ssize_t w = ::write(to, d, static_cast<size_t>(r));
      if (w <= 0) return;
      d += w;
      r -= w;
    }
  }
  int a_ = -1, b_ = -1, a_hold_ = -1, b_hold_ = -1;
  std::string a_slave_, b_slave_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
};

// The parent gets the child's pid at once. The child never returns from here: it either becomes
// the lrzsz program or leaves through _exit, which skips the exit handlers and stdio buffers
// copied from the parent.
pid_t start_lrzsz(const std::string& tty, const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  int line = open(tty.c_str(), O_RDWR | O_NOCTTY);
  if (line < 0) _exit(126);
  make_raw(line);
  // sz and rz talk to the line through standard input and output, so both are the tty; their
  // messages go to /dev/null.
  dup2(line, 0);
  dup2(line, 1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A file that does not exist yet counts as empty, so finish() can poll for it from the start.
size_t size_of(const fs::path& p) {
  std::error_code e;
  auto s = fs::file_size(p, e);
  return e ? 0 : static_cast<size_t>(s);
}

// Waits until the file is whole and the sender has ended; seconds since
// start. The sender is ours (a thread) or a child pid.
double finish(Clock::time_point start, const fs::path& received, pid_t sender, std::atomic<bool>* ours_done) {
  bool whole = false, ended = false;
  while (!whole || !ended) {
    if (!whole) whole = size_of(received) >= kFileSize;
    if (!ended) {
      // A positive pid selects the child, and ours_done is then ignored; otherwise ours_done must
      // not be null. With WNOHANG, waitpid gives 0 while the child still runs.
      if (sender > 0) {
        int status;
        ended = waitpid(sender, &status, WNOHANG) == sender;
      } else {
        ended = ours_done->load();
      }
    }
    // After 120 seconds the round is given up with -1, which main records as a speed of 0.
    if (std::chrono::duration<double>(Clock::now() - start).count() > 120) return -1;
    if (!whole || !ended) usleep(500);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The guard matters because kill treats zero and negative pids as groups of processes. Waiting
// after the kill leaves no zombie behind.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Dirs {
  fs::path root, ours, far;
};

// The program receives (download) or sends (upload); the far side is lrzsz.
double through_program(const Dirs& d, bool download, char letter) {
  Cable cable;
  if (!cable.open()) return -1;
  uint16_t handle = 0;
  if (platform::serial_open(cable.a(), false, &handle) != 0) return -1;
  // The transfer calls below are given no line, so the handle has to be in the shared state before
  // their thread starts.
  torvane::shared().com_handle = handle;
  std::atomic<bool> done{false};
  // The clock starts before lrzsz is launched, as in direct(), so start-up time counts in both
  // setups.
  auto start = Clock::now();
  pid_t far;
  std::thread ours;
  double t;
  if (download) {
    far = start_lrzsz(cable.b(), d.far, {"sz", "-b", "-q", "file.bin"});
    torvane::shared().transfer_protocol = letter;
    ours = std::thread([&done] {
      torvane::download_files("dummynam.");
      done = true;
    });
    t = finish(start, d.ours / "file.bin", far, &done);
  } else {
    far = start_lrzsz(cable.b(), d.far, {"rz", "-b", "-q"});
    torvane::shared().transfer_protocol = 'Z';
    ours = std::thread([&done] {
      torvane::upload_files("up.bin");
      done = true;
    });
    // The sender is our own thread here, so -1 makes finish() watch done instead of a child.
    t = finish(start, d.far / "up.bin", -1, &done);
  }
  // The thread may still be using the line after the time is taken, so it is joined before the
  // handle is closed.
  ours.join();
  stop(far);
  platform::serial_close(handle);
  torvane::shared().com_handle = 0;
  return t;
}

// sz on one end, rz on the other, nothing else.
double direct(const Dirs& d, bool download) {
  Cable cable;
  if (!cable.open()) return -1;
  auto start = Clock::now();
  pid_t receiver = start_lrzsz(cable.a(), download ? d.ours : d.far, {"rz", "-b", "-q"});
  pid_t sender = download ? start_lrzsz(cable.b(), d.far, {"sz", "-b", "-q", "file.bin"})
                          : start_lrzsz(cable.b(), d.ours, {"sz", "-b", "-q", "up.bin"});
  double t = finish(start, download ? d.ours / "file.bin" : d.far / "up.bin", sender, nullptr);
  stop(receiver);
  stop(sender);
  return t;
}

struct Spread {
  double low = 0, median = 0, high = 0;
};

// Takes a copy because it sorts. Five values give the third as median; an even count gives the
// upper of the middle two.
Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The ratio printed is that of the medians, while the range comes from single rounds. With ours 4,
// 5, 6 and peer 5, 5, 4 the ratio is 1.00 and the range 0.80-1.50.
void result(const char* figure, const std::vector<double>& ours, const std::vector<double>& peer) {
  Spread a = spread_of(ours), b = spread_of(peer);
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
    if (peer[i] > 0) ratios.push_back(ours[i] / peer[i]);
  Spread r = spread_of(ratios);
  std::printf("%s: torvane %.1f MiB/s, sz-rz %.1f MiB/s, ratio %.2f\n", figure, a.median, b.median,
              b.median > 0 ? a.median / b.median : 0.0);
  std::printf("result\t%s\t%.3g\tsz-rz direct\t%.3g\t%.2f\t%.2f-%.2f\n", figure, a.median, b.median,
              b.median > 0 ? a.median / b.median : 0.0, r.low, r.high);
  std::fflush(stdout);
}

void clear(const fs::path& p) {
  std::error_code e;
  fs::remove(p, e);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-r") == 0) rounds = std::atoi(argv[i + 1]);
  char tmpl[] = "/tmp/tv-transfer-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  Dirs d{tmpl, fs::path(tmpl) / "ours", fs::path(tmpl) / "far"};
  fs::create_directories(d.ours);
  fs::create_directories(d.far);
  std::string data(kFileSize, '\0');
  uint32_t x = 7;
  // A fixed seed gives the same bytes on every run. Bits 23 to 30 of x are kept, so the first byte
  // is 0x98.
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  std::ofstream(d.far / "file.bin", std::ios::binary) << data;
  std::ofstream(d.ours / "up.bin", std::ios::binary) << data;
  // The program's side uses relative file names, so the working directory decides where it reads
  // and writes.
  fs::current_path(d.ours);
  std::string tools = TORVANE_TOOLS_DIR;
  const char* path = getenv("PATH");
  // execvp searches these two directories for sz and rz before the inherited PATH.
  setenv("PATH", (tools + "/ulfile:" + tools + "/dlfile:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  // Z and R (crash recovery, as the automatic download) downloads, and
  // the upload.
  struct Figure {
    const char* name;
    bool download;
    char letter;
    std::vector<double> ours, peer;
  };
  Figure figures[] = {{"Zmodem download 16 MiB (MiB/s)", true, 'Z', {}, {}},
                      {"Zmodem download with crash recovery 16 MiB (MiB/s)", true, 'R', {}, {}},
                      {"Zmodem upload 16 MiB (MiB/s)", false, 'Z', {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Figure& f : figures) {
      const bool download = f.download;
      const fs::path received = download ? d.ours / "file.bin" : d.far / "up.bin";
      // Which of the two goes first alternates, so that neither always
      // runs on the warmer (or the busier) machine.
      double t1 = 0, t2 = 0;
      for (int turn = 0; turn < 2; ++turn) {
        // A file left from the previous turn would already have its full size, and finish() would
        // take it as received at once.
        clear(received);
        // In round r = 0 the program goes first; in r = 1 turn 0 fails the test and direct() does.
        if ((turn == 0) == (r % 2 == 0))
          t1 = through_program(d, download, f.letter);
        else
          t2 = direct(d, download);
      }
      clear(received);
      // Turns seconds into MiB/s: 16 MiB in 4 s is 4. A failed run is pushed as 0, which keeps
      // both vectors paired by round.
      f.ours.push_back(t1 > 0 ? mib / t1 : 0);
      f.peer.push_back(t2 > 0 ? mib / t2 : 0);
      std::printf("round %d %s %c: torvane %.2f s, sz-rz %.2f s\n", r + 1, download ? "download" : "upload",
                  f.letter, t1, t2);
      std::fflush(stdout);
    }
  }
  for (const Figure& f : figures) result(f.name, f.ours, f.peer);
  fs::current_path("/");
  std::error_code e;
  fs::remove_all(d.root, e);
  return 0;
}
