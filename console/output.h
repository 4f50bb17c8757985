// Colour and text output: colour sequences, bell and tones, formatted
// messages, the one-line error report, screen clearing, and the substring
// search used throughout the program.
#pragma once

#include <cstdarg>

namespace torvane {

// Colour codes 0..31 in PC order: low three bits the colour (0 black,
// 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 white), +8 bold,
// +16 blink. Backgrounds are taken modulo 8.
void set_colour(int foreground, int background);
// The same sequence as text, in one static buffer overwritten by each call.
const char* colour_sequence(int foreground, int background);

void ring_bell();                              // BEL when bell_enabled
void beep(int frequency_hz, int duration_ms);  // a tone when bell_enabled
void transfer_done_signal();                   // 3600/1800 Hz twice

// printf-style into a 151-byte area, written to standard output in one write.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One 79-column line on standard error, cut at its first CR; cursor kept.
void print_error_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void clear_screen();  // ESC [2J: clears and homes

char* upper_case(char* text);
// Index (from the start of text) of the first pattern at or after start, or -1.
int find_text(int start, const char* text, const char* pattern);

}  // namespace torvane
