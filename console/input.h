// Line and key input. Both take their answers from pending_input first, so
// that a key macro can answer any prompt as if the user typed.
#pragma once

#include <atomic>
#include <cstdint>

namespace torvane {

// Set while a transfer reads the keyboard for its cancel keys: the keyboard
// thread leaves the keys alone (an automatic download runs on another thread).
extern std::atomic<bool> transfer_has_keyboard;
// Set by the main thread from the moment it takes up an automatic download
// until the download is over: a prompt open meanwhile leaves the keys alone.
extern std::atomic<bool> automatic_download_holds_keys;
// Whether the keys belong to a transfer now (either of the two above).
bool keys_are_the_transfers();

struct KeyCode {
  uint8_t ch;
  uint8_t scan;
};

// answer has room for max_length + 1 bytes.
void input_line(char* answer, int row, int column, int max_length);
uint8_t input_key();
// Stores exactly length characters of the field (trailing blanks included).
void edit_field(char* answer, int row, int column, int length);
// The next key from the keyboard. While an automatic download runs, the
// keys are the transfer's (Ctrl-X, Esc): a prompt that is open meanwhile
// waits for the first key after it.
KeyCode read_key();

}  // namespace torvane
