// Screen primitives in 1-based coordinates: the row count, saving and
// restoring the whole screen around menus, cursor placement, cell access, the
// attribute text writer, the error beep and the bottom-line notice.
#pragma once

#include <cstdint>

namespace torvane {

void set_screen_lines(int count);
void save_screen();
void save_screen_and_clear();
void restore_screen();
// An automatic download that starts while a menu is open: the menu's own
// screen is set aside and the saved terminal screen shown, so that the
// transfer runs on the terminal screen; afterwards that screen, with the
// transfer's report on it, becomes the one the menu restores, and the menu
// comes back as it was. set_menu_aside is false (and does nothing) when no
// saved screen waits for its restore.
bool set_menu_aside();
void bring_menu_back();

void get_cursor(int* row, int* column);
void set_cursor(int row, int column);

void write_cell(uint8_t character, uint8_t attribute);  // at the cursor; cursor stays
uint8_t read_cell_char(int row, int column);
uint8_t read_cell_attr(int row, int column);

void set_text_colours(int foreground, int background, int border);
uint8_t text_attribute();
void put_attr_char(uint8_t character);
void put_attr_text(const char* text);
void print_attr(const char* format, ...) __attribute__((format(printf, 1, 2)));

void error_beep();                 // 440 Hz, 333 ms, whatever bell_enabled says
void show_notice(const char* text);  // 800 ms on the bottom line

// A line that shows for a while on the bottom line of what the window shows
// (the notice, the exit question). That is the screen's bottom row, unless
// the window is shorter than the screen: then it is the last row the window
// shows of the rows around the cursor, so that the line is seen and the view
// stays where it is. Such a row holds the terminal's text, which is kept and
// put back at the end; the screen's bottom row is left blank.
struct PassingLine {
  int row = 1;
  bool bottom = true;
  uint8_t kept[160] = {};
};
PassingLine begin_passing_line();
void end_passing_line(const PassingLine& line);

}  // namespace torvane
