// The carrier watch and the UUCP inactivity watchdog.
#pragma once

namespace torvane {

void start_dcd_thread();
void start_watchdog_thread();

}  // namespace torvane
