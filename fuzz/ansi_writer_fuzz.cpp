// Feeds arbitrary bytes to the ANSI.SYS writer of a fresh headless console,
// in pieces chosen by the input itself, and checks that the model stays
// sound: the cursor on the screen, the row count unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/console/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  platform::Console con;
  con.mute_stderr(true);
  // The first byte picks the row count and the piece length, so that
  // sequences get cut across writes as they are on a serial line.
  const int rows = 15 + data[0] % 86;
  con.set_rows(rows);
  const size_t piece = 1 + data[0] % 7;
  for (size_t i = 1; i < size; i += piece) {
    size_t n = size - i < piece ? size - i : piece;
    con.write_out(data + i, n);
  }
  int row = -1, col = -1;
  con.get_cursor(&row, &col);
  if (con.rows() != rows || row < 0 || row >= rows || col < 0 || col >= platform::kScreenColumns) abort();
  return 0;
}
