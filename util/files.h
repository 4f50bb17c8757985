// File helpers shared by the configuration, directory, script, capture and
// spool code. Handles are plain file descriptors. Results: 0 success,
// non-zero failure, unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/text.h"

namespace torvane {

// True when the file can be opened for reading; it is closed again at once.
bool file_exists(const char* name);

// Reads one line of at most limit bytes, one byte at a time, into buffer
// (room for limit + 1 bytes; always zero-terminated). A tab becomes a blank.
// The line ends at a line feed, a Ctrl-Z (26), a zero byte or the end of the
// file; the ending byte is not part of the line. The text is then cut at its
// first carriage return, line feed or Ctrl-Z. Returns the number of bytes
// consumed, the ending byte included; 0 means the end of the file came
// before any byte. A longer line comes in pieces of limit bytes: the call
// stops after limit bytes without reading the byte after them.
int read_line(int handle, char* buffer, int limit);

// read_line from any source of bytes: next() gives the next byte (0-255),
// or -1 at the end.
template <typename NextByte>
int read_line_from(NextByte&& next, char* buffer, int limit) {
  int consumed = 0;
  int len = 0;
  while (len < limit) {
    const int b = next();
    if (b < 0) break;
    ++consumed;
    const char c = static_cast<char>(b);
    if (c == '\n' || c == 26 || c == 0) break;  // line feed, Ctrl-Z, zero byte
    buffer[len++] = c == '\t' ? ' ' : c;
  }
  if (limit >= 0) buffer[len] = 0;
  strip_line_end(buffer);
  return consumed;
}

// Writes the text, then carriage return and line feed.
int write_line(int handle, const char* text);
// Writes all len bytes, retrying short writes and interruptions: 0, or the
// errno of the write that failed (EIO when the file takes no more bytes).
int write_all(int handle, const void* data, size_t len);
int write_byte(int handle, uint8_t byte);
// The next byte (0-255), or -1 at the end of the file or on an error.
int read_byte(int handle);

// The size of an open file, its position unchanged; -1 on an error.
long file_length(int handle);
// Moves to an absolute position.
int seek_file(int handle, long position);
// The current position, or -1 on an error.
long file_position(int handle);

}  // namespace torvane
