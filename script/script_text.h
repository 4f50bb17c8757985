// Small text and file helpers of the script module: line tidying, blank
// removal, the line reader of script files, quoted-text extraction, decimal
// values that cannot overflow, bounded copies and configured paths.
#pragma once

#include <cstddef>

namespace torvane::script_text {

// On a non-empty text: drops one leading and one trailing blank, then
// reduces every run of blanks to one blank. In place.
void tidy_blanks(char* text);
// Deletes every blank, in place.
void remove_spaces(char* text);
// Deletes every occurrence of one character, in place.
void remove_char(char* text, char c);

// Reads one line of at most limit bytes from fd, one byte at a time: a tab
// becomes a blank; the line ends at LF, a zero byte, Ctrl-Z or the end of
// the file, the ending byte not being part of it; the text is then cut at its
// first CR, LF or Ctrl-Z. line needs limit + 1 bytes. Returns the bytes
// consumed (the ending byte included); 0 when the file ended before any byte.
// A read error counts as the end of the file.
int read_line(int fd, char* line, int limit);

// True when the file can be opened for reading (a directory cannot).
bool file_exists(const char* name);

// Opens a script file for reading: only a regular file, since a device or a
// pipe (/dev/zero, a FIFO) would feed the reader without end. Returns the
// descriptor, or -1 with *error set to the system's error code.
int open_script(const char* name, int* error);

// Finds the quoted text in text: from the character after the first '"' to
// the next '"'. Returns false when there is no '"'. *closed tells whether
// the closing quote was there; without it the text runs to the end. *begin
// and *length describe the quoted text; *after points just past the closing
// quote (or at the end).
bool find_quoted(const char* text, const char** begin, size_t* length, bool* closed,
                 const char** after);

// Copies at most capacity - 1 bytes of the first length bytes of source and
// terminates the copy.
void copy_bounded(char* dest, size_t capacity, const char* source, size_t length);
void copy_text(char* dest, size_t capacity, const char* source);

// Decimal value of the leading digits (after an optional sign), 0 when there
// are none; clamps instead of overflowing.
long decimal_value(const char* text);

// A configured path as this system reads it: '\' becomes '/', a drive
// letter ("C:") is dropped. In place.
void normalise_path(char* path);

}  // namespace torvane::script_text
