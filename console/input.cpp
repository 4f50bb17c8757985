// Line and key input. The field editor works on the screen itself: keys
// change the field's cells and the answer is read back from them.
#include "console/input.h"

#include <cstring>
#include <string>

#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"

namespace torvane {

namespace {

constexpr int kColumns = platform::kScreenColumns;
// No typing into the last two screen columns: overwriting stops left of
// column 79, inserting left of column 78.
constexpr int kOverwriteLimit = 79;
constexpr int kInsertLimit = 78;
constexpr int kRefusalHz = 440;
constexpr int kRefusalMs = 330;

// Scan codes of the keys the editor knows.
constexpr uint8_t kScanF1 = 59;
constexpr uint8_t kScanHome = 71;
constexpr uint8_t kScanUp = 72;
constexpr uint8_t kScanLeft = 75;
constexpr uint8_t kScanRight = 77;
constexpr uint8_t kScanEnd = 79;
constexpr uint8_t kScanDown = 80;
constexpr uint8_t kScanInsert = 82;
constexpr uint8_t kScanDelete = 83;

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kTab = 9;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kEsc = 27;

// Cursor shapes by mode: a 2-line underline for overwriting, a 5-line block
// for inserting, both ending on the console's current end line.
constexpr int kOverwriteShapeLines = 2;
constexpr int kInsertShapeLines = 5;

// Takes the first ";"-separated field of pending_input out of it, at most
// limit characters of it into out (when out is given).
void take_pending_field(char* out, int limit) {
  char* pending = shared().pending_input;
  const size_t capacity = sizeof shared().pending_input;
  pending[capacity - 1] = 0;
  char* semicolon = strchr(pending, ';');
  const size_t field_len = semicolon ? static_cast<size_t>(semicolon - pending) : strlen(pending);
  if (out) {
    const size_t kept = limit < 0 ? 0 : (field_len < static_cast<size_t>(limit) ? field_len : static_cast<size_t>(limit));
    memcpy(out, pending, kept);
    out[kept] = 0;
  }
  if (semicolon) {
    memmove(pending, semicolon + 1, strlen(semicolon + 1) + 1);
  } else {
    pending[0] = 0;
  }
}

void set_shape_for_mode(bool insert) {
  platform::Console& con = platform::console();
  platform::CursorShape shape = con.cursor_shape();
  shape.start_line = shape.end_line - ((insert ? kInsertShapeLines : kOverwriteShapeLines) - 1);
  shape.visible = true;
  con.set_cursor_shape(shape);
}

// A field is a run of cells on one row from first to last (1-based columns).
struct Field {
  int row;
  int first;
  int last;
};

platform::Cell cell_at(const Field& f, int column) {
  return platform::console().read_cell(f.row - 1, column - 1);
}

void put_cell(const Field& f, int column, platform::Cell cell) {
  platform::console().write_cells(f.row - 1, column - 1, cell, 1);
}

// Cells from..last move one cell left (onto from-1..last-1); the last cell
// becomes a space in its own attribute.
void pull_left(const Field& f, int from) {
  for (int c = from; c <= f.last; ++c) put_cell(f, c - 1, cell_at(f, c));
  put_cell(f, f.last, platform::Cell{' ', cell_at(f, f.last).attr});
}

// Cells at..last-1 move one cell right; the last cell's content is lost.
void push_right(const Field& f, int at) {
  for (int c = f.last; c > at; --c) put_cell(f, c, cell_at(f, c - 1));
}

bool blank(uint8_t ch) { return ch == ' ' || ch == 0; }

// A typed character in the text colours at a cell of the field, the cursor
// just after it: what put_attr_char does at the cursor, at a place that
// output from another thread cannot move in between.
void draw_typed(const Field& f, int column, uint8_t ch) {
  put_cell(f, column, platform::Cell{ch, text_attribute()});
  set_cursor(f.row, column + 1);
}

}  // namespace

std::atomic<bool> transfer_has_keyboard{false};
std::atomic<bool> automatic_download_holds_keys{false};

bool keys_are_the_transfers() { return transfer_has_keyboard || automatic_download_holds_keys; }

KeyCode read_key() {
  platform::KeyPress key;
  for (;;) {
    if (keys_are_the_transfers()) {
      platform::sleep_ms(20);
      continue;
    }
    // A waiting read fails only when the keyboard is gone; retry gently
    // instead of spinning.
    if (!platform::keyboard().read_key(&key, true)) {
      platform::sleep_ms(20);
      continue;
    }
    // A download began while this read waited: the key is its.
    if (keys_are_the_transfers()) {
      platform::keyboard().put_back(key);
      continue;
    }
    return KeyCode{key.ch, key.scan};
  }
}

uint8_t input_key() {
  char* pending = shared().pending_input;
  if (pending[0] != 0) {
    const uint8_t first = static_cast<uint8_t>(pending[0]);
    take_pending_field(nullptr, 0);
    return first;
  }
  return read_key().ch;
}

void input_line(char* answer, int row, int column, int max_length) {
  if (shared().pending_input[0] == 0) {
    edit_field(answer, row, column, max_length);
    return;
  }
  take_pending_field(answer, max_length);
}

void edit_field(char* answer, int row, int column, int length) {
  if (length <= 0) {
    answer[0] = 0;
    return;
  }
  const int rows = platform::console().rows();
  // A field that starts outside the screen has no cells to edit: its
  // answer is blank, as cells beyond the edge always read.
  if (row < 1 || row > rows || column < 1 || column > kColumns) {
    memset(answer, ' ', static_cast<size_t>(length));
    answer[length] = 0;
    return;
  }
  const int end = column + length - 1;
  const Field field{row, column, end < kColumns ? end : kColumns};

  // The field's text starts as its cells show it and is then kept here as
  // well as on the screen: the display thread goes on writing the remote's
  // text while a prompt is up, and what it draws into the field (or
  // scrolls it away with) must not become the answer, nor move the place
  // where the user types.
  const int cells = field.last - field.first + 1;
  std::string text(static_cast<size_t>(cells), ' ');
  for (int c = field.first; c <= field.last; ++c) {
    const uint8_t ch = cell_at(field, c).ch;
    text[static_cast<size_t>(c - field.first)] = static_cast<char>(blank(ch) ? ' ' : ch);
  }
  auto at = [&](int c) -> char& { return text[static_cast<size_t>(c - field.first)]; };
  // The same moves as pull_left and push_right, on the kept text.
  auto text_pull_left = [&](int from) {
    for (int c = from; c <= field.last; ++c) at(c - 1) = at(c);
    at(field.last) = ' ';
  };
  auto text_push_right = [&](int from) {
    for (int c = field.last; c > from; --c) at(c) = at(c - 1);
  };

  bool insert = false;
  int pos = column;  // the cursor's column in the field's row
  set_cursor(row, column);
  set_text_colours(15, 0, 0);
  answer[0] = 0;

  for (;;) {
    // Past the last cell after typing there: back onto it, so further
    // characters replace it. Output from another thread may have moved the
    // cursor meanwhile: it goes back to where the typing is.
    if (pos > field.last) pos = field.last;
    int cur_row = 0;
    int cur_col = 0;
    get_cursor(&cur_row, &cur_col);
    if (cur_row != field.row || cur_col != pos) set_cursor(field.row, pos);

    const KeyCode key = read_key();
    if (key.ch == 0 || key.ch == 224) {
      bool done = false;
      switch (key.scan) {
        case kScanHome:
          pos = field.first;
          break;
        case kScanLeft:
          if (pos > field.first) --pos;
          break;
        case kScanRight:
          if (pos < field.last) ++pos;
          break;
        case kScanEnd:
          pos = field.last;
          break;
        case kScanInsert:
          insert = !insert;
          set_shape_for_mode(insert);
          break;
        case kScanDelete:
          pull_left(field, pos + 1);
          text_pull_left(pos + 1);
          break;
        case kScanF1:
        case kScanUp:
        case kScanDown:
          done = true;
          break;
        default:
          break;
      }
      set_cursor(field.row, pos);
      if (done) break;
      continue;
    }

    const uint8_t ch = key.ch;
    if (ch == kBackspace) {
      if (pos > field.first) {
        pull_left(field, pos);
        text_pull_left(pos);
        --pos;
        set_cursor(field.row, pos);
      }
      continue;
    }
    if (ch == kTab || ch == kLineFeed) continue;
    if (ch == kEnter || ch == kEsc) break;
    // A bell is sounded, not drawn, as put_attr_char does with it.
    if (ch == 7) {
      error_beep();
      continue;
    }
    if (!insert) {
      if (pos < kOverwriteLimit) {
        draw_typed(field, pos, ch);
        at(pos) = static_cast<char>(ch);
        ++pos;
      } else {
        sound(kRefusalHz, kRefusalMs);
      }
      continue;
    }
    if (pos < kInsertLimit && at(field.last) == ' ') {
      push_right(field, pos);
      text_push_right(pos);
      draw_typed(field, pos, ch);
      at(pos) = static_cast<char>(ch);
      ++pos;
    } else {
      sound(kRefusalHz, kRefusalMs);
    }
  }
  if (pos > field.last) pos = field.last;
  set_cursor(field.row, pos);

  // The answer is the field's text; cells beyond the screen edge read as
  // spaces so it always has length characters.
  for (int i = 0; i < length; ++i) {
    const int c = field.first + i;
    answer[i] = c <= field.last ? at(c) : ' ';
  }
  answer[length] = 0;
}

}  // namespace torvane
