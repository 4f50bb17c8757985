// The Alt-L dialogue, in the style of the transfer prompts: a menu on a
// saved and cleared screen, one key, and for L a file name.
#include "script/script_menu.h"

#include <cctype>
#include <cstring>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "script/script_text.h"

namespace torvane {

namespace {

constexpr int kFileNameLength = 60;

void show_menu() {
  const char* name = script_name();
  show_message("\r\nScriptFile: %s%s\r\n\r\n", name[0] ? name : "(none)",
               matcher_paused() ? " (PAUSED)" : "");
  show_message("L=Load ScriptFile, U=Unload ScriptFile, P=%s Script\r\n\r\n",
               matcher_paused() ? "Resume" : "Pause");
  show_message("ScriptFile (L,U,P) => ");
}

void load_by_name() {
  show_message("Enter [d:][path]filename[.ext] of ScriptFile => ");
  char answer[kFileNameLength + 1];
  int row = 1, column = 1;
  get_cursor(&row, &column);
  input_line(answer, row, column, kFileNameLength);
  show_message("\r\n");
  restore_screen();
  // Only the blanks around the name go: a name may hold blanks, as the
  // quoted name of an include line may.
  char* name = answer;
  while (*name == ' ') ++name;
  size_t length = strlen(name);
  while (length > 0 && name[length - 1] == ' ') name[--length] = 0;
  // The reader's own messages go to the terminal screen, as when dialing.
  if (name[0] != 0) read_script_file(name);
}

}  // namespace

void script_menu() {
  save_screen_and_clear();
  for (;;) {
    show_menu();
    int key = toupper(input_key());
    if (key == 0 || key == 224 || key == ' ' || key == '\r') {
      restore_screen();
      return;
    }
    if (key == 'L' || key == 'U' || key == 'P') {
      show_message("%c\r\n", key);
      if (key == 'L') {
        load_by_name();
        return;
      }
      restore_screen();
      if (key == 'U') {
        unload_script();
        show_notice("ScriptFile unloaded");
      } else {
        set_matcher_paused(!matcher_paused());
        show_notice(matcher_paused() ? "Script is now PAUSED" : "Script is now RUNNING");
      }
      return;
    }
    ring_bell();
  }
}

}  // namespace torvane
