#include "dialing/directory_screen.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "dialing/dialer.h"
#include "dialing/phone_directory.h"
#include "platform/console/console.h"
#include "platform/system/clock.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr char kBar = static_cast<char>(186);  // CP437 double vertical line
constexpr int kFewestPageLines = 6;            // one entry and the rows around it

struct Page {
  int top = 1;
  int last = 1;
  int prompt_row = 1;
  int prompt_column = 1;
};

// The bytes the screen acts on instead of showing (BEL, BS, TAB, LF, CR,
// ESC): in a damaged directory file they would move the cursor, clear the
// page or start an escape sequence, and shift every field after them.
bool moves_the_cursor(char c) {
  return c == '\a' || c == '\b' || c == '\t' || c == '\n' || c == '\r' || c == '\x1b';
}

// A field's text for the list, each such byte shown as '?'.
void shown_field(char* out, size_t capacity, const char* field) {
  size_t n = 0;
  for (; field[n] && n + 1 < capacity; ++n) out[n] = moves_the_cursor(field[n]) ? '?' : field[n];
  out[n] = 0;
}

// The screen lines a page is sized by: a window smaller than the screen
// shows only part of it, and entries listed outside it could not be read.
int page_lines() {
  const int lines = std::min(static_cast<int>(shared().screen_lines), platform::console().visible_rows());
  return std::max(lines, kFewestPageLines);
}

void draw_page(Page* page) {
  clear_screen();
  int lines = page_lines();
  if (page->top < 1) page->top = 1;
  if (page->top > kPhoneEntryCount) page->top = kPhoneEntryCount;
  page->last = page->top + lines - 6;
  if (page->last > kPhoneEntryCount) page->last = kPhoneEntryCount;
  for (int n = page->top; n <= page->last; ++n) {
    read_phone_entry(n);
    const PhoneEntry& e = shared().current_entry;
    char parity = e.parity ? e.parity : ' ';
    if (moves_the_cursor(parity)) parity = '?';
    char name[sizeof e.name], phone[sizeof e.phone], stop_bits[sizeof e.stop_bits];
    shown_field(name, sizeof name, e.name);
    shown_field(phone, sizeof phone, e.phone);
    shown_field(stop_bits, sizeof stop_bits, e.stop_bits);
    set_colour(15, 0);
    show_message("%03d", n);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(14, 0);
    show_message("%-35s", name);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(10, 0);
    show_message("%25s", phone);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(4, 0);
    show_message("%c", parity);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(4, 0);
    show_message("%d", e.data_bits);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(4, 0);
    show_message("%3s", stop_bits);
    set_colour(7, 0);
    show_message("%c", kBar);
    set_colour(12, 0);
    show_message("%05u\r\n", static_cast<unsigned>(e.bit_rate));
  }
  show_message("\r\n");
  get_cursor(&page->prompt_row, &page->prompt_column);
}

// Reads a line at the cursor (the prompt was just printed before it).
void read_answer(char* answer, int length) {
  int row, column;
  get_cursor(&row, &column);
  input_line(answer, row, column, length);
}

// Drops one trailing blank left by tidy_blanks; true when the text is
// usable as a new name or number.
bool tidy_answer(char* text) {
  tidy_blanks(text);
  size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == ' ') text[len - 1] = 0;
  return text[0] != 0 && text[0] != ' ';
}

// Reads one key until it is a skip (0, blank, CR) or one of accepted;
// returns the accepted upper-case key or 0.
char read_choice(const char* accepted) {
  for (;;) {
    int key = std::toupper(input_key());
    if (key == 0 || key == ' ' || key == '\r') return 0;
    if (std::strchr(accepted, key)) {
      show_message("%c", key);
      return static_cast<char>(key);
    }
    ring_bell();
  }
}

bool allowed_bit_rate(long rate) {
  static const long kRates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 1152};
  for (long r : kRates)
    if (r == rate) return true;
  return false;
}

void edit_entry() {
  PhoneEntry& e = shared().current_entry;
  char answer[40];

  show_message("\r\nNew Name (blank skips) => ");
  read_answer(answer, 35);
  if (tidy_answer(answer)) std::strncpy(e.name, answer, sizeof e.name - 1);
  e.name[sizeof e.name - 1] = 0;

  show_message("\r\nNew Phone# (blank skips) => ");
  read_answer(answer, 25);
  if (tidy_answer(answer)) std::strncpy(e.phone, answer, sizeof e.phone - 1);
  e.phone[sizeof e.phone - 1] = 0;

  show_message("\r\nNew Parity (N,E,O,M,S  blank skips) => ");
  if (char parity = read_choice("NEOMS")) e.parity = parity;

  show_message("\r\nNew Databits (8,7  blank skips) => ");
  if (char bits = read_choice("87")) e.data_bits = static_cast<uint8_t>(bits - '0');

  for (;;) {
    // What the port takes: "0" was once offered here, and every dial of
    // such an entry had its line settings refused.
    show_message("\r\nNew Stopbits (1, 1.5, 2  blank skips) => ");
    read_answer(answer, 4);
    remove_spaces(answer);
    size_t len = std::strlen(answer);
    if (len == 0) break;
    if (len <= 3 && (std::strcmp(answer, "1") == 0 || std::strcmp(answer, "1.5") == 0 ||
                     std::strcmp(answer, "2") == 0)) {
      std::strcpy(e.stop_bits, answer);
      break;
    }
    ring_bell();
  }

  for (;;) {
    show_message("\r\nBaud(110,150,300,600,1200,2400,4800,9600,19200,38400,57600,1152)=>");
    read_answer(answer, 6);
    if (answer[0] == 0 || answer[0] == ' ') break;
    // A number that does not fit 16 bits is refused rather than wrapped
    // onto an allowed rate.
    long rate = std::strtol(answer, nullptr, 10);
    if (allowed_bit_rate(rate)) {
      e.bit_rate = static_cast<uint16_t>(rate);
      break;
    }
    ring_bell();
  }
}

void leave_screen() {
  close_phone_directory();
  restore_screen();
}

}  // namespace

void dialing_directory() {
  SharedState& s = shared();
  s.dialing = 0;
  save_screen_and_clear();
  open_phone_directory();
  Page page;
  draw_page(&page);
  char answer[8];
  for (;;) {
    set_colour(11, 0);
    set_cursor(page.prompt_row, page.prompt_column);
    show_message("Enter Record# (Range: %d to %d, [D]own, [U]p, 0 or blank to quit) =>     ",
                 page.top, page.last);
    int row, column;
    get_cursor(&row, &column);
    set_colour(15, 0);
    input_line(answer, row, column - 4, 4);
    set_colour(11, 0);
    remove_spaces(answer);
    if (answer[0] == 0) break;
    char first = static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
    if (first == 'D') {
      if (page.last >= kPhoneEntryCount) {
        ring_bell();
        continue;
      }
      page.top = page.last + 1;
      if (page.top >= kPhoneEntryCount) page.top = 194 - page_lines();
      draw_page(&page);
      continue;
    }
    if (first == 'U') {
      if (page.top == 1) {
        ring_bell();
        continue;
      }
      page.top -= page_lines() + 6;
      if (page.top < 1) page.top = 1;
      draw_page(&page);
      continue;
    }
    int entry_number = std::atoi(answer);
    if (entry_number == 0) break;
    if (entry_number < 1 || entry_number > kPhoneEntryCount) {
      show_message("\a");
      continue;
    }
    read_phone_entry(entry_number);
    show_message("\r\nChange, Dial(tone), PulseDial, Quit (C,D,P,Q) => ");
    char choice = 0;
    while (!choice) {
      int key = std::toupper(input_key());
      if (key == 'C' || key == 'D' || key == 'P' || key == 'Q') {
        choice = static_cast<char>(key);
        show_message("%c", key);
      } else {
        ring_bell();
      }
    }
    if (choice == 'Q') break;
    if (choice == 'C') {
      edit_entry();
      // The page drawn next shows the entry as the file has it: a change
      // that could not be written says so rather than just vanish.
      if (int error = rewrite_phone_entry(entry_number)) {
        show_message("\r\n\a Error %d writing file \"%s\"\r\n", error, kPhoneFileName);
        platform::sleep_ms(2000);
      }
      draw_page(&page);
      continue;
    }
    dial_entry(choice == 'D' ? 'T' : 'P', entry_number, leave_screen);
    return;
  }
  leave_screen();
}

}  // namespace torvane
