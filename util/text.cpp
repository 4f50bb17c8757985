#include "util/text.h"

#include <cstring>

namespace torvane {

void strip_line_end(char* text) {
  text[std::strcspn(text, "\r\n\x1a")] = 0;
}

void remove_spaces(char* text) {
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != ' ') *out++ = *in;
  *out = 0;
}

void tidy_blanks(char* text) {
  size_t len = std::strlen(text);
  if (len == 0) return;
  if (text[0] == ' ') {
    std::memmove(text, text + 1, len);  // with the terminator
    --len;
  }
  if (len > 0 && text[len - 1] == ' ') text[--len] = 0;
  // Collapsing every run of blanks to one is what repeated pair replacement
  // ends with.
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in == ' ' && out > text && out[-1] == ' ') continue;
    *out++ = *in;
  }
  *out = 0;
}

}  // namespace torvane
