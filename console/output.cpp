// Colour and text output. Every piece written to standard output goes
// through the console's ANSI writer in one call, so that output from several
// threads interleaves only between whole messages.
#include "console/output.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/console/console.h"

namespace torvane {

namespace {

constexpr int kMessageArea = 151;      // formatted messages: at most 150 characters
constexpr int kErrorLineWidth = 79;    // one screen line that never wraps
constexpr int kColourSequenceSize = 17;

// ANSI colour numbers of the PC colours 0..7 (the PC puts blue in bit 0,
// ANSI puts red there).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void build_colour_sequence(int foreground, int background, char* out) {
  // Codes outside 0..31 never come from the program; masking keeps them
  // inside the table instead of indexing past it.
  int fg = foreground & 31;
  bool bold = false;
  bool blink = false;
  if (fg >= 24) {
    bold = blink = true;
    fg -= 24;
  } else if (fg >= 16) {
    blink = true;
    fg -= 16;
  } else if (fg >= 8) {
    bold = true;
    fg -= 8;
  }
  const int bg = background & 7;
  std::string text;
  // The console has no sequence that turns bold or blink off alone, so a
  // reset comes first unless both are wanted anyway.
  if (!(bold && blink)) text += "\x1b[0m";
  if (blink) text += "\x1b[5m";
  if (bold) text += "\x1b[1m";
  text += "\x1b[" + std::to_string(30 + kAnsiColour[fg]) + ";" + std::to_string(40 + kAnsiColour[bg]) + "m";
  memcpy(out, text.c_str(), text.size() + 1);  // at most 16 characters
}

std::mutex capture_mutex;
bool capturing = false;
std::string captured;

std::mutex tone_mutex;
std::function<void(int, int)> tone_observer;

}  // namespace

void set_colour(int foreground, int background) {
  char sequence[kColourSequenceSize];
  build_colour_sequence(foreground, background, sequence);
  write_stdout(sequence, strlen(sequence));
}

const char* colour_sequence(int foreground, int background) {
  // Per thread: the help screen copies it at once, and no other thread can
  // overwrite it in between.
  thread_local char sequence[kColourSequenceSize];
  build_colour_sequence(foreground, background, sequence);
  return sequence;
}

void ring_bell() {
  if (shared().bell_enabled != 0) write_stdout("\a", 1);
}

void beep(int frequency_hz, int duration_ms) {
  if (shared().bell_enabled != 0) sound(frequency_hz, duration_ms);
}

void transfer_done_signal() {
  for (int i = 0; i < 2; ++i) {
    beep(3600, 100);
    beep(1800, 100);
  }
}

void vshow_message(const char* format, va_list args) {
  char area[kMessageArea];
  int n = vsnprintf(area, sizeof area, format, args);
  if (n <= 0) return;
  if (n > kMessageArea - 1) n = kMessageArea - 1;
  write_stdout(area, static_cast<size_t>(n));
}

void show_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vshow_message(format, args);
  va_end(args);
}

void vprint_error_line(const char* format, va_list args) {
  int row = 1;
  int column = 1;
  get_cursor(&row, &column);
  char area[kMessageArea];
  int n = vsnprintf(area, sizeof area, format, args);
  if (n < 0) n = 0;
  if (n > kMessageArea - 1) n = kMessageArea - 1;
  area[n] = 0;
  if (char* cr = strchr(area, '\r')) *cr = 0;
  char line[kErrorLineWidth];
  const size_t len = strlen(area);
  const size_t kept = len < kErrorLineWidth ? len : kErrorLineWidth;
  memcpy(line, area, kept);
  memset(line + kept, ' ', kErrorLineWidth - kept);
  platform::console().write_err(line, kErrorLineWidth);
  set_cursor(row, column);
}

void print_error_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint_error_line(format, args);
  va_end(args);
}

void clear_screen() { write_stdout("\x1b[2J", 4); }

char* upper_case(char* text) {
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

int find_text(int start, const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr || pattern[0] == 0 || start < 0) return -1;
  const size_t text_len = strlen(text);
  const size_t pattern_len = strlen(pattern);
  // A start past the end is "too little text left", never a read beyond it.
  if (static_cast<size_t>(start) > text_len || text_len - static_cast<size_t>(start) < pattern_len)
    return -1;
  for (size_t p = static_cast<size_t>(start); text[p] != 0; ++p) {
    if (text[p] != pattern[0]) continue;
    size_t i = 1;
    while (pattern[i] != 0 && text[p + i] == pattern[i]) ++i;
    if (pattern[i] == 0) return static_cast<int>(p);
    if (text[p + i] == 0) return -1;  // the text ended inside a partial match
  }
  return -1;
}

void write_stdout(const char* data, size_t len) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (capturing) captured.append(data, len);
  }
  platform::console().write_out(data, len);
}

void capture_stdout() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  capturing = true;
  captured.clear();
}

std::string captured_stdout() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  capturing = false;
  std::string out;
  out.swap(captured);
  return out;
}

void sound(int frequency_hz, int duration_ms) {
  std::function<void(int, int)> observer;
  {
    std::lock_guard<std::mutex> lock(tone_mutex);
    observer = tone_observer;
  }
  if (observer) observer(frequency_hz, duration_ms);
  platform::sound_tone(frequency_hz, duration_ms);
}

void set_tone_observer(std::function<void(int, int)> observer) {
  std::lock_guard<std::mutex> lock(tone_mutex);
  tone_observer = std::move(observer);
}

}  // namespace torvane
