// Stand-in until this module is built: keeps the program linking.
#include "console/screen.h"

namespace torvane {
void set_screen_lines(int) {}
void save_screen() {}
void save_screen_and_clear() {}
void restore_screen() {}
void get_cursor(int* row, int* column) { *row = 1; *column = 1; }
void set_cursor(int, int) {}
void write_cell(uint8_t, uint8_t) {}
uint8_t read_cell_char(int, int) { return ' '; }
uint8_t read_cell_attr(int, int) { return 7; }
void set_text_colours(int, int, int) {}
uint8_t text_attribute() { return 7; }
void put_attr_char(uint8_t) {}
void put_attr_text(const char*) {}
void print_attr(const char*, ...) {}
void error_beep() {}
void show_notice(const char*) {}
}  // namespace torvane
