// Colour and text output: colour sequences, bell and tones, formatted
// messages, the one-line error report, screen clearing, and the substring
// search used throughout the program.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

namespace torvane {

// Colour codes 0..31 in PC order: low three bits the colour (0 black,
// 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 white), +8 bold,
// +16 blink. Backgrounds are taken modulo 8.
void set_colour(int foreground, int background);
// The same sequence as text (at most 16 characters), in a buffer that the
// next call on the same thread overwrites.
const char* colour_sequence(int foreground, int background);

void ring_bell();                              // BEL when bell_enabled
void beep(int frequency_hz, int duration_ms);  // a tone when bell_enabled
void transfer_done_signal();                   // 3600/1800 Hz twice

// printf-style into a 151-byte area, written to standard output in one write.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vshow_message(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// One 79-column line on standard error, cut at its first CR; cursor kept.
void print_error_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vprint_error_line(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void clear_screen();  // ESC [2J: clears and homes

char* upper_case(char* text);
// Index (from the start of text) of the first pattern at or after start, or -1.
int find_text(int start, const char* text, const char* pattern);

// Writes to standard output in one piece (through the console's ANSI
// writer). Every operation here and in the screen primitives writes this way.
void write_stdout(const char* data, size_t len);

// Tests collect what the console operations write to standard output
// between these two calls (the screen model shows only the result).
void capture_stdout();
std::string captured_stdout();

// Every tone the console sounds (beep, error_beep, the field editor's
// refusals) goes through here, whatever decided that it should sound.
void sound(int frequency_hz, int duration_ms);
// Tests watch the tones; an empty function stops watching.
void set_tone_observer(std::function<void(int frequency_hz, int duration_ms)> observer);

}  // namespace torvane
