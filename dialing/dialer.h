// The dialer: builds the dial command for a directory entry, writes it and
// waits for the carrier, redialling on BUSY, NO CARRIER, NO DIALTONE and
// time-out until the carrier comes or the user presses Esc. Also the
// wait-for-carrier prompt.
#pragma once

#include <cstddef>

namespace torvane {

// Dials entry_number with current_entry as the directory left it; method
// 'T' tones, 'P' pulses. leave_screen runs after the command is written
// (the directory closes itself there) and may be null.
void dial_entry(char method, int entry_number, void (*leave_screen)());

// The Alt-W command.
void set_carrier_wait();

// The keypad digit a letter is printed on, or 0 (Q, Z, anything else).
char keypad_digit(char letter);

// The dial command for phone: "ATD" + method, prefix, the dialable
// characters, suffix and CR, in at most capacity - 1 characters.
void build_dial_command(char* out, size_t capacity, char method, const char* prefix,
                        const char* phone, const char* suffix);

}  // namespace torvane
