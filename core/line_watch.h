// The carrier watch and the UUCP inactivity watchdog.
#pragma once

namespace torvane {

// Starts dcd_thread, which writes carrier_present every 2 seconds; ends the
// program when the thread cannot be created.
void start_dcd_thread();
// Starts watchdog_thread for a UUCP conversation: it ends the program on 60
// idle samples of uucp_timeout seconds in a row (no byte read from or
// written to the port since the sample before), or when the carrier is gone.
void start_watchdog_thread();

// The thread bodies, for tests that run them on a thread of their own.
void dcd_thread();
void watchdog_thread();

}  // namespace torvane
