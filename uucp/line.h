// The serial line as the UUCP code reads and writes it.
//
// A read-ahead buffer sits in front of the port: bytes that arrive behind a
// handshake message, a command or a file (the next message in the same
// burst) stay there for the next reader instead of being lost. Every UUCP
// reader takes its bytes through here; the buffer is empty whenever a
// protocol hands over to another.
//
// Waits read one byte with the port's own read time-out, which returns as
// soon as a byte comes; a port set not to wait at all is polled with sleeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::uucp {

// Bytes already taken from the port and not yet consumed.
size_t line_pending();

// Waits until at least one byte can be taken without blocking. poll_ms is
// the sleep between tries when the port's reads do not wait. With watch_carrier, gives up (false)
// when carrier_present is found clear after a sleep; without it the wait has
// no end of its own (the watchdog ends a dead line).
// With a deadline (now_ms() time, 0 for none) it gives up once that has
// passed.
bool line_wait(int poll_ms, bool watch_carrier, uint64_t deadline_ms = 0);

// Takes up to n bytes that are pending or waiting in the driver, without
// blocking: the count, 0 when there are none or the port failed.
size_t line_take(uint8_t* out, size_t n);

// Takes exactly n bytes, waiting for them with the port's own read time-out
// (the port is lent for a transfer). False when the port fails, the carrier
// is gone, or the port is closed under the reader.
bool line_take_exact(uint8_t* out, size_t n);

// Like line_take_exact but returns as soon as at least one byte came (up to
// n); 0 on failure or loss of carrier.
size_t line_take_some(uint8_t* out, size_t n);

// Puts bytes back in front of the pending ones (a reader that took too much).
void line_unread(const uint8_t* data, size_t n);

// Writes all n bytes to the port; 0 on success.
int line_write(const void* data, size_t n);

// Drops whatever is pending (start of a conversation, tests).
void line_reset();

}  // namespace torvane::uucp
