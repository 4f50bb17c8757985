// Network line throughput: the same traffic through ser2net (rfc2217://) and
// through a direct pty, in one run, rounds taking turns so that a change in
// the machine's load falls on both.
//
//   flood  8 MB written at the far end of the line and read by this
//          program's port layer: through ser2net, the far end is ser2net's
//          pty; directly, the program's tty backend opens the pty itself.
//          A second row sets the network line beside a bare socket reading
//          the same ser2net (its plain tcp accepter): ser2net's own limit
//   g      a UUCP call with 'g' to the real uucico, one file each way; the
//          answering uucico's Stats file gives the rates. Through ser2net,
//          its pty is relayed to uucico's; directly, the program is on
//          uucico's pty master (as uucp_bench runs it). Needs root.
//
//   net_bench [-r runs]
// One line per figure for the common table:
//   result <TAB> figure <TAB> torvane <TAB> peer name <TAB> peer <TAB> ratio <TAB> spread
// where "torvane" is the network line through ser2net (MB/s), the peer the
// direct pty, and the spread the lowest and highest ratio of single rounds.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "tests/platform_serial_net/ser2net_peer.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/conversation.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFloodBytes = 8 * 1024 * 1024;
constexpr size_t kCallBytes = 256 * 1024;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void set_reading_dcb(uint16_t handle) {
  platform::serial_set_bit_rate(handle, 38400);
  platform::serial_set_line_control(handle, platform::LineControlRecord{8, 0, 0, 0});
  platform::serial_set_dcb(handle, platform::DeviceControlBlock{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13});
}

// Writes the flood at the pty master while the port reads it; MB/s, 0 when
// it did not all arrive.
double flood(int master, uint16_t handle) {
  std::atomic<bool> done{false};
  std::string chunk(65536, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7);
  const auto t0 = Clock::now();
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < kFloodBytes && !done) {
      pollfd p{master, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t w = write(master, chunk.data(), std::min(chunk.size(), kFloodBytes - sent));
      if (w > 0) sent += size_t(w);
    }
  });
  size_t got = 0;
  uint8_t buf[65536];
  while (got < kFloodBytes && seconds_since(t0) < 60) {
    size_t n = 0;
    if (platform::serial_read(handle, buf, sizeof buf, &n) != 0) break;
    got += n;
  }
  const double s = seconds_since(t0);
  done = true;
  writer.join();
  return got == kFloodBytes ? double(kFloodBytes) / s / 1e6 : 0;
}

double flood_through_ser2net() {
  Ser2netPeer peer;
  if (!peer.ok()) return 0;
  uint16_t handle = 0;
  if (platform::serial_open(peer.url("rfc2217"), true, &handle) != 0) return 0;
  set_reading_dcb(handle);
  int fl = fcntl(peer.pty.master, F_GETFL);
  fcntl(peer.pty.master, F_SETFL, fl | O_NONBLOCK);
  double r = flood(peer.pty.master, handle);
  platform::serial_close(handle);
  return r;
}

// The same flood through ser2net read by a bare socket (ser2net's plain
// tcp accepter): what ser2net itself can deliver.
double flood_plain_socket() {
  Ser2netPeer peer("");
  if (!peer.ok()) return 0;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(peer.port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return 0;
  }
  // ser2net opens its device when the connection comes: the first byte
  // written before that would be lost.
  peer.wait_log("termios", 0, true);
  std::atomic<bool> done{false};
  std::string chunk(65536, 'x');
  const auto t0 = Clock::now();
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < kFloodBytes && !done) {
      pollfd p{peer.pty.master, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t w = write(peer.pty.master, chunk.data(), std::min(chunk.size(), kFloodBytes - sent));
      if (w > 0) sent += size_t(w);
    }
  });
  size_t got = 0;
  char buf[65536];
  while (got < kFloodBytes && seconds_since(t0) < 60) {
    ssize_t r = recv(s, buf, sizeof buf, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  const double secs = seconds_since(t0);
  done = true;
  writer.join();
  close(s);
  return got == kFloodBytes ? double(kFloodBytes) / secs / 1e6 : 0;
}

double flood_direct() {
  PtyPair pty;
  uint16_t handle = 0;
  if (!pty.ok() || platform::serial_open(pty.slave_path, false, &handle) != 0) return 0;
  set_reading_dcb(handle);
  double r = flood(pty.master, handle);
  platform::serial_close(handle);
  return r;
}

// Copies bytes both ways between two descriptors until stop is set.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      ssize_t r = read(p[i].fd, buffer, sizeof buffer);
      for (ssize_t done = 0; r > 0 && done < r;) {
        int to = i == 0 ? b : a;
        ssize_t w = write(to, buffer + done, size_t(r - done));
        if (w > 0) {
          done += w;
        } else {
          pollfd o{to, POLLOUT, 0};
          poll(&o, 1, 100);
        }
      }
    }
  }
}

struct Rates {
  double send = 0, receive = 0;
};

double rate_in_stats(const std::string& stats, const char* verb, size_t size) {
  std::string key = std::string(verb) + " " + std::to_string(size) + " bytes in ";
  size_t at = stats.find(key);
  if (at == std::string::npos) return 0;
  double s = std::atof(stats.c_str() + at + key.size());
  return s > 0 ? double(size) / s / 1e6 : 0;
}

Rates g_call(bool through_ser2net, const std::string& data, const std::string& back) {
  Rates r;
  torvane_test::ConversationSetup setup('g');
  {
    FILE* f = std::fopen((setup.workdir + "/email.out").c_str(), "wb");
    if (f == nullptr) return r;
    std::string spool = torvane_test::email_out_message("bench", 1, data, "bench@remote");
    std::fwrite(spool.data(), 1, spool.size(), f);
    std::fclose(f);
  }
  torvane_test::UucicoPeer uucico({.protocols = "g", .time_limit_seconds = 600, .debug = ""});
  if (!uucico.prepare() || !uucico.queue_file("incoming", back) || !uucico.start()) return r;
  std::unique_ptr<Ser2netPeer> server;
  std::atomic<bool> stop{false};
  std::thread relaying;
  if (through_ser2net) {
    server = std::make_unique<Ser2netPeer>();
    if (!server->ok()) return r;
    relaying = std::thread(relay, server->pty.master, uucico.master_fd(), std::cref(stop));
  }
  // The conversation ends the process on some paths, so it runs in a child;
  // the network line is opened there, since its thread does not cross a
  // fork.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    uint16_t line = 0;
    if (through_ser2net) {
      if (platform::serial_open(server->url("rfc2217"), true, &line) != 0) _exit(3);
      torvane::shared().com_handle = line;
    }
    if (!uucico.read_greeting()) _exit(4);
    torvane::run_uucp();
    _exit(0);
  }
  if (pid > 0) {
    const auto t0 = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (seconds_since(t0) > 300) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uucico.wait_exit(20000);
  }
  stop = true;
  if (relaying.joinable()) relaying.join();
  std::string stats = torvane_test::read_whole_file(uucico.root() + "/log/Stats");
  r.send = rate_in_stats(stats, "received", data.size());
  r.receive = rate_in_stats(stats, "sent", back.size());
  return r;
}

struct Spread {
  double low = 0, median = 0, high = 0;
};

Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Rounds alternate, so round i of each setup ran side by side: the spread
// is the lowest and highest ratio of single rounds.
void result(const char* figure, const std::vector<double>& ours, const std::vector<double>& direct,
            const char* peer = "direct pty") {
  Spread a = spread_of(ours), b = spread_of(direct);
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < direct.size(); ++i)
    if (direct[i] > 0) ratios.push_back(ours[i] / direct[i]);
  Spread r = spread_of(ratios);
  std::printf("result\t%s\t%.3g\t%s\t%.3g\t%.2f\t%.2f-%.2f\n", figure, a.median, peer, b.median,
              b.median > 0 ? a.median / b.median : 0.0, r.low, r.high);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-r" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  if (std::system("command -v ser2net >/dev/null 2>&1") != 0) {
    std::printf("net_bench: skipped: ser2net is not installed\n");
    return 0;
  }
  std::vector<double> net, direct, plain;
  for (int i = 0; i < runs; ++i) {
    net.push_back(flood_through_ser2net());
    direct.push_back(flood_direct());
    plain.push_back(flood_plain_socket());
  }
  result("flood MB/s (8 MB, far end to the program)", net, direct);
  result("flood MB/s through ser2net", net, plain, "bare socket on ser2net");

  std::string why;
  if (!torvane_test::UucicoPeer::available(&why)) {
    std::printf("net_bench: 'g' call skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string data = torvane_test::all_bytes(kCallBytes, "\x03\r");
  const std::string back = torvane_test::all_bytes(kCallBytes);
  std::vector<double> net_send, net_receive, direct_send, direct_receive;
  for (int i = 0; i < std::max(1, runs / 2 + 1); ++i) {
    Rates a = g_call(true, data, back);
    Rates b = g_call(false, data, back);
    net_send.push_back(a.send);
    net_receive.push_back(a.receive);
    direct_send.push_back(b.send);
    direct_receive.push_back(b.receive);
  }
  result("'g' call send MB/s (256 KB)", net_send, direct_send);
  result("'g' call receive MB/s (256 KB)", net_receive, direct_receive);
  return 0;
}
