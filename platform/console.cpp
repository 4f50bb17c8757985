// Stand-in until this module is built: keeps the program linking.
#include "platform/console.h"

#include <unistd.h>

namespace platform {

// Holds nothing: impl_ stays null for the object's whole life, and no method here dereferences it.
struct Console::Impl {};
Console::Console() : impl_(nullptr) {}
Console::~Console() = default;
// One unbuffered write straight to descriptor 1, so flush has nothing to push out. Both outcomes
// return alike; the test only consumes the result.
void Console::write_out(const void* data, size_t len) {
  if (::write(1, data, len) < 0) return;
}
void Console::write_err(const void* data, size_t len) {
  if (::write(2, data, len) < 0) return;
}
// Fixed at 25: set_rows drops its argument, so rows() still gives 25 after set_rows(50).
int Console::rows() const { return 25; }
int Console::set_rows(int) { return 0; }
void Console::set_row_policy(std::function<bool(int)>) {}
// Both pointers are written unchecked and must not be null.
void Console::get_cursor(int* row, int* col) const { *row = 0; *col = 0; }
int Console::set_cursor(int, int) { return 0; }
CursorShape Console::cursor_shape() const { return CursorShape{}; }
void Console::set_cursor_shape(const CursorShape&) {}
Cell Console::read_cell(int, int) const { return Cell{}; }
void Console::write_cells(int, int, Cell, int) {}
void Console::scroll_up(int, int, int, Cell) {}
int Console::buffer_length() const { return 0; }
// Leaves the caller's bytes untouched, in keeping with a buffer_length of 0.
void Console::read_buffer(uint8_t*, int) const {}
void Console::show_buffer(const uint8_t*, int) {}
void Console::attach_terminal(int) {}
bool Console::attached() const { return false; }
void Console::release_terminal() {}
void Console::reclaim_terminal() {}
void Console::flush() {}
void Console::restore_terminal() {}
void Console::reset(int) {}
void Console::mute_stderr(bool) {}
std::string Console::row_text(int) const { return std::string(); }
std::string Console::recent_errors() const { return std::string(); }

// Built on the first call, then the same object for every caller.
Console& console() {
  static Console instance;
  return instance;
}

void sound_tone(int, int) {}
const char* cp437_to_utf8(uint8_t) { return " "; }
// -1 lies outside 0 to 255, so it cannot be taken for a character code.
int unicode_to_cp437(uint32_t) { return -1; }

}  // namespace platform
