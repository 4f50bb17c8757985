#include "script/script_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvane::script_text {

void tidy_blanks(char* text) {
  size_t len = strlen(text);
  if (len == 0) return;
  if (text[0] == ' ') {
    memmove(text, text + 1, len);
    --len;
  }
  if (len > 0 && text[len - 1] == ' ') text[--len] = 0;
  size_t out = 0;
  for (size_t in = 0; in < len; ++in) {
    if (text[in] == ' ' && out > 0 && text[out - 1] == ' ') continue;
    text[out++] = text[in];
  }
  text[out] = 0;
}

void remove_char(char* text, char c) {
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != c) *out++ = *in;
  *out = 0;
}

void remove_spaces(char* text) { remove_char(text, ' '); }

int read_line(int fd, char* line, int limit) {
  int consumed = 0;
  int len = 0;
  while (len < limit) {
    unsigned char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++consumed;
    if (byte == '\n' || byte == 0 || byte == 26) break;
    if (byte == '\t') byte = ' ';
    line[len++] = static_cast<char>(byte);
  }
  line[len] = 0;
  line[strcspn(line, "\r\n\x1a")] = 0;
  return consumed;
}

bool file_exists(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

int open_script(const char* name, int* error) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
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
    if (value < INT_MAX / 10) value = value * 10 + (*text - '0');
    else value = INT_MAX;
  }
  return negative ? -value : value;
}

void normalise_path(char* path) {
  for (char* p = path; *p; ++p)
    if (*p == '\\') *p = '/';
  if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    memmove(path, path + 2, strlen(path + 2) + 1);
}

}  // namespace torvane::script_text
