// UUCP 'y' protocol: the packet on the wire.
//
//   <sequence: 2> <length: 2> <checksum: 2> <data: length bytes>
//
// Three 16-bit words, each low byte first. The sequence counts every packet
// a side sends, control packets included, from 0. A length of 0 or more is
// a data packet of that many bytes; a negative length is a control packet
// without data, whose checksum field means nothing:
//
//   -2  YPKT_EOF_ACK  the receiver has the whole file (answers the file's
//                     zero-length packet)
//   -3  YPKT_ERR      the sender of this packet found a checksum mismatch
//   -4  YPKT_BAD      the sender of this packet found a wrong sequence number
//
// Checksum: 0 for no data; otherwise 16 bits from 0xFFFF, per data byte
// rotate left by one, then add the byte.
//
// The first packet each side sends is its synchronisation packet, four
// data bytes: <version 1> <packet size in units of 256 bytes> <flags: 2>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::uucp {

constexpr size_t kYHeaderSize = 6;
constexpr size_t kYSequenceOffset = 0;
constexpr size_t kYLengthOffset = 2;
constexpr size_t kYChecksumOffset = 4;

constexpr int16_t YPKT_EOF_ACK = -2;
constexpr int16_t YPKT_ERR = -3;
constexpr int16_t YPKT_BAD = -4;

constexpr uint16_t kYChecksumStart = 0xFFFF;

constexpr size_t kYSyncLength = 4;
constexpr size_t kYSyncVersion = 0;     // data byte positions
constexpr size_t kYSyncSize = 1;
constexpr size_t kYSyncFlags = 2;       // two bytes, sent as 0, not examined
constexpr uint8_t kYVersion = 1;
constexpr size_t kYSizeUnit = 256;

struct YPacketHeader {
  uint16_t sequence = 0;
  int16_t length = 0;
  uint16_t checksum = 0;
};

void y_encode_header(const YPacketHeader& h, uint8_t out[kYHeaderSize]);
YPacketHeader y_decode_header(const uint8_t in[kYHeaderSize]);

uint16_t y_checksum(const uint8_t* data, size_t n);

}  // namespace torvane::uucp
