// Stand-in until this module is built: keeps the program linking.
#include "console/input.h"

namespace torvane {
void input_line(char* answer, int, int, int) { answer[0] = 0; }
uint8_t input_key() { return 0; }
void edit_field(char* answer, int, int, int) { answer[0] = 0; }
KeyCode read_key() { return KeyCode{0, 0}; }
}  // namespace torvane
