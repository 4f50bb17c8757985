// The dialing directory screen of the whole program in real tmux: the page
// of entries with its colours and formats, paging, and the field editor
// writing an entry back into torvane.pho.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <string>

#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

using torvane_e2e::Session;

class Directory : public ProgramTest {};

struct Cell {
  std::string glyph;
  int fg = 39;
  int bg = 49;
};

// The rows of `capture-pane -e` as cells with their SGR colours.
std::vector<std::vector<Cell>> coloured_cells(const std::string& capture) {
  std::vector<std::vector<Cell>> rows(1);
  int fg = 39, bg = 49;
  for (size_t i = 0; i < capture.size();) {
    unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
      size_t end = capture.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      if (capture[end] == 'm') {
        std::string params = capture.substr(i + 2, end - i - 2);
        if (params.empty()) params = "0";
        size_t at = 0;
        while (at <= params.size()) {
          size_t semi = params.find(';', at);
          int v = std::atoi(params.substr(at, semi == std::string::npos ? std::string::npos : semi - at).c_str());
          if (v == 0) {
            fg = 39;
            bg = 49;
          } else if ((v >= 30 && v <= 39) || (v >= 90 && v <= 97)) {
            fg = v;
          } else if ((v >= 40 && v <= 49) || (v >= 100 && v <= 107)) {
            bg = v;
          }
          if (semi == std::string::npos) break;
          at = semi + 1;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    rows.back().push_back({capture.substr(i, len), fg, bg});
    i += len;
  }
  return rows;
}

std::string row_text(int n, const std::string& name, const std::string& phone, char parity, int bits,
                     const std::string& stop, unsigned rate) {
  char line[128];
  std::snprintf(line, sizeof line, "%03d║%-35s║%25s║%c║%d║%3s║%05u", n, name.c_str(), phone.c_str(), parity, bits,
                stop.c_str(), rate);
  return line;
}

TEST_F(Directory, FirstPageListsEntriesOneToTwentyInTheirColoursAndFormats) {
  std::map<int, torvane::PhoneEntry> entries = {
      {1, phone_entry("Demo board", "555-0100", 'N', 8, "1", 38400)},
      {2, phone_entry("Slow line", "1-555-GETHELP", 'E', 7, "1.5", 300)},
      {20, phone_entry("Fast line", "(555) 123-4567,,22", 'O', 8, "0", 1152)},
      {21, phone_entry("Next page", "555-0121", 'N', 8, "1", 2400)},
  };
  start({{"torvane.pho", phone_file(entries)}});
  open_directory();
  std::vector<std::string> rows = session_.rows();
  ASSERT_GE(rows.size(), 22u) << session_.describe();
  EXPECT_EQ(rows[0], row_text(1, "Demo board", "555-0100", 'N', 8, "1", 38400));
  EXPECT_EQ(rows[1], row_text(2, "Slow line", "1-555-GETHELP", 'E', 7, "1.5", 300));
  for (int n = 3; n <= 19; ++n) EXPECT_EQ(rows[size_t(n - 1)], row_text(n, "", "", 'N', 8, "1", 2400));
  EXPECT_EQ(rows[19], row_text(20, "Fast line", "(555) 123-4567,,22", 'O', 8, "0", 1152));
  EXPECT_EQ(rows[20], "");
  EXPECT_EQ(rows[21].rfind("Enter Record# (Range: 1 to 20, [D]own, [U]p, 0 or blank to quit) =>", 0), 0u)
      << rows[21];
  EXPECT_EQ(session_.screen().find("Next page"), std::string::npos);

  // Number bright white, bars normal, name yellow, number bright green,
  // line settings red, bit rate bright red, all on black; the prompt
  // bright cyan.
  std::vector<std::vector<Cell>> cells = coloured_cells(session_.screen_with_colours());
  ASSERT_GE(cells.size(), 22u);
  const std::string expected_fg = std::string("LLL") + "n" + std::string(35, 'y') + "n" + std::string(25, 'g') +
                                  "nrnrnrrrn" + std::string(5, 'R');
  const std::map<char, int> code = {{'L', 97}, {'n', 37}, {'y', 93}, {'g', 92}, {'r', 31}, {'R', 91}};
  for (int r : {0, 1, 7, 19}) {
    for (size_t c = 0; c < expected_fg.size(); ++c) {
      ASSERT_GT(cells[size_t(r)].size(), c) << "row " << r;
      EXPECT_EQ(cells[size_t(r)][c].fg, code.at(expected_fg[c])) << "row " << r << " column " << c;
      EXPECT_EQ(cells[size_t(r)][c].bg, 40) << "row " << r << " column " << c;
    }
  }
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(cells[21][c].fg, 96) << "prompt column " << c;
}

}  // namespace
}  // namespace torvane_e2e_program
