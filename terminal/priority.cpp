// The priority command (Alt-C): shows the process's priority class and
// level and sets a new pair for all of its threads. How classes and levels
// become nice values is the platform's business (platform/process.h); a
// change the system refuses (a higher priority without the privilege) is
// let go silently, as the user can see the result with a second Alt-C.
#include <cstring>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "platform/system/process.h"
#include "terminal/settings.h"

namespace torvane {

namespace {

constexpr int kAnswerLength = 10;
constexpr int kPromptClearWidth = 43;

}  // namespace

void set_priority() {
  save_screen_and_clear();
  const int priority = platform::process_priority();
  set_cursor(1, 1);
  show_message("Current Priority: Class=%u Level=%u", static_cast<unsigned>(priority >> 8 & 0xFF),
               static_cast<unsigned>(priority & 0xFF));
  set_cursor(2, 1);
  show_message("Class range is 1-4, Level range is 0-31\r\n");
  for (;;) {
    // An earlier, refused answer is wiped before the question comes again.
    char blanks[kPromptClearWidth];
    memset(blanks, ' ', sizeof blanks);
    set_cursor(3, 1);
    write_stdout(blanks, sizeof blanks);
    set_cursor(3, 1);
    show_message("Enter Class,Level (ie: 2,0) => ");
    char answer[kAnswerLength + 1] = {};
    int row = 3;
    int column = 1;
    get_cursor(&row, &column);
    input_line(answer, row, column, kAnswerLength);
    const char* comma = strchr(answer, ',');
    if (comma == nullptr) {
      ring_bell();
      break;
    }
    const int priority_class = answer_number(answer);
    const int level = answer_number(comma + 1);
    if (priority_class < 1 || priority_class > 4 || level < 0 || level > 31) {
      ring_bell();
      continue;
    }
    platform::set_process_priority(priority_class, level);
    break;
  }
  restore_screen();
}

}  // namespace torvane
