#include "platform/console/console_model.h"

#include <algorithm>

namespace platform {

void ScreenModel::straighten() {
  if (top == 0) return;
  auto first = cells.begin();
  std::rotate(first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(top) * kScreenColumns),
              first + static_cast<std::ptrdiff_t>(static_cast<size_t>(rows) * kScreenColumns));
  top = 0;
}

void ScreenModel::reset(int row_count) {
  top = 0;
  rows = std::clamp(row_count, 1, kMaxScreenRows);
  cells.fill(Cell{});
  cursor_row = 0;
  cursor_col = 0;
  shape = CursorShape{};
  bells = 0;
  changed();
}

void ScreenModel::resize(int row_count) {
  row_count = std::clamp(row_count, 1, kMaxScreenRows);
  straighten();
  // Cells below the old bottom may hold leftovers of an earlier, taller
  // screen: a grown screen starts them blank.
  for (int r = rows; r < row_count; ++r)
    std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(r) * kScreenColumns, kScreenColumns, Cell{});
  rows = row_count;
  cursor_row = std::min(cursor_row, rows - 1);
  changed();
}

void ScreenModel::fill(int row, int col, Cell fill_cell, int count) {
  if (!inside(row, col) || count <= 0) return;
  // Row by row: the rows are a ring in storage.
  size_t left = static_cast<size_t>(count);
  for (int r = row; r < rows && left > 0; ++r) {
    int from = r == row ? col : 0;
    size_t n = std::min(left, static_cast<size_t>(kScreenColumns - from));
    std::fill_n(row_cells(r) + from, n, fill_cell);
    left -= n;
  }
  changed();
}

void ScreenModel::scroll_up(int top_row, int bottom, int lines, Cell fill_cell) {
  top_row = std::max(top_row, 0);
  bottom = std::min(bottom, rows - 1);
  if (top_row > bottom || lines == 0) return;
  int height = bottom - top_row + 1;
  if (lines < 0 || lines > height) lines = height;
  if (top_row == 0 && bottom == rows - 1 && lines < height) {
    // The whole screen: the ring turns, and the rows that come in are blank.
    top = (top + lines) % rows;
  } else {
    for (int r = top_row; r + lines <= bottom; ++r) std::copy_n(row_cells(r + lines), kScreenColumns, row_cells(r));
  }
  for (int r = bottom - lines + 1; r <= bottom; ++r) std::fill_n(row_cells(r), kScreenColumns, fill_cell);
  changed();
}

}  // namespace platform
