#include "uucp/f_codec.h"

#include <cstdio>

namespace torvane::uucp {

uint16_t f_checksum_add(uint16_t c, uint8_t b) {
  c = static_cast<uint16_t>((c << 1) | (c >> 15));
  return static_cast<uint16_t>(c + b);
}

namespace {

// The coding of every byte: its first character, and its second (0 for a
// byte sent as itself).
struct FCode {
  uint8_t first;
  uint8_t second;
};

struct FCodeTable {
  FCode code[256];
};

constexpr FCodeTable make_code_table() {
  FCodeTable t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint8_t out[2] = {0, 0};
    size_t n = f_encode_byte(static_cast<uint8_t>(b), out);
    t.code[b] = FCode{out[0], n == 2 ? out[1] : uint8_t{0}};
  }
  return t;
}

}  // namespace

size_t f_encode(const uint8_t* in, size_t n, uint8_t* out, uint16_t* checksum) {
  static constexpr FCodeTable kTable = make_code_table();
  uint8_t* to = out;
  uint16_t c = *checksum;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    const FCode code = kTable.code[b];
    // Both characters are stored every time; the second is kept only for a
    // two-character code, so that no branch depends on the data.
    to[0] = code.first;
    to[1] = code.second;
    to += 1 + (code.second != 0);
    c = static_cast<uint16_t>(static_cast<uint16_t>((c << 1) | (c >> 15)) + b);
  }
  *checksum = c;
  return static_cast<size_t>(to - out);
}

void f_end_marker(uint16_t checksum, char out[kFEndMarkerSize + 1]) {
  std::snprintf(out, kFEndMarkerSize + 1, "~~%04x\r", static_cast<unsigned>(checksum));
}

uint16_t f_hex_value(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  uint16_t value = 0;
  uint16_t weight = 1;
  for (size_t i = n; i > 0; --i) {
    char c = text[i - 1];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    unsigned digit = 0;
    if (c >= '1' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    value = static_cast<uint16_t>(value + digit * weight);
    weight = static_cast<uint16_t>(weight << 4);
  }
  return value;
}

namespace {

uint8_t unescape(uint8_t escape, uint8_t c) {
  switch (escape) {
    case kFEscapeControl: return static_cast<uint8_t>(c - 0x40);
    case kFEscapeLow:
    case kFEscapeHigh: return static_cast<uint8_t>(c + 0x40);
    case kFEscapeUpper: return static_cast<uint8_t>(c + 0x80);
    default: return static_cast<uint8_t>(c - 0x40);  // kFEscapeTop
  }
}

}  // namespace

size_t f_decode(FDecoder& d, const uint8_t* in, size_t n, uint8_t* out, size_t* produced) {
  size_t made = 0;
  size_t i = 0;
  while (i < n && !d.done) {
    // The sender writes 7-bit characters only; a set eighth bit is parity.
    uint8_t c = in[i++] & 0x7F;
    if (d.in_check) {
      // The field is four digits and a carriage return; stopping at the
      // carriage return leaves a following command untouched.
      if (c == '\r') {
        d.done = true;
      } else {
        d.check_text[d.check_length++] = static_cast<char>(c);
        if (d.check_length == kFCheckField) d.done = true;
      }
      continue;
    }
    // Control characters (flow control, line ends) are not data: the
    // coding never sends them.
    if (c < kFFirstPlain || c > kFLastPrintable) continue;
    if (c >= kFEscapeControl) {
      if (d.escape == kFEscapeTop && c == kFEscapeTop) {
        d.escape = 0;
        d.in_check = true;
        continue;
      }
      // Two escapes in a row cannot come from a sound line: the byte is
      // lost, so the file must not pass its check.
      if (d.escape != 0) d.damaged = true;
      d.escape = c;
      continue;
    }
    uint8_t b = d.escape != 0 ? unescape(d.escape, c) : c;
    d.escape = 0;
    out[made++] = b;
    d.checksum = f_checksum_add(d.checksum, b);
  }
  *produced = made;
  return i;
}

uint16_t f_received_checksum(const FDecoder& d) {
  char text[kFCheckField + 1];
  size_t n = 0;
  for (; n < d.check_length && d.check_text[n] != '\r'; ++n) text[n] = d.check_text[n];
  text[n] = 0;
  return f_hex_value(text);
}

}  // namespace torvane::uucp
