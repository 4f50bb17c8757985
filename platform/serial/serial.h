// The serial port as the program uses it: open by name, read with the
// driver's time-out mode, write, close (which drops DTR), and the device
// controls of the communication driver. Every operation returns 0 on success
// and a non-zero code on failure, and leaves its out-parameters unchanged on
// failure.
//
// Ports are reached through 16-bit handles (0 = none), so that the shared
// state can hold one. Backends: a termios tty, the built-in virtual modem
// ("VMODEM"), and test doubles, all behind SerialBackend.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial/serial_types.h"

namespace platform {

using torvane::DeviceControlBlock;
using torvane::LineControlRecord;

struct QueueCount {
  uint16_t waiting;  // bytes in the queue
  uint16_t size;     // the queue's capacity
};

struct TrafficCount {
  uint64_t read;
  uint64_t written;
};

struct ExtBitRate {
  uint32_t current;
  uint32_t lowest;
  uint32_t highest;
};

constexpr uint8_t kCarrierDetect = 0x80;    // modem input signal bit
constexpr uint16_t kEventCharReceived = 0x0001;

// Error codes a backend returns (besides errno values passed through).
constexpr int kSerialInvalidHandle = 6;     // as the original driver's ERROR_INVALID_HANDLE
constexpr int kSerialNotSupported = 50;
constexpr int kSerialBusy = 99;             // device in use (lock held by another process)

// What an open that can take long (a network line: its connection and, for
// RFC 2217, the server's agreement and its answers to the first settings,
// up to their time-outs) does meanwhile, so that the person waiting is
// told and can give up. Both may be empty.
struct SerialOpenWait {
  // Called once, when the wait is long enough to be seen, with what the
  // open waits for ("127.0.0.1:7000").
  std::function<void(const std::string& waiting_for)> notice;
  // Asked again and again while the open waits; true ends the open (or
  // the setting) at once as a failure (ECANCELED), with nothing of it
  // left behind.
  std::function<bool()> give_up;
};

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;

  // Bytes the program has read from and written to this port since it was
  // opened, counted by serial_read and serial_write: the watchdog's measure
  // of a line that moves data, whatever the queues show at one instant.
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> bytes_written{0};

  // Reads up to n bytes. With the time-out byte 0x04 ("wait for something")
  // it returns as soon as at least one byte is there, or after the read
  // time-out of the device control block with 0 bytes.
  virtual int read(uint8_t* buffer, size_t n, size_t* got) = 0;
  virtual int write(const uint8_t* data, size_t n, size_t* written) = 0;
  // As write, but a line that takes nothing (held by XOFF or CTS) is waited
  // for at most wait_ms, so that a caller can look at the keyboard between
  // tries; *written says how much went out, none of it twice. A backend
  // whose writes never wait long gives its plain write.
  virtual int write_brief(const uint8_t* data, size_t n, size_t* written, int wait_ms) {
    (void)wait_ms;
    return write(data, n, written);
  }
  // Drops DTR and releases the device; after it every call fails.
  virtual void close() = 0;

  virtual int set_bit_rate(uint16_t rate) = 0;
  virtual int set_ext_bit_rate(uint32_t rate, uint8_t fraction) = 0;
  virtual int get_ext_bit_rate(ExtBitRate* out) = 0;
  virtual int set_line_control(const LineControlRecord& lc) = 0;
  virtual int get_line_control(LineControlRecord* out) = 0;
  // on_mask/off_mask: bit 0 DTR, bit 1 RTS; off 0xFF turns nothing off.
  virtual int set_modem_control(uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) = 0;
  virtual int start_transmit() = 0;
  virtual int set_dcb(const DeviceControlBlock& dcb) = 0;
  virtual int get_dcb(DeviceControlBlock* out) = 0;
  virtual int get_modem_input(uint8_t* signals) = 0;
  virtual int get_receive_queue(QueueCount* out) = 0;
  virtual int get_transmit_queue(QueueCount* out) = 0;
  // Bit 0: a byte arrived since the last query; the query clears it.
  virtual int get_event_word(uint16_t* out) = 0;

  // A file descriptor that a child program can use as the port (the
  // external transfer programs), or -1 when the backend has none. The tty
  // backend keeps it non-blocking while it uses it; a child that wants
  // blocking I/O clears O_NONBLOCK itself, and the backend sets it again on
  // its next read or write. Once a lender has set the control block back
  // (set_dcb, after its child has ended) the backend takes the flags as its
  // own again and no longer looks at them on every call.
  virtual int child_fd() { return -1; }

  // Moves the bytes the backend has read ahead from the line but not yet
  // handed out (and so are no longer on child_fd()) to the end of *out, in
  // the order they came; they are no longer the backend's. A backend that
  // reads nothing ahead gives nothing. 0, or the error of a closed port.
  virtual int take_buffered(std::string* out) {
    (void)out;
    return 0;
  }

  // Waits until a byte is there to be read, the time-out passes or
  // interrupt_wait() is called, and takes nothing from the line. 0 when a
  // byte is waiting, 1 when none is, or the error of a closed port. The
  // default looks at the receive queue every few milliseconds; the
  // backends wait on their descriptor or their queue.
  virtual int wait_input(int timeout_ms);
  // Ends a wait_input at once, or the next one when none runs.
  virtual void interrupt_wait() { interrupted_.store(true); }

  // Why the line's connection to its far end is gone, in words for the
  // user, once it is gone for good (until the port is opened again); empty
  // while it is up, and always for a line that has no connection of its
  // own (a tty's carrier comes and goes with the modem's calls).
  virtual std::string connection_lost() { return {}; }

  // True when the line has no carrier signal of its own: its carrier
  // detect says only that the connection to the port server is up
  // (telnet://, tcp://). A modem behind such a line tells of its calls in
  // words alone (CONNECT, NO CARRIER).
  virtual bool carrier_is_connection() { return false; }

  // The wait of the open goes on for the settings that set the line up
  // (a network server answers each); an empty one ends it, once the line
  // is set up and a key is the user's again.
  virtual void set_open_wait(const SerialOpenWait& /*wait*/) {}

 protected:
  std::atomic<bool> interrupted_{false};
};

// Opens a device by name: "COM1".."COM9" (-> /dev/ttyS0..), "VMODEM", a
// network line ("rfc2217://", "telnet://", "tcp://HOST:PORT", see
// platform/serial/net_line.h), or a path (resolved case-insensitively where
// it does not exist as given). exclusive: the device is held against every
// other opener (TIOCEXCL and a UUCP lock file; a network line takes none).
// On success *handle is a non-zero handle.
int serial_open(const std::string& device, bool exclusive, uint16_t* handle);
// The same, telling the person waiting and letting them give up.
int serial_open(const std::string& device, bool exclusive, uint16_t* handle, const SerialOpenWait& wait);

// Registers a backend (tests, or a backend opened elsewhere) and returns its
// handle.
uint16_t serial_register(std::shared_ptr<SerialBackend> backend);

// The backend behind a handle, or null. Holding the pointer keeps the
// backend alive across a concurrent close.
std::shared_ptr<SerialBackend> serial_backend(uint16_t handle);

int serial_close(uint16_t handle);
int serial_read(uint16_t handle, uint8_t* buffer, size_t n, size_t* got);
int serial_write(uint16_t handle, const uint8_t* data, size_t n, size_t* written);
int serial_get_traffic(uint16_t handle, TrafficCount* out);
// The write that waits at most wait_ms on a held line (SerialBackend::write_brief).
inline int serial_write_brief(uint16_t handle, const uint8_t* data, size_t n, size_t* written, int wait_ms) {
  std::shared_ptr<SerialBackend> b = serial_backend(handle);
  if (!b) return kSerialInvalidHandle;
  int rc = b->write_brief(data, n, written, wait_ms);
  if (rc == 0) b->bytes_written.fetch_add(*written, std::memory_order_relaxed);
  return rc;
}
int serial_set_bit_rate(uint16_t handle, uint16_t rate);
int serial_set_ext_bit_rate(uint16_t handle, uint32_t rate, uint8_t fraction);
int serial_get_ext_bit_rate(uint16_t handle, ExtBitRate* out);
int serial_set_line_control(uint16_t handle, const LineControlRecord& lc);
int serial_get_line_control(uint16_t handle, LineControlRecord* out);
int serial_set_modem_control(uint16_t handle, uint8_t on_mask, uint8_t off_mask, uint16_t* error_word);
int serial_start_transmit(uint16_t handle);
int serial_set_dcb(uint16_t handle, const DeviceControlBlock& dcb);
int serial_get_dcb(uint16_t handle, DeviceControlBlock* out);
int serial_get_modem_input(uint16_t handle, uint8_t* signals);
int serial_get_receive_queue(uint16_t handle, QueueCount* out);
int serial_get_transmit_queue(uint16_t handle, QueueCount* out);
int serial_get_event_word(uint16_t handle, uint16_t* out);
// SerialBackend::wait_input and interrupt_wait on a handle.
int serial_wait_input(uint16_t handle, int timeout_ms);
void serial_interrupt_wait(uint16_t handle);
// SerialBackend::connection_lost on a handle; for no port, the words that
// say so.
std::string serial_connection_lost(uint16_t handle);

// SerialBackend::set_open_wait on a handle.
void serial_set_open_wait(uint16_t handle, const SerialOpenWait& wait);

// SerialBackend::carrier_is_connection on a handle; false for no port.
bool serial_carrier_is_connection(uint16_t handle);

// Maps a configured device name to what is opened: COMn to /dev/ttyS(n-1),
// VMODEM kept, a path with '\' read as '/', drive letters dropped, and each
// component that does not exist as given matched case-insensitively.
std::string serial_resolve_device(const std::string& device);

// Why the last serial_open on this thread failed, in words for the user
// (for a busy device it names the process holding the lock); empty after a
// successful open. A network line also sets it when its server refuses a
// setting or does not answer one.
std::string serial_last_error();

// The directory of the UUCP lock files "LCK..<device>". Default: the
// environment variable TORVANE_LOCK_DIR when set, else /var/lock. An empty
// text returns to the default. An exclusive open makes a missing lock
// directory when its parent is there; when it cannot, the port is not
// opened (serial_last_error() names the directory).
void serial_set_lock_dir(const std::string& dir);
std::string serial_lock_dir();

}  // namespace platform
