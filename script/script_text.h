// Small text helpers of the script module: quoted-text extraction, decimal
// values that cannot overflow, bounded copies and configured paths in fixed
// buffers.
#pragma once

#include <cstddef>

namespace torvane::script_text {

// Deletes every occurrence of one character, in place.
void remove_char(char* text, char c);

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

// A configured path as this system reads it ('\' becomes '/', a drive
// letter is dropped), in place.
void normalise_path(char* path, size_t capacity);

}  // namespace torvane::script_text
