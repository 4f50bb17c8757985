// The screen model behind the console: rows x 80 cells, the cursor and its
// shape. Plain data plus the few edits that the writer and the video
// operations share; the console's lock guards it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/console/console.h"

namespace platform {

struct ScreenModel {
  int rows = 25;
  int cursor_row = 0;
  int cursor_col = 0;
  CursorShape shape;
  // Counts every change, so that the renderer knows when to look.
  uint64_t generation = 0;
  // Bells written since the renderer last took them.
  unsigned bells = 0;
  // Counts the clears of the whole screen ("\e[2J"): what is drawn after
  // one starts at its top, where a window smaller than the screen must look.
  uint64_t clears = 0;
  // The storage row that holds screen row 0: a scroll of the whole screen
  // moves it instead of every cell. Rows are kept in cells as a ring of
  // `rows` rows; with top 0 the layout is plain row after row.
  int top = 0;
  std::array<Cell, kMaxScreenRows * kScreenColumns> cells;

  ScreenModel() { reset(25); }

  // Blank cells in attribute 7, cursor home, normal shape.
  void reset(int row_count);
  // Keeps the cells that still fit; new rows are blank; the cursor stays
  // on the screen.
  void resize(int row_count);

  bool inside(int row, int col) const {
    return row >= 0 && row < rows && col >= 0 && col < kScreenColumns;
  }
  size_t storage_row(int row) const {
    int r = top + row;
    return static_cast<size_t>(r >= rows ? r - rows : r);
  }
  Cell* row_cells(int row) { return &cells[storage_row(row) * kScreenColumns]; }
  const Cell* row_cells(int row) const { return &cells[storage_row(row) * kScreenColumns]; }
  // Puts the rows back in plain order (top 0).
  void straighten();
  Cell cell(int row, int col) const { return inside(row, col) ? row_cells(row)[col] : Cell{}; }

  // count copies of cell from (row, col) on, row after row, stopping at the
  // end of the screen.
  void fill(int row, int col, Cell cell, int count);
  // Rows top..bottom up by lines (all of them when lines is negative or at
  // least the height), the freed rows filled with fill.
  void scroll_up(int top, int bottom, int lines, Cell fill_cell);
  void clear(Cell fill_cell) { fill(0, 0, fill_cell, rows * kScreenColumns); }
  void changed() { ++generation; }
};

}  // namespace platform
