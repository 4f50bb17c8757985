/*
 * Turns device names into open backends and routes each call on a 16-bit handle to the backend
 * behind it. An open resolves the name, picks the network, virtual modem or tty opener, and enters
 * the result in a table shared by all threads. Later calls look the handle up under the table's
 * mutex, then work on their own shared pointer with the mutex released. Reads and writes also add
 * to the backend's traffic counters. The polling wait for backends that bring none of their own is
 * here too.
 */
#include "platform/serial/serial.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/system/paths.h"
#include "platform/serial/net_line.h"
#include "platform/serial/serial_tty.h"
#include "platform/serial/vmodem/vmodem.h"

namespace platform {

namespace {

// Handles are 16-bit and never 0 (no port) or 0xFFFF (the original's
// invalid handle). The table holds shared pointers: a caller that looked a
// backend up keeps it alive while another thread closes the handle.
std::mutex table_mutex;
std::unordered_map<uint16_t, std::shared_ptr<SerialBackend>> table;
uint16_t next_handle = 1;

std::string upper(const std::string& s) {
  std::string u = s;
  // toupper is undefined for negative values, which a char above 0x7F can be, hence the step
  // through unsigned char.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// stat follows symbolic links and accepts any kind of entry, a directory included; every stat
// failure, not just a missing name, counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The table lock is already released when f runs, so a slow call on one port does not hold up the
// others. The local pointer keeps the object alive until f returns, though another thread may
// close the backend meanwhile.
template <typename F>
int with_backend(uint16_t handle, F&& f) {
  std::shared_ptr<SerialBackend> b = serial_backend(handle);
  if (!b) return kSerialInvalidHandle;
  return f(*b);
}

}  // namespace

uint16_t serial_register(std::shared_ptr<SerialBackend> backend) {
  if (!backend) return 0;
  std::lock_guard<std::mutex> lock(table_mutex);
  // Handles 1 to 0xFFFE make 0xFFFE usable values. Refusing a full table here guarantees that the
  // loop below finds a free one and ends.
  if (table.size() >= 0xFFFE) return 0;
  for (;;) {
    uint16_t h = next_handle++;
    // After 0xFFFE has been taken the count starts again at 1. Going round, rather than reusing
    // the lowest free number, keeps a just closed handle from soon naming another port.
    if (next_handle == 0xFFFF) next_handle = 1;
    // After a wrap, ports still open keep their numbers, so these are passed over.
    if (h == 0 || h == 0xFFFF || table.count(h) != 0) continue;
    table.emplace(h, std::move(backend));
    return h;
  }
}

std::shared_ptr<SerialBackend> serial_backend(uint16_t handle) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table.find(handle);
  return it == table.end() ? nullptr : it->second;
}

std::string serial_resolve_device(const std::string& device) {
  if (net_is_device(device)) return device;  // a network line has no path
  std::string name = upper(device);
  if (!name.empty() && name.back() == ':') name.pop_back();  // "COM1:"
  // "COM3" gives '3' - 1 = '2', so /dev/ttyS2. "COM0" and "COM10" do not match and are treated as
  // paths.
  if (name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '1' && name[3] <= '9')
    return "/dev/ttyS" + std::string(1, static_cast<char>(name[3] - 1));
  if (name == "VMODEM") return "VMODEM";
  std::string path = normalise_path(device);
  // A name that exists exactly as given wins over a match in another case.
  if (path.empty() || exists(path)) return path;
  std::string resolved = resolve_path_case_insensitive(path);
  if (exists(resolved)) return resolved;
  if (path.find('/') == std::string::npos) {
    // A bare device name ("ttyUSB0") names an entry of /dev.
    std::string in_dev = resolve_path_case_insensitive("/dev/" + path);
    if (exists(in_dev)) return in_dev;
  }
  return resolved;
}

int serial_open(const std::string& device, bool exclusive, uint16_t* handle) {
  return serial_open(device, exclusive, handle, SerialOpenWait{});
}

int serial_open(const std::string& device, bool exclusive, uint16_t* handle, const SerialOpenWait& wait) {
  std::string path = serial_resolve_device(device);
  std::shared_ptr<SerialBackend> backend;
  int rc;
  if (net_is_device(path)) {
    NetLineOptions options;
    options.wait = wait;
    rc = open_net_line(path, options, &backend);  // no lock file: there is no device to guard
  } else if (path == "VMODEM") {
    // Cleared first, so that the test after the open cannot mistake an older message for the
    // reason of this failure.
    serial_set_last_error("");
    rc = open_virtual_modem(&backend);
    if (rc != 0 && serial_last_error().empty()) serial_set_last_error("The virtual modem could not be started");
  } else if (path.empty()) {
    serial_set_last_error("No serial device named");
    rc = 2;  // as "file not found"
  } else {
    rc = serial_open_tty(path, exclusive, &backend);
  }
  if (rc != 0) return rc;
  if (!backend) return kSerialNotSupported;
  // The table gets a copy of the pointer; this one is still needed to close the backend if no
  // handle is free.
  uint16_t h = serial_register(backend);
  if (h == 0) {
    // Without a handle no caller could ever close this port, so it is released here.
    backend->close();
    serial_set_last_error("Too many open ports");
    return kSerialInvalidHandle;
  }
  *handle = h;
  return 0;
}

int serial_close(uint16_t handle) {
  std::shared_ptr<SerialBackend> b;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table.find(handle);
    if (it == table.end()) return kSerialInvalidHandle;
    // The entry leaves the table under the lock, so of two threads closing the same handle only
    // one reaches close(); the other gets kSerialInvalidHandle.
    b = std::move(it->second);
    table.erase(it);
  }
  // Runs outside the lock, because a close that takes time would otherwise block lookups for every
  // port.
  b->close();
  return 0;
}

int serial_read(uint16_t handle, uint8_t* buffer, size_t n, size_t* got) {
  return with_backend(handle, [&](SerialBackend& b) {
    int rc = b.read(buffer, n, got);
    // *got is only meaningful after success. Relaxed order is enough, as the counter guards no
    // other data.
    if (rc == 0) b.bytes_read.fetch_add(*got, std::memory_order_relaxed);
    return rc;
  });
}
int serial_write(uint16_t handle, const uint8_t* data, size_t n, size_t* written) {
  return with_backend(handle, [&](SerialBackend& b) {
    int rc = b.write(data, n, written);
    if (rc == 0) b.bytes_written.fetch_add(*written, std::memory_order_relaxed);
    return rc;
  });
}
int serial_get_traffic(uint16_t handle, TrafficCount* out) {
  // The counters are loaded one after the other, so traffic in between can show in one and not the
  // other.
  return with_backend(handle, [&](SerialBackend& b) {
    *out = TrafficCount{b.bytes_read.load(std::memory_order_relaxed), b.bytes_written.load(std::memory_order_relaxed)};
    return 0;
  });
}
int serial_set_bit_rate(uint16_t handle, uint16_t rate) {
  return with_backend(handle, [&](SerialBackend& b) { return b.set_bit_rate(rate); });
}
int serial_set_ext_bit_rate(uint16_t handle, uint32_t rate, uint8_t fraction) {
  return with_backend(handle, [&](SerialBackend& b) { return b.set_ext_bit_rate(rate, fraction); });
}
int serial_get_ext_bit_rate(uint16_t handle, ExtBitRate* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_ext_bit_rate(out); });
}
int serial_set_line_control(uint16_t handle, const LineControlRecord& lc) {
  return with_backend(handle, [&](SerialBackend& b) { return b.set_line_control(lc); });
}
int serial_get_line_control(uint16_t handle, LineControlRecord* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_line_control(out); });
}
int serial_set_modem_control(uint16_t handle, uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) {
  return with_backend(handle, [&](SerialBackend& b) { return b.set_modem_control(on_mask, off_mask, error_word); });
}
int serial_start_transmit(uint16_t handle) {
  return with_backend(handle, [&](SerialBackend& b) { return b.start_transmit(); });
}
int serial_set_dcb(uint16_t handle, const DeviceControlBlock& dcb) {
  return with_backend(handle, [&](SerialBackend& b) { return b.set_dcb(dcb); });
}
int serial_get_dcb(uint16_t handle, DeviceControlBlock* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_dcb(out); });
}
int serial_get_modem_input(uint16_t handle, uint8_t* signals) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_modem_input(signals); });
}
int serial_get_receive_queue(uint16_t handle, QueueCount* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_receive_queue(out); });
}
int serial_get_transmit_queue(uint16_t handle, QueueCount* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_transmit_queue(out); });
}
int serial_get_event_word(uint16_t handle, uint16_t* out) {
  return with_backend(handle, [&](SerialBackend& b) { return b.get_event_word(out); });
}

int serial_wait_input(uint16_t handle, int timeout_ms) {
  return with_backend(handle, [&](SerialBackend& b) { return b.wait_input(timeout_ms); });
}

void serial_interrupt_wait(uint16_t handle) {
  // A handle that is no longer open is ignored, so this may race with a close.
  if (std::shared_ptr<SerialBackend> b = serial_backend(handle)) b->interrupt_wait();
}

bool serial_carrier_is_connection(uint16_t handle) {
  std::shared_ptr<SerialBackend> b = serial_backend(handle);
  return b && b->carrier_is_connection();
}

std::string serial_connection_lost(uint16_t handle) {
  std::shared_ptr<SerialBackend> b = serial_backend(handle);
  if (!b) return "no port is open";
  return b->connection_lost();
}

void serial_set_open_wait(uint16_t handle, const SerialOpenWait& wait) {
  std::shared_ptr<SerialBackend> b = serial_backend(handle);
  if (b) b->set_open_wait(wait);
}

int SerialBackend::wait_input(int timeout_ms) {
  constexpr int kStepMs = 2;
  // A negative time-out counts as 0, which still gives the queue one look. The steady clock keeps
  // changes of the system time out of the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    QueueCount queue{};
    int rc = get_receive_queue(&queue);
    if (rc != 0) return rc;
    // Tested before the interrupt flag: when bytes are waiting, a pending interrupt stays set for
    // a later wait.
    if (queue.waiting != 0) return 0;
    // The exchange clears the flag as it reads it, so one interrupt ends one wait. It stands
    // before the deadline test so that it is used up even when the time has also run out.
    if (interrupted_.exchange(false) || std::chrono::steady_clock::now() >= deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
}

}  // namespace platform
