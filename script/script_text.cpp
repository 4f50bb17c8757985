/*
 * Works on zero-terminated text in buffers the callers own, allocating nothing itself. Both copy
 * helpers end in copy_bounded, which cuts text that doesn't fit, and normalise_path sends its
 * result back through them into the buffer it came from.
 */
#include "script/script_text.h"

#include <climits>
#include <cstring>

#include "platform/system/paths.h"

namespace torvane::script_text {

void remove_char(char* text, char c) {
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != c) *out++ = *in;
  *out = 0;
}

bool find_quoted(const char* text, const char** begin, size_t* length, bool* closed,
                 const char** after) {
  const char* open = strchr(text, '"');
  if (!open) return false;
  *begin = open + 1;
  const char* close = strchr(*begin, '"');
  *closed = close != nullptr;
  if (!close) close = *begin + strlen(*begin);
  *length = static_cast<size_t>(close - *begin);
  *after = *closed ? close + 1 : close;
  return true;
}

void copy_bounded(char* dest, size_t capacity, const char* source, size_t length) {
  if (capacity == 0) return;
  if (length > capacity - 1) length = capacity - 1;
  // memmove, because source may overlap dest.
  memmove(dest, source, length);
  dest[length] = 0;
}

void copy_text(char* dest, size_t capacity, const char* source) {
  copy_bounded(dest, capacity, source, strlen(source));
}

long decimal_value(const char* text) {
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Stops before the multiplication can overflow: 214748363 still takes another digit, while
    // 214748364 followed by any digit becomes INT_MAX and stays there. Negating INT_MAX also fits.
    if (value < INT_MAX / 10) value = value * 10 + (*text - '0');
    else value = INT_MAX;
  }
  return negative ? -value : value;
}

void normalise_path(char* path, size_t capacity) {
  copy_text(path, capacity, platform::normalise_path(path).c_str());
}

}  // namespace torvane::script_text
