// Program start for the runpgm statement, through the shell.
#include "platform/system/process.h"
#include "script/runtime.h"

namespace torvane {

int run_program(const char* command, RunMode mode) {
  if (command == nullptr) return -1;
  switch (mode) {
    case RunMode::wait: {
      // A program we wait for owns the terminal meanwhile, as the shell
      // command does: it may ask the user something, in cooked mode.
      platform::hand_over_terminal(nullptr);
      int code = platform::run_shell_command(command, platform::ProcessMode::wait);
      platform::take_back_terminal();
      return code;
    }
    case RunMode::nowait:
      return platform::run_shell_command(command, platform::ProcessMode::nowait);
    case RunMode::detach:
      return platform::run_shell_command(command, platform::ProcessMode::detach);
  }
  return -1;
}

}  // namespace torvane
