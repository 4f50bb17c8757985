// A small driver for a real tmux server of the test's own: starts a command
// in an 80x25 pane, types keys with send-keys and reads the pane back with
// capture-pane, as cells with their glyph and PC foreground colour.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace torvane_test {

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct PaneCell {
  std::string glyph = " ";  // UTF-8
  int fg = 7;               // PC colour 0..15; the terminal's default counts as 7
};
using Pane = std::vector<std::vector<PaneCell>>;

// Walks what `capture-pane -p -e` prints: UTF-8 text with SGR sequences.
// Calls new_row() at each newline, sgr() with the parameters of each SGR
// sequence (an empty one counts as {0}) and glyph() with the bytes of each
// character; other CSI sequences are passed over.
template <typename NewRow, typename Sgr, typename Glyph>
void walk_capture(const std::string& text, NewRow new_row, Sgr sgr, Glyph glyph) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') {
      new_row();
      ++i;
      continue;
    }
    if (ch == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::stringstream params(text.substr(i + 2, end - i - 2));
        std::string item;
        std::vector<int> values;
        while (std::getline(params, item, ';')) values.push_back(item.empty() ? 0 : atoi(item.c_str()));
        if (values.empty()) values.push_back(0);
        sgr(values);
      }
      i = end + 1;
      continue;
    }
    size_t len = ch < 0xC0 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
    glyph(text.substr(i, len));
    i += len;
  }
}

// PC colour number of ANSI colour 0..7.
inline constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Reads `capture-pane -p -e` into cells with their glyph and foreground.
inline Pane parse_pane(const std::string& text) {
  Pane rows(1);
  int fg = 7;
  bool bold = false;
  walk_capture(
      text, [&] { rows.emplace_back(); },
      [&](const std::vector<int>& values) {
        for (int v : values) {
          if (v == 0) {
            fg = 7;
            bold = false;
          } else if (v == 1) {
            bold = true;
          } else if (v == 22) {
            bold = false;
          } else if (v >= 30 && v <= 37) {
            fg = kAnsiToPc[v - 30];
          } else if (v >= 90 && v <= 97) {
            fg = kAnsiToPc[v - 90] | 8;
          } else if (v == 39) {
            fg = 7;
          }
        }
      },
      [&](const std::string& bytes) {
        PaneCell cell;
        cell.glyph = bytes;
        cell.fg = (bold && fg < 8) ? fg | 8 : fg;
        rows.back().push_back(cell);
      });
  return rows;
}

class Tmux {
 public:
  Tmux() {
    static std::atomic<int> counter{0};
    socket_ = "torvane-terminal-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }
  ~Tmux() { run_command(tmux() + " kill-server 2>/dev/null"); }

  static bool available() { return system("command -v tmux >/dev/null 2>&1") == 0; }

  void start(const std::string& shell_command) {
    run_command(tmux() + " new-session -d -x 80 -y 25 " + quote(shell_command));
  }
  // Keys in send-keys notation ("Up", "M-b", "hello").
  void send_keys(const std::string& keys) { run_command(tmux() + " send-keys " + keys); }
  void send_literal(const std::string& text) { run_command(tmux() + " send-keys -l " + quote(text)); }

  std::string text() const { return run_command(tmux() + " capture-pane -p"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  Pane cells() const { return parse_pane(capture("-e")); }
  // capture-pane -p with more flags ("-e -N"), as tmux prints it.
  std::string capture(const std::string& flags) const { return run_command(tmux() + " capture-pane -p " + flags); }
  std::string query(const std::string& format) const {
    std::string out = run_command(tmux() + " display -p " + quote(format));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  std::string tmux() const { return "TERM=xterm tmux -L " + socket_ + " -f /dev/null"; }
  std::string socket_;
};

// The UTF-8 glyph at a cell (column counted in glyphs), or "" past the end.
inline std::string glyph_at(const Pane& pane, size_t row, size_t column) {
  if (row >= pane.size() || column >= pane[row].size()) return "";
  return pane[row][column].glyph;
}

}  // namespace torvane_test
