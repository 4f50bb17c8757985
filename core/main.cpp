// torvane: a terminal for a Hayes modem on a serial line, with a dialing
// directory, scripts, UUCP mail and file transfers.
#include "core/supervisor.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/keyboard.h"

int main(int argc, char** argv) {
  // The user's terminal: drawn by the console's renderer, keys read raw.
  // Every end of the process goes through exit_process, which puts both
  // back as they were.
  platform::console().attach_terminal(1);
  static platform::TerminalKeyboard keyboard(0);
  keyboard.enter_raw_mode();
  // The terminal closed under a child that had it (the Alt-O shell): no
  // SIGHUP came, the keyboard's end says it.
  keyboard.set_hang_up_action([] { platform::exit_process(1); });
  platform::set_keyboard(&keyboard);
  platform::at_exit_process([] { platform::console().restore_terminal(); });
  platform::at_exit_process([] { keyboard.leave_raw_mode(); });
  torvane::run_main_thread(argc, argv);
}
