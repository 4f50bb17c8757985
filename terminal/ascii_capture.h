// The capture switch that the ASCII command turns on and off while the
// receive-and-display thread writes the file. The two threads share the
// file handle without a lock, so the writer brackets its file writes and a
// cancel closes the file only after the writer has left the bracket: the
// writer never writes to a closed (or reused) descriptor, and the file is
// closed exactly once, by whoever turned the switch off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane {

// Turns the capture on with an open file: the handle is in place before
// the switch, so a writer that sees the switch sees the file.
void capture_start(int handle);

// Writer side. True when the capture is on: capture_handle may then be
// written until capture_write_end. False: nothing to write, and no
// capture_write_end is due.
bool capture_write_begin();
void capture_write_end();
// Inside the bracket, after a write that failed with error: the capture
// ends and its file is closed (unless a cancel has already taken it over),
// and the error is kept for the user. True when this call ended it.
bool capture_stop_after_error(int error);
// The error that ended the last capture, taken once (0 when none did):
// the cancel tells it, since the capture ended on its own before it.
int capture_take_error();

// The cancel: turns the switch off, waits until no writer is inside the
// bracket, then closes the file. False when no capture was on.
bool capture_cancel();

}  // namespace torvane
