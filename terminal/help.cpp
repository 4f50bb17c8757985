// The help screen (F1): every hot key with its command, key names in bright
// yellow, remarks in parentheses in white, the rest in bright cyan.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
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

}  // namespace

void show_help() {
  save_screen_and_clear();
  set_colour(kTitle, 0);
  show("              - - - H E L P - - - \r\n\r\n");

  char wait_line[96];
  snprintf(wait_line, sizeof wait_line, "<Alt-W> Wait-for-Carrier (current value = %d seconds)\r\n",
           static_cast<int>(shared().carrier_wait_seconds));
  const char* const hot_keys[] = {
      "<Alt-A> ASCII send/capture, or cancel capture\r\n",
      "<Alt-B> Toggle BELL on/off\r\n",
      "<Alt-C> Change Priority Class/Level\r\n",
      "<Alt-D> Dialing Directory\r\n",
      "<Alt-E> Echo On/Off (full/half duplex)\r\n",
      "<Alt-H> Hang Up (drop connection)\r\n",
      "<Alt-L> Load/Unload/Pause ScriptFile\r\n",
      "<Alt-O> Operating System/2 Command Interpreter (shell to)\r\n",
      "<Alt-P> Set Lines/ScreenPage\r\n",
      "<Alt-Q> Send XON (see <Alt-S>)\r\n",
      "<Alt-R> Review Buffer (with print to file option)\r\n",
      "<Alt-S> Send XOFF (pause) -- Use <Alt-Q> to send XON (stop pause)\r\n",
      wait_line,
      "<Alt-X> Exit Program\r\n",
  };
  for (const char* line : hot_keys) show_coloured(line);

  show("\r\n");
  show_coloured("<PgUp>   Upload file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem)\r\n");
  show_coloured("<PgDn> Download file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem,\r\n");
  set_colour(kRemark, 0);
  show("                                                           Recovery_zmodem)\r\n");
  show_coloured("<F2> same as <PgUp> ...... <F3> same as <PgDn>\r\n");

  set_colour(kTitle, 0);
  show("\r\n\r\n- - - Press any key - - -");
  set_colour(7, 0);
  read_key();
  restore_screen();
}

}  // namespace torvane
