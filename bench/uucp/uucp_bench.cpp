// UUCP file throughput per protocol: this program against the real uucico,
// beside uucico against uucico, both over ptys in the same run.
//
// Each run is one call with one file each way: our email.out holds a file of
// the protocol's size for the remote, and the remote has a file of the same
// size queued for us. The answering uucico's Stats file gives the rate of
// each transfer ("received"/"sent N bytes in S seconds", to the
// millisecond), so both setups are measured by the same program. uucico
// against uucico runs a second uucico as the caller on another pty, with
// this program relaying the bytes between the two pty masters.
//
// Needs root (uucico drops to uucp).
//   uucp_bench [-r runs] [-k factor] [-o] [letters]
// letters: the protocols (default "gfety"); a protocol whose row is not
// built is reported and skipped. -r: calls per setup (default 5); the two
// setups take turns, so that a change in the machine's load falls on both.
// -k: multiplies every file size. -o: this program's side only (profiling).
// Each figure is the median of the runs, with the slowest and fastest
// beside it: a pty transfer on a busy machine is noisy, and a ratio is only
// worth reading where the ranges do not overlap much.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/protocol.h"

namespace {

using torvane_test::ConversationSetup;
using torvane_test::UucicoPeer;

size_t size_factor = 1;

// Our 't' and 'y' senders pause after every block: smaller files for them.
// 'e' and 'f' are fast enough that a small file would measure mostly the
// start of the transfer.
size_t send_size(char protocol) {
  switch (protocol) {
    case 't':
      return size_factor * 16 * 1024;
    case 'y':
      return size_factor * 32 * 1024;
    case 'e':
      return size_factor * (32 << 20);
    case 'f':
      return size_factor * (8 << 20);
    default:
      return size_factor * (4 << 20);
  }
}
size_t receive_size(char protocol) {
  return size_factor * (protocol == 'e' ? 32 << 20 : protocol == 'f' ? 8 << 20 : 4 << 20);
}

struct Rates {
  double to_remote = 0;    // bytes/s the answering uucico received
  double from_remote = 0;  // bytes/s it sent
};

// Finds "received|sent <size> bytes in <s> seconds" in a Stats file.
double rate_in_stats(const std::string& stats, const char* verb, size_t size) {
  std::istringstream in(stats);
  std::string line;
  std::string key = std::string(") ") + verb + " " + std::to_string(size) + " bytes in ";
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    double seconds = std::atof(line.c_str() + at + key.size());
    if (seconds <= 0) seconds = 0.001;  // below uucico's resolution
    return static_cast<double>(size) / seconds;
  }
  return 0;
}

bool write_text(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.close();
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

Rates ours(char protocol, const std::string& data, const std::string& back) {
  Rates r;
  ConversationSetup setup(protocol);
  std::string spool = torvane_test::email_out_message("bench", 1, data, "bench@remote");
  if (!write_text(setup.workdir + "/email.out", spool)) return r;
  UucicoPeer peer({.protocols = std::string(1, protocol), .time_limit_seconds = 600, .debug = ""});
  if (!peer.prepare() || !peer.queue_file("incoming", back) || !peer.start() || !peer.read_greeting()) return r;
  torvane_test::ConversationResult result = torvane_test::run_uucp_in_child(600000);
  peer.wait_exit(20000);
  std::string stats = torvane_test::read_whole_file(peer.root() + "/log/Stats");
  r.to_remote = rate_in_stats(stats, "received", data.size());
  r.from_remote = rate_in_stats(stats, "sent", back.size());
  if (r.to_remote == 0 || r.from_remote == 0) peer.print_logs();
  if (!result.ended_cleanly()) std::fprintf(stderr, "  our conversation over '%c' did not end cleanly\n", protocol);
  return r;
}

// Copies bytes both ways between two pty masters until stop is set. The
// masters are non-blocking (the answering side is registered as a port): a
// full pty is waited out with poll, as this program's port layer does,
// rather than by retrying the write at once, which would keep the pty
// topped up by a spinning core that no real line has.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      int to = i == 0 ? b : a;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
        if (w > 0) {
          done += w;
        } else if (w < 0 && errno == EAGAIN) {
          pollfd out{to, POLLOUT, 0};
          if (::poll(&out, 1, 1000) == 0 && stop) break;
        } else if (w < 0 && errno != EINTR) {
          break;
        }
      }
    }
  }
}

Rates theirs(char protocol, const std::string& data, const std::string& back) {
  Rates r;
  ConversationSetup setup(protocol);  // a private directory for the caller's configuration
  UucicoPeer answer({.protocols = std::string(1, protocol), .time_limit_seconds = 600, .debug = ""});
  if (!answer.prepare() || !answer.queue_file("incoming", back)) return r;
  // uucico stores a remote's file in the public directory only when others
  // may write there.
  ::chmod((answer.root() + "/pub").c_str(), 01777);

  // The calling uucico: its own configuration, a port on another pty.
  int master = -1, slave = -1;
  char slave_name[64];
  if (::openpty(&master, &slave, slave_name, nullptr, nullptr) != 0) return r;
  ::chmod(slave_name, 0666);  // it opens the device as uucp
  std::string root = setup.workdir;
  ::chmod(root.c_str(), 0755);
  for (const char* dir : {"etc", "spool", "pub", "lock", "log"}) {
    std::string path = root + "/" + dir;
    ::mkdir(path.c_str(), 0755);
    if (std::strcmp(dir, "pub") == 0) ::chmod(path.c_str(), 01777);
    if (std::strcmp(dir, "etc") != 0 && ::chown(path.c_str(), 10, 10) != 0) return r;  // uucp
  }
  std::string config = "nodename caller\nspool " + root + "/spool\npubdir " + root + "/pub\nlockdir " + root +
                       "/lock\nlogfile " + root + "/log/Log\nstatfile " + root + "/log/Stats\ndebugfile " + root +
                       "/log/Debug\nsysfile " + root + "/etc/sys\nportfile " + root + "/etc/port\ndialfile " + root +
                       "/etc/dial\ndialcodefile " + root + "/etc/dialcode\ncallfile " + root + "/etc/call\npasswdfile " +
                       root + "/etc/passwd\nhdb-files false\nv2-files false\nrun-uuxqt never\n";
  std::string sys = "system remote\ntime any\nport bench\nchat \"\"\nprotocol " + std::string(1, protocol) + "\n";
  std::string port = std::string("port bench\ntype direct\ndevice ") + slave_name + "\nspeed 115200\ncarrier false\n";
  bool ok = write_text(root + "/etc/config", config) && write_text(root + "/etc/sys", sys) &&
            write_text(root + "/etc/port", port);
  for (const char* empty : {"dial", "dialcode", "call", "passwd"}) ok = ok && write_text(root + "/etc/" + empty, "");
  std::string file = root + "/pub/outgoing";
  ok = ok && write_text(file, data);
  if (!ok) return r;
  pid_t q = ::fork();
  if (q == 0) {
    if (::chdir(root.c_str()) != 0) _exit(126);
    ::execl("/usr/bin/uucp", "uucp", "-I", (root + "/etc/config").c_str(), "-r", "-C", file.c_str(),
            "remote!~/outgoing", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(q, &status, 0);

  // The caller first: it empties its port when it opens it, which would
  // lose the answering side's greeting.
  pid_t caller = ::fork();
  if (caller == 0) {
    ::setsid();
    ::execl("/usr/sbin/uucico", "uucico", "-I", (root + "/etc/config").c_str(), "-S", "remote", "-q",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(slave);
  for (int i = 0; i < 500; ++i) {
    if (torvane_test::read_whole_file(root + "/log/Log").find("Calling system") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!answer.start()) return r;
  std::atomic<bool> stop{false};
  std::thread relaying(relay, answer.master_fd(), master, std::cref(stop));
  ::waitpid(caller, &status, 0);
  answer.wait_exit(20000);
  stop = true;
  relaying.join();
  ::close(master);
  std::string stats = torvane_test::read_whole_file(answer.root() + "/log/Stats");
  r.to_remote = rate_in_stats(stats, "received", data.size());
  r.from_remote = rate_in_stats(stats, "sent", back.size());
  if (r.to_remote == 0 || r.from_remote == 0) {
    answer.print_logs();
    std::fprintf(stderr, "----- the calling uucico's Log -----\n%s\n",
                 torvane_test::read_whole_file(root + "/log/Log").c_str());
  }
  return r;
}

// The slowest, the median and the fastest of a set of rates.
struct Spread {
  double low = 0, median = 0, high = 0;
};
Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string megabytes(double rate) {
  char text[32];
  // Three significant digits: 't' and 'y' send well under 0.01 MB/s.
  std::snprintf(text, sizeof text, "%.3g", rate / 1e6);
  return text;
}

// "median (low-high)" in MB/s.
std::string figure(const Spread& s) {
  return megabytes(s.median) + " (" + megabytes(s.low) + "-" + megabytes(s.high) + ")";
}

std::string row(char protocol, const char* direction, size_t size, const Spread& a, const Spread& b, bool ours_only) {
  char line[256];
  if (ours_only)
    std::snprintf(line, sizeof line, "  %c  %-8s %9zu  %-22s\n", protocol, direction, size, figure(a).c_str());
  else
    std::snprintf(line, sizeof line, "  %c  %-8s %9zu  %-22s %-22s %5.2f\n", protocol, direction, size,
                  figure(a).c_str(), figure(b).c_str(), ratio(a.median, b.median));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!UucicoPeer::available(&why)) {
    std::printf("uucp_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  int runs = 5;
  bool ours_only = false;
  std::string letters = "gfety";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-r" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-k" && i + 1 < argc) {
      size_factor = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-o") {
      ours_only = true;
    } else if (!arg.empty() && arg[0] != '-') {
      letters = arg;
    } else {
      std::fprintf(stderr, "usage: uucp_bench [-r runs] [-k factor] [-o] [letters]\n");
      return 2;
    }
  }
  std::string rows;
  for (char p : letters) {
    const torvane::uucp::Protocol* protocol = torvane::uucp::find_protocol(p);
    if (protocol == nullptr) continue;
    std::string data = torvane_test::all_bytes(send_size(p), "\x03\r");
    std::string back = torvane_test::all_bytes(receive_size(p));
    std::vector<double> our_send, our_receive, their_send, their_receive;
    for (int i = 0; i < runs; ++i) {
      Rates a = ours(p, data, back);
      if (a.to_remote == 0 && a.from_remote == 0) break;
      our_send.push_back(a.to_remote);
      our_receive.push_back(a.from_remote);
      if (ours_only) continue;
      Rates b = theirs(p, data, back);
      their_send.push_back(b.to_remote);
      their_receive.push_back(b.from_remote);
    }
    if (our_send.empty()) {
      std::printf("'%c': this program's side did not transfer (protocol not built yet?)\n", p);
      continue;
    }
    std::string lines = row(p, "send", data.size(), spread_of(our_send), spread_of(their_send), ours_only) +
                        row(p, "receive", back.size(), spread_of(our_receive), spread_of(their_receive), ours_only);
    rows += lines;
    std::printf("%s", lines.c_str());
    std::fflush(stdout);
  }
  std::printf("\nUUCP file throughput in MB/s, median (slowest-fastest) of %d calls; measured by the answering uucico "
              "over ptys\n",
              runs);
  if (ours_only)
    std::printf("  p  way           bytes  this program\n");
  else
    std::printf("  p  way           bytes  this program           uucico-uucico          ratio\n");
  std::printf("%s", rows.c_str());
  return 0;
}
