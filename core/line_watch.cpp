// Stand-in until this module is built: keeps the program linking.
#include "core/line_watch.h"

namespace torvane {
void start_dcd_thread() {}
void start_watchdog_thread() {}
}  // namespace torvane
