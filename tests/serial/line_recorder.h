// Records what the program writes to a pty line between its pauses: each
// sleep of the program's clock first collects the bytes that its preceding
// writes put on the line, so the test sees the exact order of commands and
// pauses without timing anything.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/system/clock.h"

namespace torvane_test {

struct LineEvent {
  std::string bytes;  // what arrived since the previous pause
  int pause_ms;       // the pause that followed; -1 for "the line hung up"
  bool operator==(const LineEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LineEvent& e) {
  os << "{\"";
  for (unsigned char c : e.bytes) {
    if (c == '\r') os << "\\r";
    else if (c < 32) os << "\\x" << std::hex << int(c) << std::dec;
    else os << c;
  }
  return os << "\", " << e.pause_ms << "}";
}

class LineRecorder : public platform::Clock {
 public:
  explicit LineRecorder(int master) : master_(master) {}

  void sleep_ms(int ms) override {
    std::string got = drain();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(LineEvent{got, ms});
  }
  uint64_t now_ms() override { return real_.now_ms(); }
  platform::TimeOfDay time_of_day() override { return real_.time_of_day(); }

  // Whatever arrived after the last pause.
  std::string rest() { return drain(); }
  std::vector<LineEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // True when the far end saw the line hang up (every slave descriptor
  // closed) during one of the pauses.
  bool saw_hang_up() const { return hang_up_seen_; }

 private:
  // Waits for the first byte (up to two seconds), then reads until the line
  // has been quiet for 50 ms.
  std::string drain() {
    std::string got;
    int wait = 2000;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r <= 0) break;
      if (p.revents & POLLHUP) {
        hang_up_seen_ = true;
        break;
      }
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      wait = 50;
    }
    return got;
  }

  int master_;
  platform::FastClock real_{1};
  std::mutex mutex_;
  std::vector<LineEvent> events_;
  bool hang_up_seen_ = false;
};

}  // namespace torvane_test
