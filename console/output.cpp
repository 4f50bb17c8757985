// Stand-in until this module is built: keeps the program linking.
#include "console/output.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace torvane {
void set_colour(int, int) {}
const char* colour_sequence(int, int) { return ""; }
void ring_bell() {}
void beep(int, int) {}
void transfer_done_signal() {}
void show_message(const char* format, ...) {
  char buffer[151];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 150) n = 150;
  if (n > 0 && ::write(1, buffer, static_cast<size_t>(n)) < 0) return;
}
void print_error_line(const char* format, ...) {
  char buffer[151];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 150) n = 150;
  if (n > 0 && ::write(2, buffer, static_cast<size_t>(n)) < 0) return;
}
void clear_screen() {}
char* upper_case(char* text) {
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return text;
}
int find_text(int start, const char* text, const char* pattern) {
  if (!*pattern || start < 0 || static_cast<size_t>(start) > strlen(text)) return -1;
  const char* hit = strstr(text + start, pattern);
  return hit ? static_cast<int>(hit - text) : -1;
}
}  // namespace torvane
