// Sleeps and the time of day go through here, so that unit tests can run
// the program's delays fast.
#pragma once

#include <cstdint>

namespace platform {

struct TimeOfDay {
  int year, month, day;
  int hours, minutes, seconds, hundredths;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleep_ms(int ms) = 0;
  virtual uint64_t now_ms() = 0;  // monotonic
  virtual TimeOfDay time_of_day() = 0;
};

// The real clock; tests may install a fast one (sleeps divided by a factor).
Clock& clock();
void set_clock(Clock* clock);

inline void sleep_ms(int ms) { clock().sleep_ms(ms); }
inline uint64_t now_ms() { return clock().now_ms(); }
inline TimeOfDay time_of_day() { return clock().time_of_day(); }

// A clock whose sleeps last 1/factor of the time asked (at least a yield).
class FastClock : public Clock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  void sleep_ms(int ms) override;
  uint64_t now_ms() override;
  TimeOfDay time_of_day() override;

 private:
  int factor_;
};

}  // namespace platform
