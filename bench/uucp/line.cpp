#include "bench/uucp/line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace uucp_bench {

namespace {

long now_us() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One direction of the relay: what was read and not yet written.
struct Flow {
  int from;
  int to;
  std::vector<char> buffer = std::vector<char>(65536);
  size_t start = 0;
  size_t end = 0;
  bool pending() const { return start < end; }
};

}  // namespace

bool Pty::open(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, &ws) != 0) return false;
  slave_path = name;
  // Raw, as a serial line is; each program sets its own modes on top.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return true;
}

void Pty::close_all() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
  master = slave = -1;
}

Line::~Line() { close(); }

bool Line::open() {
  if (!caller_.open() || !remote_.open() || !terminal_.open()) return false;
  // Either caller opens the device by name; uucico does so as the uucp user.
  ::fchmod(caller_.slave, 0666);
  // The benchmark keeps the line's slaves open too, so that a master never
  // reads as hung up before its program has opened its end.
  ::fcntl(caller_.slave, F_SETFD, FD_CLOEXEC);
  thread_ = std::thread([this] { relay(); });
  return true;
}

void Line::forward() {
  line_last_us_ = now_us();
  forwarding_ = true;
}

void Line::close() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  caller_.close_all();
  remote_.close_all();
  terminal_.close_all();
}

long Line::terminal_quiet_us() const { return now_us() - terminal_last_us_.load(); }
long Line::line_quiet_us() const { return now_us() - line_last_us_.load(); }

// Copies both ways with a buffer per direction and waits with poll for a
// full pty to take more, as a serial driver would: no spinning, no byte
// lost or reordered, and the same relay for either caller.
void Line::relay() {
  Flow flows[2] = {{caller_.master, remote_.master}, {remote_.master, caller_.master}};
  char sink[65536];
  while (!stop_) {
    pollfd fds[3];
    for (int i = 0; i < 2; ++i) {
      Flow& f = flows[i];
      fds[i] = f.pending() ? pollfd{f.to, POLLOUT, 0} : pollfd{f.from, POLLIN, 0};
    }
    fds[2] = {terminal_.master, POLLIN, 0};
    if (::poll(fds, 3, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      Flow& f = flows[i];
      if (f.pending() && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(f.to, f.buffer.data() + f.start, f.end - f.start);
        if (n > 0) f.start += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) f.start = f.end;  // the far end is gone
      } else if (!f.pending() && (fds[i].revents & POLLIN)) {
        ssize_t n = ::read(f.from, f.buffer.data(), f.buffer.size());
        if (n > 0) {
          line_last_us_ = now_us();
          f.start = 0;
          f.end = forwarding_ || i == 1 ? static_cast<size_t>(n) : 0;
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      ssize_t n = ::read(terminal_.master, sink, sizeof sink);
      if (n > 0) {
        terminal_bytes_ += n;
        terminal_last_us_ = now_us();
      }
    }
  }
}

}  // namespace uucp_bench
