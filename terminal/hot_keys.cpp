#include "terminal/hot_keys.h"

#include <cstdio>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "dialing/dialer.h"
#include "dialing/directory_screen.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "script/script_menu.h"
#include "serial/port.h"
#include "terminal/ascii_transfer.h"
#include "terminal/review.h"
#include "terminal/settings.h"

namespace torvane {

namespace {

constexpr uint8_t kXon = 17;
constexpr uint8_t kXoff = 19;
constexpr int kExitPauseMs = 500;
const char kExitQuestion[] = "Exit Program? (Y/N) => ";
constexpr int kExitAnswerColumn = 24;

void toggle_bell() {
  SharedState& s = shared();
  s.bell_enabled = s.bell_enabled ? 0 : 1;
  char notice[32];
  snprintf(notice, sizeof notice, "BELL is now %s", s.bell_enabled ? "ON" : "OFF");
  show_notice(notice);
}

void toggle_echo() {
  SharedState& s = shared();
  s.local_echo = s.local_echo ? 0 : 1;
  show_notice(s.local_echo ? "Echo is now ON (half duplex)" : "Echo is now OFF (full duplex)");
}

void hang_up() {
  show_notice("Hanging Up ...");
  reinitialise_port();
}

// With no port open (a hang-up whose reopen failed) a command that speaks
// to the modem would reach nobody without a word: it says so instead, on a
// line of its own below what the screen holds. True when it told.
bool told_no_port(const char* what) {
  if (shared().com_handle != 0) return false;
  show_message("\r\n");
  print_error_line("No port is open: %s. Alt-H opens the port again", what);
  show_message("\r\n");
  return true;
}

void write_text(const char* text, size_t len) { platform::console().write_out(text, len); }

void exit_program() {
  SharedState& s = shared();
  const PassingLine line = begin_passing_line();
  const int bottom = line.row;
  for (;;) {
    set_cursor(bottom, 1);
    write_text(kExitQuestion, sizeof kExitQuestion - 1);
    set_cursor(bottom, kExitAnswerColumn);
    uint8_t key = input_key();
    if (key >= 'a' && key <= 'z') key = static_cast<uint8_t>(key - 32);
    write_text(reinterpret_cast<const char*>(&key), 1);
    set_cursor(bottom, kExitAnswerColumn);
    if (key == 'Y') {
      s.run_semaphore.clear();
      platform::sleep_ms(kExitPauseMs);
      set_colour(7, 0);
      // Once a UUCP conversation has begun the program ends as after one,
      // with 1: a wrapper or cron job that reads 0 takes it that the user
      // left before any call, and a call cut short goes unnoticed.
      platform::exit_process(s.uucp_requested ? 1 : 0);
    }
    if (key == 'N') {
      end_passing_line(line);
      return;
    }
    ring_bell();
  }
}

}  // namespace

void run_hot_key(char letter) {
  int row = 1, column = 1;
  get_cursor(&row, &column);
  switch (letter) {
    case 'B':
      toggle_bell();
      break;
    case 'E':
      toggle_echo();
      break;
    case 'H':
      hang_up();
      // A reopen that fails leaves its report on the terminal screen: what
      // comes next goes below it, not over it.
      get_cursor(&row, &column);
      break;
    case 'Q':
      if (told_no_port("no XON sent")) get_cursor(&row, &column);
      else send_byte(kXon);
      break;
    case 'S':
      if (told_no_port("no XOFF sent")) get_cursor(&row, &column);
      else send_byte(kXoff);
      break;
    case 'X':
      exit_program();
      break;
    case 'L':
      script_menu();
      break;
    case 'D':
      dialing_directory();
      // The dial leaves its messages on the terminal screen: carry on
      // from where they end.
      get_cursor(&row, &column);
      break;
    case 'W':
      // The time is the modem's S7 register as much as the dial's: a time
      // the modem never heard would make the two wait differently.
      if (told_no_port("the modem cannot be told a wait")) get_cursor(&row, &column);
      else set_carrier_wait();
      break;
    case 'A':
      ascii_transfer();
      break;
    case 'C':
      set_priority();
      break;
    case 'O':
      run_shell();
      break;
    case 'P':
      set_lines();
      break;
    case 'R':
      review_buffer();
      break;
    default:
      break;
  }
  set_cursor(row, column);
}

}  // namespace torvane
