// The screen-lines command (Alt-P): asks for a row count of 15 to 100 and
// lets the console settle on the nearest count it can show.
#include <cstdio>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "terminal/settings.h"

namespace torvane {

namespace {

constexpr int kAnswerLength = 4;
constexpr int kFewestLines = 15;
constexpr int kMostLines = 100;

}  // namespace

void set_lines() {
  save_screen_and_clear();
  show_message("Current Lines/ScreenPage = %u\r\n", static_cast<unsigned>(shared().screen_lines));
  show_message("New Lines/ScreenPage (15-100) => ");
  char answer[kAnswerLength + 1] = {};
  int row = 1;
  int column = 1;
  get_cursor(&row, &column);
  input_line(answer, row, column, kAnswerLength);
  show_message("\r\n");

  const int lines = answer_number(answer);
  char notice[40];
  if (lines >= kFewestLines && lines <= kMostLines) {
    set_screen_lines(lines);
    snprintf(notice, sizeof notice, "Screen lines set to %u", static_cast<unsigned>(shared().screen_lines));
  } else {
    snprintf(notice, sizeof notice, "Invalid Value");
  }
  show_notice(notice);
  restore_screen();
}

}  // namespace torvane
