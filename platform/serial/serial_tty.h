// The termios backend of the serial port: a tty (a real serial device or a
// pty) behind SerialBackend.
//
// Receiving: the backend drains the descriptor into a buffer of its own, so
// that it can count what is waiting and keep the "a byte arrived since the
// last query" event bit, which the event-word query clears. Reads follow the
// time-out byte of the device control block: 0x04 returns as soon as at least
// one byte is there or after the read time-out with none, 0x02 waits for all
// bytes asked for up to the read time-out, 0x06 does not wait.
//
// Automatic transmit XON/XOFF: on a line the backend opened itself it obeys
// the XON and XOFF it receives itself rather than leave them to the line
// discipline (IXON), whose every byte would then be looked at one by one in
// the kernel: the flow characters are taken out as the bytes are read, and
// our output is stopped and restarted with tcflow, which stops a UART's
// transmitter as IXON does. A write first takes in what has come, and a write
// held by an XOFF watches the line for the XON, so that a line nobody reads
// is obeyed too. A child given the descriptor (child_fd) gets IXON in the
// kernel until the lender sets the control block back, and the close leaves
// IXON in the settings. A wrapped descriptor (serial_wrap_fd) keeps its
// settings: there the line discipline obeys IXON, if set, as before.
//
// Writing: what the kernel takes at once goes out with one non-blocking
// write on the descriptor. The rest of a long write, on a line the backend
// opened itself, goes out on a second, blocking descriptor of the same tty
// that is only written and never lent: the kernel then waits for room
// itself, one system call for all of it. Not while the backend obeys
// XON/XOFF (the write has to watch the incoming bytes for the XON) nor
// while a child may have the line; there, and on a wrapped descriptor, the
// write polls for room. Either way a line that takes nothing for the stall
// time ends the write with what went, and a close ends it at once (see
// platform/serial/write_tick.h for the signal that ends a blocking write).
//
// Carrier: TIOCMGET's TIOCM_CAR is bit 0x80 of the modem input signals. A
// pty has no modem lines (TIOCMGET fails with ENOTTY); there carrier means
// "the other side is open" (no POLLHUP). A pty master whose slave has never
// been opened reports carrier, as the kernel gives no hang-up for it yet.
//
// Closing drops DTR (TIOCMBIC and HUPCL), closes the descriptor when the
// backend owns it, and removes the lock file of an exclusive open. A close
// while another thread is inside a read or write wakes that thread, waits
// for it to leave, and only then closes the descriptor, so a number reused
// by a later open is never read by a stale caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial.h"

struct termios;

namespace platform {

// Wraps an already open tty descriptor (a pty master or slave, a device
// opened elsewhere). Its termios settings are left as they are; the
// descriptor is made non-blocking. With owns_fd the backend closes it.
std::shared_ptr<SerialBackend> serial_wrap_fd(int fd, bool owns_fd);

// Opens a tty device by path: existing devices only, O_NOCTTY, raw mode
// with CLOCAL, CREAD and HUPCL, DTR and RTS on. exclusive adds TIOCEXCL and
// the UUCP lock file; a lock held by a live process gives kSerialBusy.
// On failure serial_last_error() tells why.
int serial_open_tty(const std::string& path, bool exclusive, std::shared_ptr<SerialBackend>* out);

// The lock file that guards a device path: <lock dir>/LCK..<base name of
// the device, symbolic links followed>.
std::string serial_lock_path(const std::string& device_path);

// Sets the last-error text that serial_last_error() returns (the open
// paths of other backends use it too).
void serial_set_last_error(const std::string& message);

// --- termios arithmetic, kept pure so that it can be checked where a pty
// would hide it (a pty forces 8 data bits and no parity).

// The speed_t constant of a bit rate, or 0 when the rate has none.
unsigned tty_speed_constant(uint32_t rate);
// The bit rate of a speed_t constant, or 0.
uint32_t tty_rate_of_speed(unsigned speed);
// Data bits 5-8, parity 0 none / 1 odd / 2 even / 3 mark / 4 space, stop
// bits 0 = 1, 1 = 1.5 (two stop bits here), 2 = 2. 0, or EINVAL for a value
// out of range (the settings are then unchanged).
int tty_apply_line_control(termios* t, const LineControlRecord& lc);
LineControlRecord tty_line_control_of(const termios& t);
// Flow control from the device control block: CTS output handshake (or RTS
// input handshake) -> CRTSCTS, automatic transmit XON/XOFF -> IXON (which the
// backend takes out again where it obeys XON/XOFF itself, see above),
// receive -> IXOFF, the XON and XOFF characters -> VSTART and VSTOP.
void tty_apply_dcb(termios* t, const DeviceControlBlock& dcb);

}  // namespace platform
