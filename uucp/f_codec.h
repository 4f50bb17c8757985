// UUCP 'f' protocol: the character coding of file data and its checksum.
//
// Every data byte goes out as one or two characters of 0x20..0x7E, so the
// data survives a 7-bit line with XON/XOFF flow control:
//
//   data byte     on the line
//   0x00..0x1F    'z' (0x7A)  byte + 0x40
//   0x20..0x79    the byte itself
//   0x7A..0x7F    '{' (0x7B)  byte - 0x40
//   0x80..0x9F    '|' (0x7C)  byte - 0x40
//   0xA0..0xF9    '}' (0x7D)  byte - 0x80
//   0xFA..0xFF    '~' (0x7E)  byte - 0xC0
//
// The file ends with "~~", the checksum of the data bytes as four
// lower-case hexadecimal digits, and a carriage return: "~~%04x\r".
// Checksum: 16 bits from 0xFFFF; per data byte rotate left by one, then add
// the byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::uucp {

constexpr uint8_t kFEscapeControl = 0x7A;  // 'z'
constexpr uint8_t kFEscapeLow = 0x7B;      // '{'
constexpr uint8_t kFEscapeHigh = 0x7C;     // '|'
constexpr uint8_t kFEscapeUpper = 0x7D;    // '}'
constexpr uint8_t kFEscapeTop = 0x7E;      // '~', and "~~" ends the data
constexpr uint8_t kFFirstPlain = 0x20;
constexpr uint8_t kFLastPlain = 0x79;
constexpr uint8_t kFLastPrintable = 0x7E;
constexpr uint16_t kFChecksumStart = 0xFFFF;
constexpr size_t kFCheckDigits = 4;
// Characters read behind "~~": the four digits and the carriage return.
constexpr size_t kFCheckField = kFCheckDigits + 1;
constexpr size_t kFEndMarkerSize = 2 + kFCheckField;  // "~~%04x\r"

// The one or two characters for a data byte; returns how many.
constexpr size_t f_encode_byte(uint8_t b, uint8_t out[2]) {
  if (b < kFFirstPlain) {
    out[0] = kFEscapeControl;
    out[1] = static_cast<uint8_t>(b + 0x40);
  } else if (b <= kFLastPlain) {
    out[0] = b;
    return 1;
  } else if (b < 0x80) {
    out[0] = kFEscapeLow;
    out[1] = static_cast<uint8_t>(b - 0x40);
  } else if (b < 0xA0) {
    out[0] = kFEscapeHigh;
    out[1] = static_cast<uint8_t>(b - 0x40);
  } else if (b < 0xFA) {
    out[0] = kFEscapeUpper;
    out[1] = static_cast<uint8_t>(b - 0x80);
  } else {
    out[0] = kFEscapeTop;
    out[1] = static_cast<uint8_t>(b - 0xC0);
  }
  return 2;
}

uint16_t f_checksum_add(uint16_t checksum, uint8_t byte);

// Codes in[0, n) into out (room for 2 * n characters) and runs the checksum
// over the bytes in the same pass: the characters written.
size_t f_encode(const uint8_t* in, size_t n, uint8_t* out, uint16_t* checksum);

// "~~%04x\r" for the checksum, kFEndMarkerSize characters (plus a NUL).
void f_end_marker(uint16_t checksum, char out[kFEndMarkerSize + 1]);

// The text read as hexadecimal from its last character backwards; any
// character that is not a hexadecimal digit counts as 0.
uint16_t f_hex_value(const char* text);

// Decodes the characters of one file as they come, in pieces of any size.
struct FDecoder {
  uint16_t checksum = kFChecksumStart;  // over the bytes decoded so far
  uint8_t escape = 0;                   // escape character waiting for its partner
  bool in_check = false;                // "~~" seen, reading the checksum field
  char check_text[kFCheckField + 1] = {};
  size_t check_length = 0;
  bool done = false;                    // the carriage return behind the checksum came
  bool damaged = false;                 // an escape was followed by another escape
};

// Decodes from in[0..n) into out (room for n bytes), stopping right behind
// the end of the checksum field. Returns the characters used; the rest
// belongs to whatever follows the file. *produced is the number of data
// bytes written to out.
size_t f_decode(FDecoder& d, const uint8_t* in, size_t n, uint8_t* out, size_t* produced);

// The checksum the sender announced (valid once done).
uint16_t f_received_checksum(const FDecoder& d);

}  // namespace torvane::uucp
