#include "terminal/keyboard_thread.h"

#include <atomic>
#include <cstring>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "core/threads.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/serial.h"
#include "terminal/hot_keys.h"
#include "terminal/settings.h"
#include "transfer/transfer.h"
#include "transfer/transfer_watch.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr int kStartupPollMs = 500;
constexpr int kKeyPollMs = 20;
constexpr int kFileNameLength = 60;
constexpr int kAnswerSize = 81;

enum class KeyKind { send, upload, download, hot_key, help };

// What a cursor or function key does, by its PC scan code.
struct KeyAction {
  uint8_t scan;
  KeyKind kind;
  const char* bytes;  // for send
  char letter;        // for hot_key
};

const KeyAction kKeyTable[] = {
    {71, KeyKind::send, "\x11", 0},        // Home: DC1
    {72, KeyKind::send, "\x1b[A", 0},      // Up
    {75, KeyKind::send, "\x1b[D", 0},      // Left
    {77, KeyKind::send, "\x1b[C", 0},      // Right
    {79, KeyKind::send, "\x05", 0},        // End: ENQ
    {80, KeyKind::send, "\x1b[B", 0},      // Down
    {82, KeyKind::send, "\x02", 0},        // Insert: STX
    {83, KeyKind::send, "\x07", 0},        // Delete: BEL
    {115, KeyKind::send, "\x11", 0},       // Ctrl-Left: DC1
    {116, KeyKind::send, "\x05", 0},       // Ctrl-Right: ENQ
    {118, KeyKind::send, "\x06", 0},       // Ctrl-PgDn: ACK
    {132, KeyKind::send, "\x12", 0},       // Ctrl-PgUp: DC2
    {73, KeyKind::upload, nullptr, 0},     // PgUp
    {60, KeyKind::upload, nullptr, 0},     // F2
    {81, KeyKind::download, nullptr, 0},   // PgDn
    {61, KeyKind::download, nullptr, 0},   // F3
    {59, KeyKind::help, nullptr, 0},       // F1
};

// Alt-letter scan codes run of the PC keyboard's three letter rows.
struct LetterRow {
  uint8_t first_scan;
  const char* letters;
};
const LetterRow kLetterRows[] = {{16, "QWERTYUIOP"}, {30, "ASDFGHJKL"}, {44, "ZXCVBNM"}};

void write_port(const uint8_t* data, size_t len) {
  size_t written = 0;
  platform::serial_write(shared().com_handle, data, len, &written);
}

void echo_key(uint8_t ch) {
  switch (ch) {
    case 8:
      platform::console().write_out("\b \b", 3);
      break;
    case 13:
      platform::console().write_out("\r\n", 2);
      break;
    case 10:
      break;
    case 12:
      clear_screen();
      break;
    default:
      platform::console().write_out(&ch, 1);
  }
}

char upper(uint8_t key) { return key >= 'a' && key <= 'z' ? static_cast<char>(key - 32) : static_cast<char>(key); }

bool cancels(char key) { return key == 0 || key == ' ' || key == '\r'; }

// Reads the protocol letter at a transfer menu; 0 when the user cancels.
char ask_protocol(const char* menu, const char* accepted) {
  for (;;) {
    // In one write, but not through show_message's 151-byte area: the
    // upload menu is longer and lost its prompt there.
    write_stdout(menu, strlen(menu));
    char key = upper(input_key());
    if (cancels(key)) return 0;
    if (strchr(accepted, key)) return key;
    ring_bell();
  }
}

void read_file_name(const char* prompt, char* answer) {
  show_message("%s", prompt);
  int row = 1, column = 1;
  get_cursor(&row, &column);
  input_line(answer, row, column, kFileNameLength);
}

const char kUploadMenu[] =
    "\r\nSingle: X=Xmodem, C=Xmodem-CRC, 1=Xmodem-1K\r\n"
    " Batch: Y=Ymodem, G=Ymodem-G,   Z=Zmodem\r\n\r\n"
    "NOTE: Batch protocols only send ONE file!\r\n\r\n"
    "Protocol (X,C,1,Y,G,Z) => ";

const char kDownloadMenu[] =
    "\r\nSingle: X=Xmodem, C=Xmodem-CRC, 1=Xmodem-1K\r\n"
    " Batch: Y=Ymodem, G=Ymodem-G,   Z=Zmodem    R=ZmodemRecover\r\n\r\n"
    "Protocol (X,C,1,Y,G,Z,R) => ";

}  // namespace

void upload_prompt() {
  SharedState& s = shared();
  save_screen_and_clear();
  s.discard_received = 1;
  char protocol = ask_protocol(kUploadMenu, "XC1YGZ");
  if (protocol == 0) {
    restore_screen();
    s.discard_received = 0;
    return;
  }
  s.transfer_protocol = protocol;
  show_message("%c\r\n", protocol);
  char answer[kAnswerSize] = {};
  read_file_name("Enter [d:][path]filename[.ext] to upload => ", answer);
  show_message("\r\n");
  restore_screen();
  remove_spaces(answer);
  s.discard_received = 0;
  if (answer[0] != 0) upload_files(answer);
}

void download_prompt() {
  SharedState& s = shared();
  save_screen_and_clear();
  char protocol = ask_protocol(kDownloadMenu, "XC1YGZR");
  if (protocol == 0) {
    restore_screen();
    return;
  }
  s.transfer_protocol = protocol;
  show_message("%c\r\n", protocol);
  char name[kAnswerSize] = {};
  if (strchr("XC1", protocol)) {
    read_file_name("Enter [d:][path]filename[.ext] for download => ", name);
  } else {
    // The batch protocols bring their own file names.
    snprintf(name, sizeof name, "%s", "dummynam.");
  }
  show_message("\r\n");
  restore_screen();
  remove_spaces(name);
  if (name[0] != 0) download_files(name);
}

namespace {

std::atomic<bool> command_running{false};

// Marks the time a key's command (a menu, a prompt) runs on this thread.
struct RunningCommand {
  RunningCommand() { command_running = true; }
  ~RunningCommand() { command_running = false; }
};

}  // namespace

bool keyboard_command_running() { return command_running; }

namespace {
// Commands of key macros running now (a macro's command may read a script
// whose init runs another).
std::atomic<int> macro_commands{0};

bool keys_are_a_macros() { return macro_commands.load() != 0; }
}  // namespace

void run_hot_key_for_macro(char letter) {
  ++macro_commands;
  run_hot_key(letter);
  --macro_commands;
}

void handle_key(uint8_t ch, uint8_t scan) {
  if (ch != 0 && ch != 224) {
    write_port(&ch, 1);
    if (shared().local_echo) echo_key(ch);
    return;
  }
  RunningCommand running;
  for (const KeyAction& action : kKeyTable) {
    if (action.scan != scan) continue;
    switch (action.kind) {
      case KeyKind::send:
        // A cursor key's sequence goes out in one write, so that nothing
        // another thread sends can land inside it.
        write_port(reinterpret_cast<const uint8_t*>(action.bytes), strlen(action.bytes));
        return;
      case KeyKind::upload:
        upload_prompt();
        return;
      case KeyKind::download:
        download_prompt();
        return;
      case KeyKind::help:
        show_help();
        return;
      case KeyKind::hot_key:
        return;
    }
  }
  for (const LetterRow& row : kLetterRows) {
    size_t count = strlen(row.letters);
    if (scan >= row.first_scan && scan < row.first_scan + count) {
      run_hot_key(row.letters[scan - row.first_scan]);
      return;
    }
  }
}

void key_to_com() {
  SharedState& s = shared();
  while (!s.startup_screen_done) platform::sleep_ms(kStartupPollMs);
  for (;;) {
    // A dial running on another thread (the #N option, a script's key
    // macro) reads the keys itself: Esc and Space are its, and taken here
    // they would go to the dialling modem as typing instead.
    // So does a key macro's command, whose prompts are the user's to
    // answer: typed at the board instead, the answers would be lost.
    if (s.dialing || keys_are_a_macros()) {
      platform::sleep_ms(kKeyPollMs);
      continue;
    }
    // The thread waits for the key, so that it goes to the line the moment
    // it is typed; a keyboard that cannot wait (none at all) is asked again
    // after the poll interval.
    platform::KeyPress key;
    // An automatic download on the main thread watches the keys for its
    // cancel; typed keys must not reach the line it has lent, nor the line
    // whose sender waits for it to begin.
    if (keys_are_the_transfers()) {
      platform::sleep_ms(kKeyPollMs);
      continue;
    }
    // The wait leaves the key where it is: whoever owns the keys once it
    // is typed (this thread, a dial, a macro's prompt) takes it, so keys
    // typed quickly reach the owner in their order.
    if (!platform::keyboard().key_waiting(true)) {
      platform::sleep_ms(kKeyPollMs);
      continue;
    }
    if (s.dialing || keys_are_a_macros() || keys_are_the_transfers()) continue;
    if (!platform::keyboard().read_key(&key, false) || (key.ch == 0 && key.scan == 0)) {
      platform::sleep_ms(kKeyPollMs);
      continue;
    }
    // A dial, a key macro's command or an automatic download began while
    // this read waited: the key is theirs.
    if (s.dialing || keys_are_a_macros() || keys_are_the_transfers()) {
      platform::keyboard().put_back(key);
      continue;
    }
    handle_key(key.ch, key.scan);
  }
}

void start_keyboard_thread() {
  int id = start_thread(key_to_com);
  shared().keyboard_thread_id = id;
  if (id == -1) {
    print_error_line("Error %d starting thread \"key_to_com\"\r\n", id);
    platform::exit_process(1);
  }
}

}  // namespace torvane
