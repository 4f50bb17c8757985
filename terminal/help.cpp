// The help screen (F1): every hot key with its command, key names in bright
// yellow, remarks in parentheses in white, the rest in bright cyan.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/console/console.h"
#include "terminal/settings.h"

namespace torvane {

namespace {

constexpr int kTitle = 15;       // bright white
constexpr int kText = 11;        // bright cyan
constexpr int kKeyName = 14;     // bright yellow
constexpr int kRemark = 7;       // white
constexpr size_t kLineRoom = 256;

void show(const char* text) { write_stdout(text, strlen(text)); }

// The whole coloured line goes out in one write, so that text from the
// display thread cannot land in the middle of it.
void show_coloured(const char* line) {
  set_colour(kText, 0);
  std::string out;
  out.reserve(kLineRoom);
  bool in_parentheses = false;
  for (const char* p = line; *p; ++p) {
    switch (*p) {
      case '<':
        out += colour_sequence(kKeyName, 0);
        out += '<';
        break;
      case '>':
        out += '>';
        out += colour_sequence(in_parentheses ? kRemark : kText, 0);
        break;
      case '(':
        out += colour_sequence(kRemark, 0);
        out += '(';
        in_parentheses = true;
        break;
      case ')':
        out += ')';
        out += colour_sequence(kText, 0);
        in_parentheses = false;
        break;
      default:
        out += *p;
        break;
    }
  }
  write_stdout(out.data(), out.size());
}

// One row of the help screen and how it is coloured.
enum class Style { title, coloured, remark, blank };
struct HelpRow {
  const char* text;
  Style style;
};

void show_row(const HelpRow& row) {
  switch (row.style) {
    case Style::title:
      set_colour(kTitle, 0);
      show(row.text);
      break;
    case Style::coloured:
      show_coloured(row.text);
      break;
    case Style::remark:
      set_colour(kRemark, 0);
      show(row.text);
      break;
    case Style::blank:
      show("\r\n");
      break;
  }
}

constexpr uint8_t kEsc = 27;
constexpr int kClosingRows = 3;  // two blank rows and the closing prompt

// A page of a help screen taller than the window ends on the screen's last
// row: the window then shows that page whatever part of the screen it
// showed before.
void start_page(int page_rows) {
  const int first = shared().screen_lines - page_rows + 1;
  set_cursor(first > 1 ? first : 1, 1);
}

// Between pages; false for Esc.
bool next_page(int page_rows) {
  set_colour(kTitle, 0);
  show("- - - MORE (ESC=exit), any other key to continue - - -");
  set_colour(7, 0);
  if (read_key().ch == kEsc) return false;
  clear_screen();
  start_page(page_rows);
  return true;
}

}  // namespace

void show_help() {
  save_screen_and_clear();

  char wait_line[96];
  snprintf(wait_line, sizeof wait_line, "<Alt-W> Wait-for-Carrier (current value = %d seconds)\r\n",
           static_cast<int>(shared().carrier_wait_seconds));
  const HelpRow rows[] = {
      {"              - - - H E L P - - - \r\n", Style::title},
      {"", Style::blank},
      {"<Alt-A> ASCII send/capture, or cancel capture\r\n", Style::coloured},
      {"<Alt-B> Toggle BELL on/off\r\n", Style::coloured},
      {"<Alt-C> Change Priority Class/Level\r\n", Style::coloured},
      {"<Alt-D> Dialing Directory\r\n", Style::coloured},
      {"<Alt-E> Echo On/Off (full/half duplex)\r\n", Style::coloured},
      {"<Alt-H> Hang Up (drop connection)\r\n", Style::coloured},
      {"<Alt-L> Load/Unload/Pause ScriptFile\r\n", Style::coloured},
      {"<Alt-O> Operating System/2 Command Interpreter (shell to)\r\n", Style::coloured},
      {"<Alt-P> Set Lines/ScreenPage\r\n", Style::coloured},
      {"<Alt-Q> Send XON (see <Alt-S>)\r\n", Style::coloured},
      {"<Alt-R> Review Buffer (with print to file option)\r\n", Style::coloured},
      {"<Alt-S> Send XOFF (pause) -- Use <Alt-Q> to send XON (stop pause)\r\n", Style::coloured},
      {wait_line, Style::coloured},
      {"<Alt-X> Exit Program\r\n", Style::coloured},
      {"", Style::blank},
      {"<PgUp>   Upload file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem)\r\n", Style::coloured},
      {"<PgDn> Download file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem,\r\n", Style::coloured},
      {"                                                           Recovery_zmodem)\r\n", Style::remark},
      {"<F2> same as <PgUp> ...... <F3> same as <PgDn>\r\n", Style::coloured},
  };
  const int count = static_cast<int>(sizeof rows / sizeof rows[0]);

  // A window smaller than the screen (or a screen set shorter than the
  // help) shows only the rows around the cursor: the help then comes a
  // page at a time, each with a row left for the prompt below it.
  const int page_rows = std::max(2, std::min(static_cast<int>(shared().screen_lines),
                                             platform::console().visible_rows()));
  const bool paged = count + kClosingRows > page_rows;
  if (paged) start_page(page_rows);
  int on_page = 0;
  for (int r = 0; r < count; ++r) {
    if (paged && on_page == page_rows - 1) {
      if (!next_page(page_rows)) {
        restore_screen();
        return;
      }
      on_page = 0;
      // A page does not begin with a blank row.
      if (rows[r].style == Style::blank) continue;
    }
    show_row(rows[r]);
    ++on_page;
  }

  set_colour(kTitle, 0);
  if (!paged) show("\r\n\r\n");
  else if (on_page + kClosingRows <= page_rows) show("\r\n\r\n");
  else if (on_page + 2 <= page_rows) show("\r\n");
  show("- - - Press any key - - -");
  set_colour(7, 0);
  read_key();
  restore_screen();
}

}  // namespace torvane
