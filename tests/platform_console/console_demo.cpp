// A small program for the tmux test: draws an ANSI/CP437 screen through the
// process console on its terminal, then writes what the model holds to a
// file (one line per row: the cell bytes and attributes in hex, then the
// cursor) and waits for its input to end.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console/console.h"

namespace {

void draw(platform::Console& con) {
  con.write_out("\x1b[0m\x1b[2J");
  // A box of line-drawing characters with a title.
  con.write_out("\x1b[1;37;44m\xc9");
  for (int i = 0; i < 78; ++i) con.write_out("\xcd");
  con.write_out("\xbb\x1b[2;1H\xba\x1b[0;33;44m  torvane console check \x01\x02\x03\x04\x05\x06 "
                "\xb0\xb1\xb2\xdb \x1b[5;31;47mblink\x1b[0;1;37;44m\x1b[2;80H\xba");
  con.write_out("\x1b[3;1H\xc8");
  for (int i = 0; i < 78; ++i) con.write_out("\xcd");
  con.write_out("\xbc\x1b[0m");
  // All 256 glyphs, 64 to a row; the control codes go in as cells.
  for (int b = 0; b < 256; ++b)
    con.write_cells(4 + b / 64, 2 + b % 64, platform::Cell{static_cast<uint8_t>(b), 0x0A}, 1);
  // All 128 colour pairs (blink off) and a few with blink.
  for (int attr = 0; attr < 128; ++attr)
    con.write_cells(9 + attr / 64, 2 + attr % 64, platform::Cell{static_cast<uint8_t>('A' + attr % 26),
                                                                  static_cast<uint8_t>(attr)}, 1);
  con.write_out("\x1b[12;1H\x1b[0;1;32mANSI text\x1b[0m, \x1b[7mreverse\x1b[0m, \x1b[8mhidden\x1b[0m, "
                "\x1b[s\x1b[20;70Hfar away\x1b[u and back");
  // The bottom-right cell scrolls the screen up one line.
  con.write_out("\x1b[25;1H\x1b[0;30;46m");
  con.write_out(std::string(79, '-') + "\xfe");
  con.write_out("\x1b[0m\x1b[24;3Hcursor here");
}

void dump(platform::Console& con, const char* path) {
  std::string out;
  char hex[8];
  for (int r = 0; r < con.rows(); ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) {
      platform::Cell cell = con.read_cell(r, c);
      snprintf(hex, sizeof hex, "%02x%02x ", cell.ch, cell.attr);
      out += hex;
    }
    out += '\n';
  }
  int row = 0, col = 0;
  con.get_cursor(&row, &col);
  out += "cursor " + std::to_string(row) + " " + std::to_string(col) + "\n";
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
  rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  platform::Console& con = platform::console();
  con.attach_terminal(1);
  if (!con.attached()) return 3;
  draw(con);
  con.flush();
  dump(con, argv[1]);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  con.restore_terminal();
  return 0;
}
