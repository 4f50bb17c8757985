// The console: a screen model of rows x 80 cells (CP437 byte and PC
// attribute: low nibble foreground, bits 4-6 background, bit 7 blink), a
// cursor, and a cursor shape. Everything the program writes to standard
// output goes through the ANSI.SYS writer into the model; the video
// operations read and change cells directly. When standard output is a
// terminal, a renderer draws the model on it (changed cells only, as UTF-8
// glyphs with SGR colours); headless (tests, pipes) nothing is drawn and the
// model works the same.
//
// Coordinates here are 0-based (row 0 is the top line); the console/ layer
// above converts to the program's 1-based coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

constexpr int kScreenColumns = 80;
constexpr int kMaxScreenRows = 100;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 7;
  bool operator==(const Cell&) const = default;
};

struct CursorShape {
  int start_line = 6;  // scan lines of an 8-line character cell
  int end_line = 7;
  bool visible = true;
};

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // --- standard output and standard error
  // Writes bytes through the ANSI.SYS writer; one call is one piece that no
  // other thread's output splits.
  void write_out(const void* data, size_t len);
  void write_out(const std::string& text) { write_out(text.data(), text.size()); }
  // Writes to the real standard error (unless muted for tests) and keeps the
  // last lines so that they can be repeated after the terminal is restored.
  void write_err(const void* data, size_t len);

  // --- video mode
  int rows() const;
  // The rows the user's terminal shows at a time: rows(), or fewer when the
  // terminal is smaller (it then shows the rows around the cursor).
  int visible_rows() const;
  // The first row the user's terminal shows (0 unless it is smaller than
  // the screen and shows the rows around the cursor).
  int view_top() const;
  // Asks for a row count; 0 when accepted (the model is resized, kept cells
  // stay, new ones are blank), non-zero when refused.
  int set_rows(int rows);
  // Which row counts set_rows accepts (tests offer chosen counts). The
  // default accepts 15..100.
  void set_row_policy(std::function<bool(int)> accepts);

  // --- cursor
  void get_cursor(int* row, int* col) const;
  // Non-zero and no move when the position is outside the screen.
  int set_cursor(int row, int col);
  CursorShape cursor_shape() const;
  void set_cursor_shape(const CursorShape& shape);

  // --- cells
  // Outside the screen: a space in attribute 7.
  Cell read_cell(int row, int col) const;
  // Writes count copies of a cell from (row, col) on, along the row and on
  // to the next rows, stopping at the end of the screen; the cursor stays.
  void write_cells(int row, int col, Cell cell, int count);
  // Scrolls rows top..bottom (inclusive) up by lines, filling with fill.
  void scroll_up(int top, int bottom, int lines, Cell fill);

  // --- the logical video buffer: character, attribute pairs, row by row
  int buffer_length() const;  // rows() * 80 * 2
  void read_buffer(uint8_t* out, int len) const;
  void show_buffer(const uint8_t* data, int len);  // from offset 0

  // --- the user's terminal
  // Starts drawing on a terminal (alternate screen, raw mode is the
  // keyboard's business). Does nothing when fd is not a terminal.
  void attach_terminal(int fd);
  bool attached() const;
  // Hands the terminal to a child (main screen, cursor shown) and takes it
  // back with a full redraw.
  void release_terminal();
  void reclaim_terminal();
  // Draws what changed now (the renderer also runs on its own timer).
  void flush();
  // Restores the user's terminal (main screen, cursor shown, autowrap on)
  // and repeats the remembered error lines on the real standard error.
  void restore_terminal();

  // The attribute the writer puts text in now (after the last SGR).
  uint8_t text_attribute() const;

  // --- tests
  // Blank model, cursor home, attribute 7, wrap on, the default row policy,
  // no remembered errors.
  void reset(int rows = 25);
  void mute_stderr(bool mute);       // keep write_err out of the test log
  std::string row_text(int row) const;  // the CP437 bytes of a row
  std::string recent_errors() const;

  struct Impl;

 private:
  Impl* impl_;
};

// The process's console.
Console& console();

// Sounds a tone: BEL to the terminal, then the duration's sleep.
void sound_tone(int frequency_hz, int duration_ms);

// The UTF-8 glyph of a CP437 byte (all 256, with the glyphs of 0x01-0x1F).
const char* cp437_to_utf8(uint8_t ch);
// The Unicode code point of a CP437 glyph (0x00 is a blank, U+0020).
uint32_t cp437_to_unicode(uint8_t ch);
// The CP437 byte for a Unicode code point, or -1 when there is none.
int unicode_to_cp437(uint32_t code_point);

}  // namespace platform
