// The line between the caller and the answering uucico, the same for both
// setups: the caller on the slave of one pty, the remote on the slave of
// another, and a relay copying bytes between the two masters. A third pty,
// drained, can serve as the caller's terminal.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace uucp_bench {

struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  bool open(int rows = 25, int cols = 80);
  void close_all();
};

class Line {
 public:
  Line() = default;
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Opens the ptys and starts the relay, which drops what the caller
  // writes (modem strings at start-up) until forward() is called.
  bool open();
  void forward();
  // Stops the relay and closes every pty (the remote then sees a hang-up).
  void close();

  const std::string& caller_device() const { return caller_.slave_path; }
  int remote_slave() const { return remote_.slave; }
  int terminal_slave() const { return terminal_.slave; }
  // Microseconds since the terminal last showed something.
  long terminal_quiet_us() const;
  bool terminal_ever_written() const { return terminal_bytes_.load() > 0; }
  // Microseconds since a byte last crossed the line, either way.
  long line_quiet_us() const;

 private:
  void relay();

  Pty caller_, remote_, terminal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> forwarding_{false};
  std::atomic<long> terminal_bytes_{0};
  std::atomic<long> terminal_last_us_{0};
  std::atomic<long> line_last_us_{0};
  std::thread thread_;
};

}  // namespace uucp_bench
