// UUCP file throughput per protocol: this program against the real uucico,
// beside uucico against uucico, both over ptys in the same run.
//
// Each run is one call with one file each way: our email.out holds a file of
// the protocol's size for the remote, and the remote has a file of the same
// size queued for us. The answering uucico's Stats file gives the rate of
// each transfer ("received"/"sent N bytes in S seconds"), so both setups are
// measured by the same program. uucico against uucico runs a second uucico
// as the caller on another pty, with this program relaying the bytes between
// the two pty masters.
//
// Needs root (uucico drops to uucp). Usage: uucp_bench [letters] (default
// "gfety"); a protocol whose row is not built is reported and skipped.
// Each rate is the median of three calls.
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

// Our 't' and 'y' senders pause after every block: smaller files for them.
size_t send_size(char protocol) {
  switch (protocol) {
    case 't':
      return 16 * 1024;
    case 'y':
      return 32 * 1024;
    default:
      return 4 << 20;
  }
}
size_t receive_size(char) { return 4 << 20; }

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

// Copies bytes both ways between two pty masters until stop is set.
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
        if (w > 0) done += w;
        else if (w < 0 && errno != EAGAIN && errno != EINTR) break;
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

constexpr int kRuns = 3;

// The median of each rate over n runs (one run of a pty transfer is noisy).
template <typename Run>
Rates median_of(int n, Run run) {
  std::vector<double> to, from;
  for (int i = 0; i < n; ++i) {
    Rates r = run();
    to.push_back(r.to_remote);
    from.push_back(r.from_remote);
  }
  std::sort(to.begin(), to.end());
  std::sort(from.begin(), from.end());
  return {to[to.size() / 2], from[from.size() / 2]};
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!UucicoPeer::available(&why)) {
    std::printf("uucp_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::string letters = argc > 1 ? argv[1] : "gfety";
  std::string rows;
  for (char p : letters) {
    const torvane::uucp::Protocol* row = torvane::uucp::find_protocol(p);
    if (row == nullptr) continue;
    std::string data = torvane_test::all_bytes(send_size(p), "\x03\r");
    std::string back = torvane_test::all_bytes(receive_size(p));
    Rates a = median_of(kRuns, [&] { return ours(p, data, back); });
    if (a.to_remote == 0 && a.from_remote == 0) {
      std::printf("'%c': this program's side did not transfer (protocol not built yet?)\n", p);
      continue;
    }
    Rates b = median_of(kRuns, [&] { return theirs(p, data, back); });
    char line[256];
    std::snprintf(line, sizeof line, "  %c  %8zu %10.0f %10.0f %5.2f   %8zu %10.0f %10.0f %5.2f\n", p, data.size(),
                  a.to_remote, b.to_remote, ratio(a.to_remote, b.to_remote), back.size(), a.from_remote,
                  b.from_remote, ratio(a.from_remote, b.from_remote));
    rows += line;
    std::printf("%s", line);
    std::fflush(stdout);
  }
  std::printf("\nUUCP file throughput in bytes/s (measured by the answering uucico; ptys)\n");
  std::printf("  p      size    we send uucico snd ratio       size we receive uucico rcv ratio\n");
  std::printf("%s", rows.c_str());
  return 0;
}
