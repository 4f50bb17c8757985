// Handing the line between the display thread and a borrower: the dialer
// (dialing), an external transfer program or the UUCP conversation
// (display_suspended).
//
// The borrower sets its flag and then waits until the display thread says
// it has stepped aside; only then does it write its first byte, so that no
// answer of the remote can land in a read of the display thread. The display
// thread marks itself as reading before it looks at the flags, and as aside
// before it waits or runs anything that may take the line itself (the script
// matcher, whose key macros may dial). Bytes it read before it saw a flag
// are shown as usual.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace torvane {

// How long a borrower waits for the display thread before it goes on.
constexpr int kLineHandOverMs = 3000;

// --- the borrower's side
// Sets the flag and waits (at most kLineHandOverMs) for the display thread to
// step aside. 0 when it did; 1 when the wait ran out (said under -D).
int take_line(std::atomic<uint8_t>& flag);
// Clears the flag and lets a waiting display thread go on at once.
void give_line_back(std::atomic<uint8_t>& flag);
// The same, handing the display thread bytes the borrower read from the
// line and did not take (a board's first words behind a modem's CONNECT,
// read together with it): they are shown before anything the line holds.
void give_line_back_with(std::atomic<uint8_t>& flag, const std::string& unread);
// Waits until the display thread is aside; 0 when it is, 1 after timeout_ms.
int wait_display_aside(int timeout_ms);

// --- the display thread's side
// Marks the thread as reading; false (and marked aside again) when the line
// is lent or a UUCP conversation wants it.
bool display_may_read();
// Takes the bytes a borrower handed back (give_line_back_with); empty when
// there are none.
std::string take_handed_back_bytes();
// Marks the thread as aside and tells a waiting borrower.
void display_step_aside();
// Waits while dialing (in steps of 150 ms) and while display_suspended (in
// steps of 2500 ms) is set; give_line_back ends a step early.
void display_wait_line_returned();

}  // namespace torvane
