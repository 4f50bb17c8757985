/*
 * One process-wide pointer chooses the clock that answers, the real one until set_clock installs
 * another. Both clocks here read time through the same two helpers, so they differ just in how
 * long a sleep lasts.
 */
#include "platform/system/clock.h"

#include <chrono>
#include <ctime>
#include <sys/time.h>
#include <thread>

namespace platform {

namespace {

TimeOfDay local_time_of_day() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  localtime_r(&tv.tv_sec, &parts);
  // tm counts years from 1900 and months from 0. Microseconds are cut to hundredths: 999999 gives
  // 99.
  return TimeOfDay{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(tv.tv_usec / 10000)};
}

uint64_t monotonic_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class RealClock : public Clock {
 public:
  void sleep_ms(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  uint64_t now_ms() override { return monotonic_ms(); }
  TimeOfDay time_of_day() override { return local_time_of_day(); }
};

// Never destroyed: threads that outlive main (the line watchers sleep in it)
// may still call it while the static objects are torn down.
RealClock* const real_clock = new RealClock;
Clock* current = real_clock;

}  // namespace

Clock& clock() { return *current; }
// The pointer is borrowed: an installed clock must outlive its use, and null brings back the real
// one.
void set_clock(Clock* c) { current = c ? c : real_clock; }

void FastClock::sleep_ms(int ms) {
  if (ms <= 0) return;
  // 10 ms at factor 100 sleeps 100 microseconds. The factor must not be 0.
  std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000LL / factor_));
}

// Time itself is not sped up, so a loop waiting on now_ms takes its full real time.
uint64_t FastClock::now_ms() { return monotonic_ms(); }
TimeOfDay FastClock::time_of_day() { return local_time_of_day(); }

}  // namespace platform
