// The command shell (Alt-O): the user's shell on the whole terminal until
// it ends, then the terminal screen as it was. The display thread goes on
// receiving meanwhile; what arrives lands in the screen model and the
// scroll-back buffer and is drawn over by the restored screen.
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/system/process.h"
#include "terminal/settings.h"

namespace torvane {

namespace {

// A Unix shell knows "exit" only in lower case.
constexpr char kReturnHint[] = "enter exit at the command prompt to return to torvane\r\n";

}  // namespace

int run_shell() {
  int row = 1;
  int column = 1;
  get_cursor(&row, &column);
  save_screen();
  show_message("\r\n");
  show_message("%s", kReturnHint);

  platform::hand_over_terminal(kReturnHint);
  const platform::ShellRun run = platform::run_user_shell();
  if (run.error != 0) {
    // The message has to be seen: the terminal comes back, the saved
    // screen does not.
    platform::take_back_terminal();
    show_message("DosExecPgm() returned with error %d", run.error);
    return -1;
  }
  SharedState& s = shared();
  s.exec_results.termination_code = static_cast<uint16_t>(run.termination_code);
  s.exec_results.result_code = static_cast<uint16_t>(run.result_code);
  // Whatever the shell did to the screen, the program's row count holds.
  set_screen_lines(s.screen_lines);
  restore_screen();
  set_cursor(row, column);
  platform::take_back_terminal();
  return run.result_code;
}

}  // namespace torvane
