// Screen primitives over the console model, in the program's 1-based
// coordinates (the console itself counts from 0).
#include "console/screen.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"

namespace torvane {

namespace {

constexpr int kColumns = platform::kScreenColumns;
constexpr int kMinRows = 15;
constexpr int kMaxRows = 100;
constexpr int kDefaultRows = 25;
constexpr int kImageSize = 16384;  // 80 x 100 cells of two bytes fit
constexpr int kNoticeWidth = 79;
constexpr int kNoticeMs = 800;
constexpr int kMessageArea = 151;

// The one saved screen. Menus never nest saves, but the display thread may
// run a command while the keyboard thread restores, so copies are whole.
struct SavedScreen {
  std::mutex mutex;
  uint8_t image[kImageSize] = {};
  int length = 0;
  int row = 1;
  int column = 1;
  bool waiting = false;  // saved, and not restored since
};
SavedScreen saved;
// A menu's screen while an automatic download has the terminal screen.
SavedScreen aside;

std::atomic<uint8_t> attribute{7};
std::atomic<int> text_foreground{7};
std::atomic<int> text_background{0};
std::atomic<int> border_colour{0};

void write_out(const char* text) { write_stdout(text, strlen(text)); }

int clamp_image_length(int length) {
  if (length < 0) return 0;
  return length > kImageSize ? kImageSize : length;
}

}  // namespace

void set_screen_lines(int count) {
  platform::Console& con = platform::console();
  auto settle = [](int rows) { shared().screen_lines = static_cast<uint16_t>(rows); };
  if (count < kMinRows) {
    con.set_rows(kDefaultRows);
    settle(kDefaultRows);
    return;
  }
  if (con.set_rows(count) == 0) {
    settle(count);
    return;
  }
  if (count > kMaxRows) count = kMaxRows;
  for (int rows = count + 1; rows <= kMaxRows; ++rows) {
    if (con.set_rows(rows) == 0) {
      settle(rows);
      return;
    }
  }
  for (int rows = count - 1; rows >= kMinRows; --rows) {
    if (con.set_rows(rows) == 0) {
      settle(rows);
      return;
    }
  }
  con.set_rows(kDefaultRows);
  settle(kDefaultRows);
}

namespace {

void take_screen(SavedScreen* into) {
  platform::Console& con = platform::console();
  get_cursor(&into->row, &into->column);
  into->length = clamp_image_length(con.buffer_length());
  con.read_buffer(into->image, into->length);
  // The rest of the image holds blank cells, so that a screen made taller
  // after the save is restored with empty rows below.
  for (int i = into->length; i + 1 < kImageSize; i += 2) {
    into->image[i] = 0;
    into->image[i + 1] = 7;
  }
}

// Shows an image taken before; the length is asked again, as the screen
// may have changed size since. On a screen made shorter than the image,
// the rows above the cursor's are the ones left out: the terminal's latest
// text stays, and what comes next goes below it rather than over the top.
void show_screen(const SavedScreen& image) {
  platform::Console& con = platform::console();
  const int length = clamp_image_length(con.buffer_length());
  const int rows = length / (kColumns * 2);
  const int dropped = image.row > rows ? image.row - rows : 0;
  const int offset = dropped * kColumns * 2;
  con.show_buffer(image.image + offset, length < kImageSize - offset ? length : kImageSize - offset);
  set_cursor(image.row - dropped, image.column);
}

}  // namespace

void save_screen() {
  std::lock_guard<std::mutex> lock(saved.mutex);
  take_screen(&saved);
  saved.waiting = true;
}

void save_screen_and_clear() {
  save_screen();
  write_out("\x1b[2J");
}

void restore_screen() {
  write_out("\x1b[2J");
  std::lock_guard<std::mutex> lock(saved.mutex);
  show_screen(saved);
  saved.waiting = false;
}

bool set_menu_aside() {
  std::lock_guard<std::mutex> lock(saved.mutex);
  if (!saved.waiting) return false;
  take_screen(&aside);
  write_out("\x1b[2J");
  show_screen(saved);
  return true;
}

void bring_menu_back() {
  std::lock_guard<std::mutex> lock(saved.mutex);
  // The menu may have ended meanwhile (a key macro answered it): then the
  // terminal screen is the one to keep showing.
  if (!saved.waiting) return;
  take_screen(&saved);
  write_out("\x1b[2J");
  show_screen(aside);
}

void get_cursor(int* row, int* column) {
  int r = 0;
  int c = 0;
  platform::console().get_cursor(&r, &c);
  *row = r + 1;
  *column = c + 1;
}

void set_cursor(int row, int column) { platform::console().set_cursor(row - 1, column - 1); }

void write_cell(uint8_t character, uint8_t cell_attribute) {
  platform::Console& con = platform::console();
  int row = 0;
  int column = 0;
  con.get_cursor(&row, &column);
  con.write_cells(row, column, platform::Cell{character, cell_attribute}, 1);
}

uint8_t read_cell_char(int row, int column) { return platform::console().read_cell(row - 1, column - 1).ch; }

uint8_t read_cell_attr(int row, int column) {
  return platform::console().read_cell(row - 1, column - 1).attr;
}

void set_text_colours(int foreground, int background, int border) {
  text_foreground = foreground;
  text_background = background;
  border_colour = border;
  // Foregrounds 16..31 blink: the PC's blink bit takes their place.
  const int fg = foreground & 31;
  const int bg = background & 7;
  const int value = fg < 16 ? bg * 16 + fg : 128 + bg * 16 + (fg - 16);
  attribute = static_cast<uint8_t>(value);
  // The border (overscan) colour has no counterpart on a terminal window;
  // it is remembered only.
}

uint8_t text_attribute() { return attribute; }

void put_attr_char(uint8_t character) {
  platform::Console& con = platform::console();
  const int rows = con.rows();
  int row = 1;
  int column = 1;
  get_cursor(&row, &column);
  const uint8_t attr = attribute;
  switch (character) {
    case 7:
      error_beep();
      return;
    case 13:
      column = 1;
      break;
    case 10:
      ++row;
      break;
    default:
      write_cell(character, attr);
      if (++column > kColumns) {
        column = 1;
        ++row;
      }
      break;
  }
  if (row > rows) {
    con.scroll_up(0, rows - 1, 1, platform::Cell{' ', attr});
    row = rows;
  }
  set_cursor(row, column);
}

void put_attr_text(const char* text) {
  for (const char* p = text; *p; ++p) put_attr_char(static_cast<uint8_t>(*p));
}

void print_attr(const char* format, ...) {
  char area[kMessageArea];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(area, sizeof area, format, args);
  va_end(args);
  if (n < 0) return;
  put_attr_text(area);
}

void error_beep() { sound(440, 333); }

PassingLine begin_passing_line() {
  platform::Console& con = platform::console();
  PassingLine line;
  const int bottom = shared().screen_lines;
  // The view as the user sees it now, not as it was at the last frame.
  con.flush();
  const int shown_bottom = con.view_top() + con.visible_rows();
  line.bottom = shown_bottom >= bottom;
  line.row = line.bottom ? bottom : shown_bottom;
  if (!line.bottom) {
    for (int i = 0; i < kColumns; ++i) {
      const platform::Cell cell = con.read_cell(line.row - 1, i);
      line.kept[2 * i] = cell.ch;
      line.kept[2 * i + 1] = cell.attr;
    }
  }
  return line;
}

void end_passing_line(const PassingLine& line) {
  if (line.bottom) {
    char blanks[kNoticeWidth];
    memset(blanks, ' ', sizeof blanks);
    set_cursor(line.row, 1);
    write_stdout(blanks, sizeof blanks);
    return;
  }
  platform::Console& con = platform::console();
  for (int i = 0; i < kColumns; ++i)
    con.write_cells(line.row - 1, i, platform::Cell{line.kept[2 * i], line.kept[2 * i + 1]}, 1);
}

void show_notice(const char* text) {
  int row = 1;
  int column = 1;
  get_cursor(&row, &column);
  const PassingLine line = begin_passing_line();
  char blanks[kNoticeWidth];
  memset(blanks, ' ', sizeof blanks);
  set_cursor(line.row, 1);
  write_stdout(blanks, sizeof blanks);
  set_cursor(line.row, 1);
  write_out(text);
  platform::sleep_ms(kNoticeMs);
  end_passing_line(line);
  set_cursor(row, column);
}

}  // namespace torvane
