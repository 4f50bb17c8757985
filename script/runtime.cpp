// Stand-in until this module is built: keeps the program linking.
#include "script/runtime.h"

namespace torvane {
void run_matcher() {}
void send_script_text(const char*) {}
int run_program(const char*, RunMode) { return -1; }
}  // namespace torvane
