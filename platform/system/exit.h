// The one way the process ends: restores the user's terminal, removes the
// port's lock file (through the registered clean-ups), repeats the last
// error lines, and exits with the code.
#pragma once

#include <functional>

namespace platform {

[[noreturn]] void exit_process(int code);

// Clean-ups run by exit_process, last registered first.
void at_exit_process(std::function<void()> cleanup);

}  // namespace platform
