#include "core/line_watch.h"

#include <cstring>
#include <memory>
#include <string>

#include "console/output.h"
#include "core/shared_state.h"
#include "core/threads.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"

namespace torvane {

namespace {
constexpr int kCarrierPollMs = 2000;
constexpr int kIdleLimit = 60;
const char kTimeoutMessage[] = "\r\nwatchdog: Inactivity Timeout!\r\n";

void write_stderr(const char* text) { platform::console().write_err(text, strlen(text)); }

// A network line whose far end went shows nothing of its own, as a modem's
// NO CARRIER does: the user is told once per connection. A dial that has
// the line says why itself; a transfer or a UUCP call has the screen, so
// the notice waits until the terminal has it back.
void tell_of_lost_connection(uint16_t handle, uint16_t* told_handle) {
  SharedState& s = shared();
  if (handle == 0 || handle == *told_handle) return;
  if (s.display_suspended || s.uucp_requested) return;
  // A port closed meanwhile (a hang-up, the program's end) is no lost
  // connection: only an open one is asked.
  std::shared_ptr<platform::SerialBackend> line = platform::serial_backend(handle);
  if (!line) return;
  std::string why = line->connection_lost();
  if (why.empty()) return;
  *told_handle = handle;
  if (!s.dialing) show_message("\r\n Carrier lost: %s\r\n", why.c_str());
}

}  // namespace

void dcd_thread() {
  uint8_t last_answer = 0;
  uint16_t told_handle = 0;
  for (;;) {
    uint16_t handle = shared().com_handle;
    uint8_t signals = 0;
    if (handle == 0) {
      // No port is open (hang-up in progress, or the watchdog closed it):
      // there is no carrier, whatever the last answer said.
      last_answer = 0;
    } else if (platform::serial_get_modem_input(handle, &signals) == 0) {
      last_answer = signals;
    }
    uint8_t carrier = last_answer & platform::kCarrierDetect;
    // The display thread waits on the line for its next byte; a changed
    // carrier is news for it too (a lost connection is reported at once).
    if (shared().carrier_present.exchange(carrier) != carrier && handle != 0) platform::serial_interrupt_wait(handle);
    if (carrier == 0) tell_of_lost_connection(handle, &told_handle);
    platform::sleep_ms(kCarrierPollMs);
  }
}

void watchdog_thread() {
  SharedState& s = shared();
  const int interval_ms = static_cast<int>(s.uucp_timeout.load()) * 1000;
  int idle_samples = 0;
  platform::TrafficCount last{};
  if (platform::serial_get_traffic(s.com_handle, &last) != 0) last = {};
  while (s.carrier_present != 0) {
    platform::sleep_ms(interval_ms);
    // A sample is idle when no byte was read or written since the one
    // before. Empty queues at the instant of a sample say nothing: a
    // program that reads at once (any fast line, a pty) has them empty
    // nearly always while data flows. A failed query counts as idle.
    platform::TrafficCount now{};
    if (platform::serial_get_traffic(s.com_handle, &now) != 0) now = last;
    if (now.read == last.read && now.written == last.written) {
      ++idle_samples;
    } else {
      idle_samples = 0;
    }
    last = now;
    if (idle_samples >= kIdleLimit) {
      write_stderr(kTimeoutMessage);
      uint16_t open = s.com_handle.exchange(0);
      if (open != 0) platform::serial_close(open);
      s.carrier_present = 0;
      if (s.uucp_requested) platform::exit_process(1);
    }
  }
  if (s.uucp_requested) {
    set_colour(7, 0);
    platform::exit_process(1);
  }
}

void start_dcd_thread() {
  int id = start_thread(dcd_thread);
  shared().dcd_thread_id = id;
  if (id == -1) {
    write_stderr("Error starting dcd_thread()\r\n");
    platform::exit_process(1);
  }
}

void start_watchdog_thread() {
  int id = start_thread(watchdog_thread);
  shared().watchdog_thread_id = id;
  if (id == -1) {
    write_stderr("Error starting watchdog_thread()\r\n");
    platform::exit_process(1);
  }
}

}  // namespace torvane
