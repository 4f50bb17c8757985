// Helpers for the console tests: a headless console and a picture of its
// whole state, to compare two ways of writing the same bytes.
#pragma once

#include <string>

#include "platform/console/console.h"

namespace console_test {

inline void write(platform::Console& c, const std::string& bytes) { c.write_out(bytes); }

// Every cell, the cursor and the text attribute, as one comparable string.
inline std::string picture(const platform::Console& c) {
  std::string s;
  for (int r = 0; r < c.rows(); ++r)
    for (int col = 0; col < platform::kScreenColumns; ++col) {
      platform::Cell cell = c.read_cell(r, col);
      s.push_back(static_cast<char>(cell.ch));
      s.push_back(static_cast<char>(cell.attr));
    }
  int row = 0, col = 0;
  c.get_cursor(&row, &col);
  s += "@" + std::to_string(row) + "," + std::to_string(col) + "/" + std::to_string(c.text_attribute());
  return s;
}

inline std::string trimmed_row(const platform::Console& c, int row) {
  std::string text = c.row_text(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace console_test
