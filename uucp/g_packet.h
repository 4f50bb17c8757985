// UUCP 'g' protocol: packet framing.
//
// Every packet starts with a six-byte header:
//
//   byte 0  DLE (0x10)
//   byte 1  k: 9 for a control packet; for a data packet the size code, the
//           data field holding 2^(k+4) bytes (k = 2: 64 bytes, k = 8: 4096)
//   byte 2  checksum, low byte
//   byte 3  checksum, high byte
//   byte 4  control byte C = TT<<6 | XXX<<3 | YYY
//   byte 5  byte 1 ^ byte 2 ^ byte 3 ^ byte 4
//
// TT: 0 control, 1 alternate channel, 2 long data, 3 short data.
// Control packet (k 9, TT 0): XXX is the type (1 CLOSE, 2 RJ, 3 SRJ, 4 RR,
// 5 INITC, 6 INITB, 7 INITA), YYY its argument; no data field follows.
// Data packet: XXX its own sequence number, YYY the last one received
// correctly (modulo 8); the data field follows the header.
//
// Checksum field: control 0xAAAA - C; data 0xAAAA - (g_checksum(field) ^ C),
// modulo 2^16.
//
// A short data packet carries fewer valid bytes than its field holds. Its
// first byte is the number of unused bytes in the field (counting the count
// bytes themselves): below 128 that byte alone; otherwise (byte0 & 0x7F) +
// 128 * byte1, and the data start after the second byte. Unused bytes at the
// end are zero. This side sends 64-byte fields and so one-byte counts only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::uucp {

constexpr uint8_t kGDle = 0x10;

constexpr size_t kGHeaderSize = 6;
constexpr size_t kGHeaderDle = 0;
constexpr size_t kGHeaderK = 1;
constexpr size_t kGHeaderCheckLow = 2;
constexpr size_t kGHeaderCheckHigh = 3;
constexpr size_t kGHeaderControl = 4;
constexpr size_t kGHeaderXor = 5;

constexpr uint8_t kGControlK = 9;     // k of a control packet
constexpr uint8_t kGMinDataK = 1;     // 32-byte field
constexpr uint8_t kGMaxDataK = 8;     // 4096-byte field
constexpr uint8_t kGSendK = 2;        // this side always sends 64-byte fields
constexpr size_t kGSendFieldSize = 64;
constexpr size_t kGMaxFieldSize = 4096;

constexpr uint16_t kGChecksumBase = 0xAAAA;

// TT, bits 7-6 of the control byte.
constexpr uint8_t kGTtShift = 6;
constexpr uint8_t kGXxxShift = 3;
constexpr uint8_t kGFieldMask = 0x07;
constexpr uint8_t kGTtControl = 0;
constexpr uint8_t kGTtAlternate = 1;
constexpr uint8_t kGTtLongData = 2;
constexpr uint8_t kGTtShortData = 3;

// Control packet types (XXX of a control packet).
constexpr uint8_t kGClose = 1;
constexpr uint8_t kGRj = 2;
constexpr uint8_t kGSrj = 3;
constexpr uint8_t kGRr = 4;
constexpr uint8_t kGInitC = 5;
constexpr uint8_t kGInitB = 6;
constexpr uint8_t kGInitA = 7;

// A short packet's count byte with this bit set is the low half of a
// two-byte count.
constexpr uint8_t kGShortCountTwoBytes = 0x80;
constexpr uint8_t kGShortCountLowMask = 0x7F;
constexpr unsigned kGShortCountHighFactor = 128;

constexpr uint8_t kGSeqModulo = 8;

// The header decoded.
struct GPacketHeader {
  uint8_t ctrl_p;
  uint8_t k;
  uint16_t checksum;  // as received (low byte first on the wire)
  uint8_t control;
  uint8_t tt;
  uint8_t xxx;
  uint8_t yyy;
  uint8_t xor_byte;
};

// The 'g' segment checksum over n bytes.
uint16_t g_checksum(const uint8_t* data, size_t n);

inline uint8_t g_control_byte(uint8_t tt, uint8_t xxx, uint8_t yyy) {
  return static_cast<uint8_t>((tt << kGTtShift) | ((xxx & kGFieldMask) << kGXxxShift) |
                              (yyy & kGFieldMask));
}

inline uint8_t g_next_seq(uint8_t seq) { return static_cast<uint8_t>((seq + 1) % kGSeqModulo); }

// Data-field size of a size code k (1..8).
inline size_t g_field_size(uint8_t k) { return size_t{1} << (k + 4); }

// Checksum field of a data packet with this field and control byte.
uint16_t g_data_check_field(const uint8_t* field, size_t n, uint8_t control);

GPacketHeader g_decode_header(const uint8_t header[kGHeaderSize]);

// Writes the six bytes of a control packet.
void g_build_control(uint8_t out[kGHeaderSize], uint8_t type, uint8_t arg);

// Writes header and 64-byte field of a data packet into out (70 bytes).
// tt long: data holds 64 bytes. tt short: data holds valid (0..63) bytes,
// which go behind the count byte.
void g_build_data(uint8_t out[kGHeaderSize + kGSendFieldSize], uint8_t tt, uint8_t xxx,
                  uint8_t yyy, const uint8_t* data, size_t valid);

// The valid bytes of a received data field: offset and length. Long packets
// are the whole field; a short packet's count is clamped to the field, so a
// malformed count never reaches past it.
void g_payload(uint8_t tt, const uint8_t* field, size_t size, size_t* offset, size_t* length);

// One packet as the parser delivers it.
struct GFrame {
  uint8_t header[kGHeaderSize];
  GPacketHeader h;
  size_t field_size;     // 0 for a control packet
  bool checksum_ok;      // data packets: the field matches the checksum
  uint8_t field[kGMaxFieldSize];
};

// Reassembles packets from the byte stream, whatever the reads cut it into.
// A header is accepted only when it begins with DLE, its xor byte matches,
// k is 1..9, and (for k 9) it is a control packet whose checksum field is
// right; anything else is dropped one byte at a time, so that garbage, a
// header starting mid-field or a DLE inside data never costs a real packet
// that follows. A data packet is delivered even with a bad checksum (the
// receiver answers it with RJ).
class GFrameParser {
 public:
  // Consumes bytes until one packet is complete or the input is used up.
  // Returns the number consumed; *done tells whether frame() now holds a
  // packet (valid until the next feed).
  size_t feed(const uint8_t* data, size_t n, bool* done);
  const GFrame& frame() const { return frame_; }
  // Bytes dropped while looking for a header, since construction.
  uint64_t skipped() const { return skipped_; }
  // True while part of a packet has been taken in.
  bool busy() const { return have_ != 0; }

 private:
  bool header_valid() const;
  void drop_first();

  GFrame frame_ = {};
  size_t have_ = 0;        // header bytes held in frame_.header
  size_t field_have_ = 0;  // data bytes held in frame_.field
  bool in_field_ = false;  // a data header was accepted, its field is coming
  uint64_t skipped_ = 0;
};

}  // namespace torvane::uucp
