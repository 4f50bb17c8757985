// torvane: a terminal for a Hayes modem on a serial line, with a dialing
// directory, scripts, UUCP mail and file transfers.
#include <cstdio>
#include <cstring>

#include "core/startup_screen.h"
#include "core/supervisor.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "platform/keyboard/keyboard.h"

namespace {

constexpr const char* kUsage =
    "Usage: torvane [-D] [-Y] [#N]\n"
    "A terminal for a Hayes modem on a serial line, with a dialing directory,\n"
    "scripts, UUCP mail and X/Y/Zmodem transfers. It reads torvane.dat,\n"
    "torvane.pho and torvane.0 in the current directory.\n"
    "\n"
    "  -D        debug output of the transfers and the UUCP conversation\n"
    "  -Y        the 'y' protocol receiver accepts packets without checking them\n"
    "  #N        dial entry N (1 to 200) of the dialing directory after start-up\n"
    "  --help    show this text and exit\n"
    "  --version show the version and exit\n"
    "\n"
    "Exit codes: 0 after the exit command (Alt-X), 1 after a UUCP conversation,\n"
    "the watchdog or a fatal error. See torvane(1).\n";

// --help and --version are answered before the terminal is taken over;
// the single-letter options keep their meaning.
bool answer_information_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("torvane %s\n", torvane::kProgramVersion);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (answer_information_option(argc, argv)) return 0;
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
