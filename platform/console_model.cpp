/*
 * Edits a text screen kept as one row-major cell array, clamping row counts and regions to their
 * limits before touching cells and ending each completed edit with changed(), which the early
 * returns skip.
 */
#include "platform/console_model.h"

#include <algorithm>

namespace platform {

void ScreenModel::reset(int row_count) {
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
  // Cells below the old bottom may hold leftovers of an earlier, taller
  // screen: a grown screen starts them blank.
  for (int r = rows; r < row_count; ++r) std::fill_n(row_cells(r), kScreenColumns, Cell{});
  rows = row_count;
  cursor_row = std::min(cursor_row, rows - 1);
  changed();
}

void ScreenModel::fill(int row, int col, Cell fill_cell, int count) {
  if (!inside(row, col) || count <= 0) return;
  size_t start = static_cast<size_t>(row) * kScreenColumns + static_cast<size_t>(col);
  size_t end = static_cast<size_t>(rows) * kScreenColumns;
  // A run carries on into the following rows but stops at the last one: with 80 columns and 25
  // rows, 10 cells from row 24, column 78 become 2.
  size_t n = std::min(static_cast<size_t>(count), end - start);
  std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(start), n, fill_cell);
  changed();
}

void ScreenModel::scroll_up(int top, int bottom, int lines, Cell fill_cell) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows - 1);
  if (top > bottom || lines == 0) return;
  int height = bottom - top + 1;
  if (lines < 0 || lines > height) lines = height;
  // Scrolling rows 2 to 10 by 3 moves rows 5 to 10 up to 2 to 7, then fills 8 to 10.
  if (lines < height)
    std::copy(row_cells(top + lines), row_cells(bottom) + kScreenColumns, row_cells(top));
  std::fill(row_cells(bottom - lines + 1), row_cells(bottom) + kScreenColumns, fill_cell);
  changed();
}

}  // namespace platform
