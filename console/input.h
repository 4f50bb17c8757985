// Line and key input. Both take their answers from pending_input first, so
// that a key macro can answer any prompt as if the user typed.
#pragma once

#include <cstdint>

namespace torvane {

struct KeyCode {
  uint8_t ch;
  uint8_t scan;
};

// answer has room for max_length + 1 bytes.
void input_line(char* answer, int row, int column, int max_length);
uint8_t input_key();
// Stores exactly length characters of the field (trailing blanks included).
void edit_field(char* answer, int row, int column, int length);
KeyCode read_key();

}  // namespace torvane
