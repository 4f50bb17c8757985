/*
 * Paints the opening screen from top to bottom: three logo rows beside the notice, two product
 * rows beside the contact details, then a rule and the help hint. Each row is a 30-column left
 * part, a bar and free text, so the bars line up only while the left parts keep that width.
 */
#include "core/startup_screen.h"

#include <cstring>

#include "console/output.h"
#include "core/shared_state.h"

namespace torvane {

namespace {

constexpr uint8_t kVerticalBar = 0xB3;
constexpr uint8_t kHorizontal = 0xC4;
constexpr uint8_t kUpT = 0xC1;
constexpr int kSeparatorWidth = 79;
// Counted from 1: 30 columns of text, the blank that bar() writes, then the bar itself.
constexpr int kBarColumn = 32;

// The program's name in double-line box characters (CP437), 30 columns a
// row: T O R V A N E.
const char* const kLogo[3] = {
    " \xCD\xCB\xCD \xC9\xCD\xBB \xC9\xCD\xBB \xCB \xCB \xC9\xCD\xBB \xC9\xBB\xC9 \xC9\xCD\xCD  ",
    "  \xBA  \xBA \xBA \xCC\xCB\xBC \xBA \xBA \xCC\xCD\xB9 \xBA\xBA\xBA \xCC\xCD   ",
    "  \xCA  \xC8\xCD\xBC \xCA\xC8\xCD \xC8\xCB\xBC \xCA \xCA \xBC\xC8\xBC \xC8\xCD\xCD  ",
};

const char* const kNotice[3] = {
    "torvane, a terminal for modems and UUCP mail",
    "Free to use, copy and change",
    "Example Road 1, 12345 Exampletown",
};

void bar() { show_message(" %c", kVerticalBar); }

}  // namespace

void show_startup_screen() {
  set_colour(13, 0);
  clear_screen();
  for (int row = 0; row < 3; ++row) {
    set_colour(14, 0);
    show_message("%s", kLogo[row]);
    set_colour(6, 0);
    bar();
    set_colour(13, 0);
    show_message(" %s\r\n", kNotice[row]);
  }

  set_colour(11, 0);
  show_message("%s", " Pelnor OS/2 UUCP Interface   ");
  set_colour(6, 0);
  bar();
  const char* const labels[3] = {" Voice: ", "  BBS: ", "  Fax: "};
  const char* const numbers[3] = {"555-0100", "555-0101", "555-0102"};
  for (int i = 0; i < 3; ++i) {
    set_colour(12, 0);
    show_message("%s", labels[i]);
    set_colour(7, 0);
    show_message("%s", numbers[i]);
  }
  show_message("\r\n");

  set_colour(11, 0);
  // With the five-character "3.00D" this text fills exactly 30 columns; a longer version would
  // push the bar out of line.
  show_message(" & Terminal Program - v%s  ", kProgramVersion);
  set_colour(6, 0);
  bar();
  set_colour(12, 0);
  show_message(" E-mail: ");
  set_colour(7, 0);
  show_message("torvane@example.org");
  set_colour(6, 0);
  show_message("\r\n");

  char separator[kSeparatorWidth + 1];
  memset(separator, kHorizontal, kSeparatorWidth);
  // Index 31 is column 32, so the junction sits right under the bars.
  separator[kBarColumn - 1] = static_cast<char>(kUpT);
  separator[kSeparatorWidth] = 0;
  show_message("%s", separator);

  // Set before the hint is printed, so it marks the title block as drawn, not this function as
  // finished.
  shared().startup_screen_done = 1;
  set_colour(10, 0);
  show_message("\r\nPress your F1 key for help\r\n\r\n");
  set_colour(7, 0);
}

}  // namespace torvane
