#include "platform/serial/write_tick.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

// Older C libraries name the thread of SIGEV_THREAD_ID only by the union
// member the kernel's header uses.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace platform {

namespace {

// Nothing to do: the signal is only there to end the write it interrupts.
void on_write_wake(int) {}

bool install_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_write_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the write is to return
    installed = ::sigaction(write_wake_signal(), &action, nullptr) == 0;
  });
  return installed;
}

// A thread's timer, deleted with the thread.
struct ThreadTick {
  timer_t id{};
  bool made = false;
  bool failed = false;
  ~ThreadTick() {
    if (made) ::timer_delete(id);
  }
};

thread_local ThreadTick tick;

bool make_tick() {
  if (tick.made) return true;
  if (tick.failed || !install_handler()) return false;
  // A thread started where the signal was blocked would never see its
  // write end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, write_wake_signal());
  if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) {
    tick.failed = true;
    return false;
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = write_wake_signal();
  event.sigev_notify_thread_id = ::gettid();
  if (::timer_create(CLOCK_MONOTONIC, &event, &tick.id) != 0) {
    tick.failed = true;
    return false;
  }
  tick.made = true;
  return true;
}

}  // namespace

int write_wake_signal() { return SIGRTMIN + 3; }

bool write_tick_start(long tick_ns) {
  if (tick_ns <= 0 || !make_tick()) return false;
  itimerspec every{};
  every.it_value.tv_sec = tick_ns / 1000000000L;
  every.it_value.tv_nsec = tick_ns % 1000000000L;
  every.it_interval = every.it_value;
  return ::timer_settime(tick.id, 0, &every, nullptr) == 0;
}

void write_tick_stop() {
  if (!tick.made) return;
  itimerspec off{};
  ::timer_settime(tick.id, 0, &off, nullptr);
}

}  // namespace platform
