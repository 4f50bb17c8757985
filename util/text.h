// Text helpers on zero-terminated byte strings (code page 437), in place.
#pragma once

namespace torvane {

// Cuts the text at its first carriage return, line feed or Ctrl-Z.
void strip_line_end(char* text);

// Deletes every blank.
void remove_spaces(char* text);

// On a non-empty text: removes one leading blank and one trailing blank if
// present, then replaces each pair of blanks by one until no pair is left.
void tidy_blanks(char* text);

}  // namespace torvane
