// Stand-in until this module is built: keeps the program linking.
#include "terminal/settings.h"

namespace torvane {
void show_help() {}
void set_priority() {}
int run_shell() { return -1; }
void set_lines() {}
}  // namespace torvane
