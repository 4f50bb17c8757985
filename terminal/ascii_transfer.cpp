// ASCII send and capture: a menu that starts a capture of the received text
// into a file, sends a text file to the remote as if it were typed, or ends
// the capture. The capture itself is written by the receive-and-display
// thread while the switch is on.
#include "terminal/ascii_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/keyboard/keyboard.h"
#include "platform/system/paths.h"
#include "platform/system/regular_file.h"
#include "platform/serial/serial.h"
#include "terminal/ascii_capture.h"
#include "terminal/open_error.h"
#include "util/files.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr int kAnswerArea = 81;
constexpr int kNameLength = 60;
constexpr int kLeavePauseMs = 1000;
constexpr int kSendStartPauseMs = 1500;
constexpr int kPortRetryMs = 10;
constexpr int kHeldLineSliceMs = 50;
constexpr uint8_t kEsc = 27;
constexpr uint8_t kCtrlZ = 26;

// Names that hold any of these (in capitals, anywhere) are not sent.
constexpr const char* kBinaryNames[] = {".EXE", ".ZIP", ".COM", ".ARC", ".LZH", ".GIF", ".DLL", ".OBJ", ".PIC"};

enum class Next { kMenu, kLeave };

// Asks for a file name at the cursor; spaces are taken out.
void ask_name(const char* prompt, char letter, char* name) {
  show_message(prompt, letter);
  int row = 0;
  int column = 0;
  get_cursor(&row, &column);
  input_line(name, row, column, kNameLength);
  show_message("\r\n");
  remove_spaces(name);
}

Next start_capture(char* name) {
  if (shared().capture_active) {
    show_message("ASCII receive in progress already. Choose [C] to cancel it\r\n");
    return Next::kMenu;
  }
  ask_name("%c\r\nReceive to which filename => ", 'R', name);
  if (name[0] == 0) return Next::kLeave;
  const std::string path = platform::normalise_path(name);
  // A name that is there but is no regular file is refused before the
  // question: the delete offered is for an old capture, not for a device
  // node, a FIFO another program uses or a directory.
  const int kind = regular_file_check(path.c_str());
  if (kind == EISDIR || kind == kNotRegularFile) {
    show_file_open_error(kind, name);
    return Next::kLeave;
  }
  bool replace = false;
  if (file_exists(path.c_str())) {
    show_message("\r\n\a File already exists! Delete File? (Y/N) => ");
    if (toupper(input_key()) != 'Y') return Next::kMenu;
    ::unlink(path.c_str());
    replace = true;
  }
  // The user agreed to lose the old file: should the delete have been
  // refused, emptying it still gives the new capture a file of its own
  // instead of one that ends in the old text. Only a regular file takes a
  // capture: the display thread would stall writing into a FIFO nobody
  // reads or a device that holds its output, and the open of a tty could
  // wait for its carrier.
  int flags = O_RDWR | O_CREAT | (replace ? O_TRUNC : 0);
  int error = 0;
  int fd = open_regular_file(path.c_str(), flags, 0666, 0, &error);
  if (fd < 0) {
    show_file_open_error(error, name);
    return Next::kLeave;
  }
  capture_start(fd);
  show_message("NOTE: ASCII capture now taking place!\r\n");
  show_message("      To terminate, press <Alt-A> again, then C (for Cancel)\r\n");
  return Next::kLeave;
}

// True when Esc was pressed; any other key is taken and ignored.
bool escape_pressed() {
  platform::KeyPress key;
  while (platform::keyboard().read_key(&key, false)) {
    if (key.ch == kEsc) return true;
  }
  return false;
}

enum class SendResult { kSent, kCancelled, kPortError, kCarrierLost };

bool carrier_on() {
  uint8_t signals = 0;
  return platform::serial_get_modem_input(shared().com_handle, &signals) == 0 &&
         (signals & platform::kCarrierDetect) != 0;
}

// Writes one byte to the port. A line held by the remote (XOFF) is waited
// for in short slices with a look at the keyboard after each, so that Esc
// acts at once however long the remote holds us; the byte goes out once,
// in the slice whose write took it. A send begun on a call ends when its
// carrier goes: after the remote hangs up, the modem's command interpreter
// would take the rest of the file as typing (a line of it that begins with
// AT as a command), and a line held by a remote that is gone never frees.
SendResult send_to_port(uint8_t byte, bool on_call, int* error) {
  for (;;) {
    if (on_call && !carrier_on()) return SendResult::kCarrierLost;
    size_t written = 0;
    int rc = platform::serial_write_brief(shared().com_handle, &byte, 1, &written, kHeldLineSliceMs);
    if (rc != 0) {
      *error = rc;
      return SendResult::kPortError;
    }
    if (written == 1) return SendResult::kSent;
    if (escape_pressed()) return SendResult::kCancelled;
    platform::sleep_ms(kPortRetryMs);
  }
}

void send_file(char* name) {
  ask_name("%c\r\nSend which filename => ", 'S', name);
  if (name[0] == 0) return;
  char upper[kAnswerArea];
  snprintf(upper, sizeof upper, "%s", name);
  upper_case(upper);
  for (const char* binary : kBinaryNames) {
    if (find_text(0, upper, binary) >= 0) {
      show_message("\a File must specify an ASCII file. You specified a binary file\r\n");
      return;
    }
  }
  // After a hang-up whose reopen failed there is no line to send to: say
  // so, rather than opening the file and failing on its first byte.
  if (shared().com_handle == 0) {
    show_message("\r\n");
    print_error_line("No port is open: the file cannot be sent. Alt-H opens the port again");
    show_message("\r\n");
    return;
  }
  const std::string path = platform::resolve_path_case_insensitive(platform::normalise_path(name));
  // Only a regular file is sent: the open of a FIFO would wait for a writer
  // with the keyboard thread in it, and a device has no size to send and
  // may never end (/dev/zero).
  int error = 0;
  int fd = open_regular_file(path.c_str(), O_RDONLY, 0, 0, &error);
  if (fd < 0) {
    show_file_open_error(error, name);
    return;
  }
  show_message("\r\nFile being sent... Press <ESC> to cancel...\r\n");
  platform::sleep_ms(kSendStartPauseMs);

  // A line without carrier from the start (a direct cable, the modem in
  // command mode) is sent to as it is.
  const bool on_call = carrier_on();
  const long size = file_length(fd);
  for (long i = 0; i < size; ++i) {
    if (escape_pressed()) {
      show_message("\r\n\a ASCII Send cancelled\r\n");
      ::close(fd);
      return;
    }
    // A file that shrank under us ends the send where its data ends,
    // rather than sending bytes that are not in it.
    const int byte = read_byte(fd);
    if (byte < 0) break;
    if (byte == kCtrlZ) continue;
    int error = 0;
    SendResult r = send_to_port(static_cast<uint8_t>(byte), on_call, &error);
    if (r == SendResult::kCancelled) {
      show_message("\r\n\a ASCII Send cancelled\r\n");
      ::close(fd);
      return;
    }
    if (r == SendResult::kCarrierLost) {
      show_message("\r\n\a Carrier lost, ASCII Send stopped\r\n");
      ::close(fd);
      return;
    }
    if (r == SendResult::kPortError) {
      show_message("\r\n\a Error %d sending file \"%s\"\r\n", error, name);
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  show_message("\r\nFile \"%s\" sent\r\n", name);
}

void cancel_capture() {
  if (capture_cancel()) {
    show_message("\r\nCapture Cancelled\r\n");
  } else if (const int error = capture_take_error(); error != 0) {
    show_message("\a ASCII Capture stopped: error %d writing the file\r\n", error);
  } else {
    show_message("\a ASCII Capture (recieve) not in progress.\r\n");
  }
}

}  // namespace

void ascii_transfer() {
  std::unique_ptr<char[]> name(new char[kAnswerArea]());
  save_screen_and_clear();
  for (;;) {
    show_message("\r\nASCII [R]eceive, [S]end, [C]ancelReceive (R,S,C) => ");
    const int key = toupper(input_key());
    if (key == 'R') {
      if (start_capture(name.get()) == Next::kMenu) continue;
    } else if (key == 'S') {
      send_file(name.get());
    } else if (key == 'C') {
      cancel_capture();
    }
    break;
  }
  platform::sleep_ms(kLeavePauseMs);
  restore_screen();
}

}  // namespace torvane
