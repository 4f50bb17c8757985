// What the parts of the script reader share: the set statement and the
// directory rule, both applied while a line is read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane {

// The text after "set " (tidied again here); unknown keywords are ignored.
void apply_set_statement(char* text, uint16_t line_number);

// The script has named a redial count (set redialct); until the next
// reading a dial gives up after that many redials.
void note_redial_count_named();

// Removes the blanks from value, reads it as this system's path, drops one
// closing separator, stores it in dest and creates the directory with every
// missing directory above it. Errors of the creation are ignored.
void apply_directory_rule(char* value, char* dest, size_t capacity);

}  // namespace torvane
