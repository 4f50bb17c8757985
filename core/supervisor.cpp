#include "core/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/line_handover.h"
#include "core/line_watch.h"
#include "core/shared_state.h"
#include "core/startup_screen.h"
#include "core/threads.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "serial/modem_config.h"
#include "serial/port.h"
#include "terminal/display_thread.h"
#include "terminal/keyboard_thread.h"
#include "transfer/transfer.h"
#include "transfer/transfer_start_up.h"
#include "uucp/call_summary.h"
#include "uucp/conversation.h"

namespace torvane {

namespace {

constexpr int kSupervisorWaitMs = 333;
constexpr int kExitPauseMs = 300;
constexpr int kMaxDialEntry = 200;

// Signals are turned into bytes on a pipe: the handler only writes, which
// is safe anywhere, and a thread of ours does the port work.
int signal_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  int saved = errno;
  char code = signal_number == SIGINT ? 'I' : 'T';
  if (::write(signal_pipe[1], &code, 1) < 0) {
  }
  errno = saved;
}

void signal_thread() {
  for (;;) {
    char code;
    ssize_t n = ::read(signal_pipe[0], &code, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (code == 'I') {
      // Ctrl-C belongs to the remote: it goes to the line, the program goes on.
      if (shared().com_handle != 0) send_byte(0x03);
    } else {
      platform::exit_process(1);
    }
  }
}

void show_debug_on() {
  set_colour(12, 0);
  show_message("\r\n DeBug ON\r\n\r\n");
  set_colour(7, 0);
}

}  // namespace

int install_signal_handlers() {
  if (signal_pipe[0] < 0 && ::pipe(signal_pipe) != 0) return errno;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : signals)
    if (sigaction(sig, &action, nullptr) != 0) return errno;
  if (start_thread(signal_thread) == -1) return EAGAIN;
  return 0;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      for (const char* p = arg + 1; *p; ++p) {
        if (*p == 'd' || *p == 'D') {
          options.debug = true;
          ++options.debug_count;
        } else if (*p == 'y' || *p == 'Y') {
          options.y_lenient = true;
        }
      }
    } else if (arg[0] == '#' && arg[1] >= '0' && arg[1] <= '9') {
      long entry = 0;
      for (const char* p = arg + 1; *p >= '0' && *p <= '9'; ++p) {
        entry = entry * 10 + (*p - '0');
        if (entry > 100000) entry = 100000;
      }
      options.dial_entry = entry >= 1 && entry <= kMaxDialEntry ? static_cast<int>(entry) : 0;
    }
  }
  return options;
}

void supervisor_pass(int wait_ms) {
  SharedState& s = shared();
  if (s.run_semaphore.is_clear()) {
    uint16_t handle = s.com_handle.exchange(0);
    if (handle != 0) platform::serial_close(handle);
    platform::sleep_ms(kExitPauseMs);
    set_colour(6, 0);
    set_cursor(25, 1);
    platform::exit_process(0);
  }
  if (s.uucp_requested) {
    show_message("\r\n Running UUCP protocol...\r\n");
    take_line(s.display_suspended);
    // However the call ends, the user learns what it did.
    uucp::call_summary_show_at_exit();
    run_uucp();
    // The program never returns to terminal mode after a conversation.
    set_colour(7, 0);
    platform::exit_process(1);
  }
  if (s.auto_zmodem_pending) {
    // A menu open on the keyboard thread waits for its key meanwhile: the
    // transfer runs on the terminal screen, whose report the menu's end
    // must bring back rather than wipe.
    automatic_download_holds_keys = true;
    const bool menu_aside = keyboard_command_running() && set_menu_aside();
    show_message("\r\n Automatic Zmodem Download Starting...\r\n");
    s.transfer_protocol = 'R';
    download_files("dummynam.");
    if (menu_aside) bring_menu_back();
    automatic_download_holds_keys = false;
    s.auto_zmodem_pending = 0;
    start_display_thread();
    return;
  }
  s.run_semaphore.wait(wait_ms);
}

void run_main_thread(int argc, char** argv) {
  SharedState& s = shared();

  set_screen_lines(25);
  s.pending_input[0] = 0;
  snprintf(s.supported_protocols, sizeof s.supported_protocols, "%s", "efgtTy");
  memset(s.scrollback, 0, sizeof s.scrollback);
  s.com_handle = 0;

  int rc = install_signal_handlers();
  if (rc != 0) {
    print_error_line("DosSetSigHandler error=%u", static_cast<unsigned>(rc));
    platform::exit_process(1);
  }
  prepare_process_for_transfers();
  // The open-file limit of the process is far above the 40 handles the
  // program needs; it is left as it is.

  set_colour(7, 0);
  show_startup_screen();
  show_message("Initializing Modem...\r\n\r\n");
  read_modem_config();
  open_port();

  start_display_thread();
  start_keyboard_thread();
  start_dcd_thread();

  char s7[24];
  snprintf(s7, sizeof s7, "ATS7=%d\r", static_cast<int>(s.carrier_wait_seconds));
  size_t written = 0;
  platform::serial_write(s.com_handle, reinterpret_cast<const uint8_t*>(s7), strlen(s7), &written);

  s.run_semaphore.arm();
  read_script(0);

  if (argc > 1) {
    Options options = parse_options(argc, argv);
    for (int i = 0; i < options.debug_count; ++i) show_debug_on();
    if (options.debug) s.debug_mode = 1;
    if (options.y_lenient) s.y_lenient = 1;
    if (options.dial_entry != 0) {
      char macro[32];
      snprintf(macro, sizeof macro, "%c <alt-d> %d;d", 0xFF, options.dial_entry);
      send_script_text(macro);
    }
  }

  for (;;) supervisor_pass(kSupervisorWaitMs);
}

}  // namespace torvane
