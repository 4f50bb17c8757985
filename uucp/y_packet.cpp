/*
 * Converts packet headers to and from six wire bytes by shifting, so host byte order and struct
 * padding don't matter, and computes the data checksum.
 */
#include "uucp/y_packet.h"

namespace torvane::uucp {

namespace {

void put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v & 0xFF);
  out[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

}  // namespace

void y_encode_header(const YPacketHeader& h, uint8_t out[kYHeaderSize]) {
  put16(out + kYSequenceOffset, h.sequence);
  put16(out + kYLengthOffset, static_cast<uint16_t>(h.length));
  put16(out + kYChecksumOffset, h.checksum);
}

YPacketHeader y_decode_header(const uint8_t in[kYHeaderSize]) {
  YPacketHeader h;
  h.sequence = get16(in + kYSequenceOffset);
  // The cast restores the sign: bytes FE FF give 0xFFFE, hence -2.
  h.length = static_cast<int16_t>(get16(in + kYLengthOffset));
  h.checksum = get16(in + kYChecksumOffset);
  return h;
}

uint16_t y_checksum(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  uint16_t c = kYChecksumStart;
  for (size_t i = 0; i < n; ++i) {
    c = static_cast<uint16_t>((c << 1) | (c >> 15));
    // The sum wraps at 16 bits: a single byte 0x01 turns 0xFFFF into 0, the same as no data.
    c = static_cast<uint16_t>(c + data[i]);
  }
  return c;
}

}  // namespace torvane::uucp
