// 'g' framing: exact header bytes, checksum, short-packet counts, and the
// packet reassembly fed whole, byte by byte and split at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uucp_g/scripted_peer.h"
#include "uucp/g_packet.h"

using namespace torvane::uucp;
using gtest_peer::Bytes;
using gtest_peer::hex;

namespace {

// Returns the six header bytes as a Bytes value. The explicit length matters because a header may
// hold zero bytes.
Bytes control(uint8_t type, uint8_t arg) {
  uint8_t h[kGHeaderSize];
  g_build_control(h, type, arg);
  return Bytes(reinterpret_cast<char*>(h), sizeof h);
}

// Builds a whole 70-byte packet, a 6-byte header plus a 64-byte field. The field is padded with
// NULs first, so the builder gets a full field to read while payload.size() still passes the real
// length.
Bytes data_packet(uint8_t tt, uint8_t xxx, uint8_t yyy, const Bytes& payload) {
  uint8_t p[kGHeaderSize + kGSendFieldSize];
  Bytes field = payload;
  field.resize(kGSendFieldSize, '\0');
  g_build_data(p, tt, xxx, yyy, reinterpret_cast<const uint8_t*>(field.data()), payload.size());
  return Bytes(reinterpret_cast<char*>(p), sizeof p);
}

// The fifth byte packs type and argument as type << 3 | arg, and bytes three and four hold 0xAAAA
// minus it, low byte first. The last byte is the xor of bytes two to five. For INITA 7: 0x3F,
// 0xAAAA - 0x3F = 0xAA6B, and 0x09 ^ 0x6B ^ 0xAA ^ 0x3F = 0xF7.
TEST(GPacket, ControlPacketsHaveTheKnownBytes) {
  struct Case {
    const char* name;
    uint8_t type, arg;
    Bytes bytes;
  } cases[] = {
      {"INITA window 7", kGInitA, 7, Bytes("\x10\x09\x6B\xAA\x3F\xF7", 6)},
      {"INITB size code 1", kGInitB, 1, Bytes("\x10\x09\x79\xAA\x31\xEB", 6)},
      {"INITC window 7", kGInitC, 7, Bytes("\x10\x09\x7B\xAA\x2F\xF7", 6)},
      {"RR 1", kGRr, 1, Bytes("\x10\x09\x89\xAA\x21\x0B", 6)},
      {"RR 3", kGRr, 3, Bytes("\x10\x09\x87\xAA\x23\x07", 6)},
      {"CLOSE", kGClose, 0, Bytes("\x10\x09\xA2\xAA\x08\x09", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(control(c.type, c.arg)), hex(c.bytes)) << c.name;
}

TEST(GPacket, ChecksumOfKnownFields) {
  uint8_t zeros[64] = {};
  uint8_t counting[64];
  for (int i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i);
  // Zero bytes count too: a field of 64 NULs does not sum to 0.
  EXPECT_EQ(g_checksum(zeros, 64), 0x34A4);
  EXPECT_EQ(g_checksum(counting, 64), 0x7D4A);
}

TEST(GPacket, CommandSyIsOneLongPacket) {
  // The fifth byte comes out as 0x88, which is tt 2, xxx 1, yyy 0 (2 << 6 | 1 << 3 | 0).
  const Bytes p = data_packet(kGTtLongData, 1, 0, Bytes("SY\0", 3) + Bytes(61, '\0'));
  ASSERT_EQ(p.size(), 70u);
  EXPECT_EQ(hex(p.substr(0, 6)), hex(Bytes("\x10\x02\x7B\x21\x88\xD0", 6)));
  EXPECT_EQ(p.substr(6), Bytes("SY", 2) + Bytes(62, '\0'));
}

TEST(GPacket, ShortPacketsCountTheirEmptyBytes) {
  const Bytes data(36, 'x');
  const Bytes p = data_packet(kGTtShortData, 2, 1, data);
  // The count includes its own byte: 28 is one count byte plus the 27 NULs after the data.
  EXPECT_EQ(static_cast<uint8_t>(p[6]), 28);  // 64 - 36
  EXPECT_EQ(p.substr(7, 36), data);
  EXPECT_EQ(p.substr(43), Bytes(27, '\0'));
  const Bytes empty = data_packet(kGTtShortData, 3, 1, "");
  EXPECT_EQ(static_cast<uint8_t>(empty[6]), 64);
  EXPECT_EQ(empty.substr(7), Bytes(63, '\0'));
  // Gives 0xD9: tt 3 in the top two bits, then xxx 3 and yyy 1 in three bits each.
  EXPECT_EQ(static_cast<uint8_t>(empty[4]), (3 << 6) | (3 << 3) | 1);
}

// A first byte with the high bit set starts a two-byte count, low seven bits first: 0xC8 0x01 is
// 72 + (1 << 7) = 200, leaving 4096 - 200 = 3896. The length is also capped by what follows the
// count bytes, so 0x81 0x00 (count 1) yields 62, not 63.
TEST(GPacket, PayloadOfReceivedFields) {
  struct Case {
    const char* name;
    uint8_t tt;
    size_t size;
    uint8_t b0, b1;
    size_t offset, length;
  } cases[] = {
      {"long packet: the whole field", kGTtLongData, 64, 5, 0, 0, 64},
      {"short, no valid byte", kGTtShortData, 64, 64, 0, 1, 0},
      {"short, 36 valid", kGTtShortData, 64, 28, 0, 1, 36},
      {"short, 63 valid", kGTtShortData, 64, 1, 0, 1, 63},
      {"two-byte count 0x81 0x00: data from the third byte, kept in the field",
       kGTtShortData, 64, 0x81, 0x00, 2, 62},
      {"two-byte count 200 in a 4096 field", kGTtShortData, 4096, 0x80 | (200 & 0x7F), 1, 2,
       3896},
      {"count beyond the field: nothing valid", kGTtShortData, 64, 0xFF, 0x7F, 2, 0},
      {"count 0 in a short packet: clamped to the field", kGTtShortData, 64, 0, 0, 1, 63},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> field(c.size, 0);
    field[0] = c.b0;
    field[1] = c.b1;
    // No case expects 99, so an output that g_payload leaves unset fails the test.
    size_t offset = 99, length = 99;
    g_payload(c.tt, field.data(), c.size, &offset, &length);
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

// Describes each packet the parser delivers: "C<type>.<arg>" for control,
// "D<tt>.<seq>.<ack>[!]:<payload hex>" for data ('!' bad checksum).
std::string describe(const GFrame& f) {
  if (f.h.k == kGControlK) return "C" + std::to_string(f.h.xxx) + "." + std::to_string(f.h.yyy);
  size_t offset = 0, length = 0;
  g_payload(f.h.tt, f.field, f.field_size, &offset, &length);
  return "D" + std::to_string(f.h.tt) + "." + std::to_string(f.h.xxx) + "." +
         std::to_string(f.h.yyy) + (f.checksum_ok ? "" : "!") + ":" +
         hex(Bytes(reinterpret_cast<const char*>(f.field + offset), length));
}

// Runs one parser over all pieces, so a packet cut between two pieces must be completed from state
// the parser keeps.
std::vector<std::string> parse(const std::vector<Bytes>& pieces) {
  GFrameParser parser;
  std::vector<std::string> out;
  for (const Bytes& piece : pieces) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(piece.data());
    size_t left = piece.size();
    while (left > 0) {
      bool done = false;
      // feed may stop before the end of the piece when a packet completes, so the loop advances by
      // what was used and calls again.
      const size_t used = parser.feed(p, left, &done);
      EXPECT_GT(used, 0u);
      p += used;
      left -= used;
      // The frame is turned into text before the next feed, so nothing here depends on it staying
      // unchanged.
      if (done) out.push_back(describe(parser.frame()));
    }
  }
  return out;
}

struct StreamCase {
  const char* name;
  Bytes stream;
  std::vector<std::string> packets;
};

std::vector<StreamCase> stream_cases() {
  const Bytes sy = data_packet(kGTtLongData, 1, 0, Bytes("SY", 2));
  const Bytes shortp = data_packet(kGTtShortData, 2, 1, "abc");
  Bytes corrupt = data_packet(kGTtShortData, 3, 1, "xyz");
  // Index 8 is the second data byte: six header bytes, the count byte, then 'x'. The header stays
  // intact, so the packet is still delivered, as xQz with a bad checksum.
  corrupt[8] = 'Q';
  // A DLE inside a data field followed by five bytes that happen to form
  // a valid-looking RR except for the xor byte.
  Bytes dle_in_data = data_packet(kGTtShortData, 4, 1, Bytes("\x10\x09\x89\xAA\x21\x00", 6));
  const Bytes rr1 = control(kGRr, 1);
  Bytes bad_control = rr1;  // xor right, checksum field wrong: not a packet
  bad_control[2] = static_cast<char>(0x88);
  // The xor is recomputed to 0x0A so that only the checksum test can reject this header; 0x21
  // needs 0xAA89, not 0xAA88.
  bad_control[5] = static_cast<char>(bad_control[1] ^ bad_control[2] ^ bad_control[3] ^
                                     bad_control[4]);
  // A long packet carries no count, so the padding NULs are delivered along with "SY".
  const std::string sy_d = "D2.1.0:" + hex(Bytes("SY", 2) + Bytes(62, '\0'));
  // Two cases need a rescan of bytes already taken. In the cut header, 10 09 89 AA is followed by
  // the 10 02 that opens the next packet; those six bytes fail the xor, and the parser must
  // restart at the second 10 or lose the packet. DLE DLE before a header works the same way.
  return {
      {"packets back to back", control(kGInitA, 7) + sy + rr1 + shortp,
       {"C7.7", sy_d, "C4.1", "D3.2.1:" + hex("abc")}},
      {"garbage before the first DLE", Bytes("login: \r\n\x01\x02", 10) + rr1, {"C4.1"}},
      {"header starting in the middle of a data field", sy.substr(30) + rr1 + shortp,
       {"C4.1", "D3.2.1:" + hex("abc")}},
      {"header cut short, then a whole one", rr1.substr(0, 4) + sy, {sy_d}},
      {"a DLE in a field is data", dle_in_data + rr1,
       {"D3.4.1:" + hex(Bytes("\x10\x09\x89\xAA\x21\x00", 6)), "C4.1"}},
      {"control header with a wrong checksum is skipped", bad_control + rr1, {"C4.1"}},
      {"bad field checksum is reported, the next packet is intact", corrupt + rr1,
       {"D3.3.1!:" + hex(Bytes("xQz", 3)), "C4.1"}},
      {"DLE DLE before a header", Bytes("\x10\x10", 2) + rr1, {"C4.1"}},
  };
}

// The packet list must not depend on how the stream is cut, so each case is compared with the same
// expectation in every feeding style.
TEST(GFrameParser, WholeByteByByteAndSplitAtEveryPosition) {
  for (const StreamCase& c : stream_cases()) {
    EXPECT_EQ(parse({c.stream}), c.packets) << c.name << " (whole)";
    std::vector<Bytes> bytes;
    for (char ch : c.stream) bytes.push_back(Bytes(1, ch));
    EXPECT_EQ(parse(bytes), c.packets) << c.name << " (byte by byte)";
    // Starts at 1 and stops before the size, so both pieces hold at least one byte.
    for (size_t at = 1; at < c.stream.size(); ++at)
      EXPECT_EQ(parse({c.stream.substr(0, at), c.stream.substr(at)}), c.packets)
          << c.name << " (split at " << at << ")";
  }
}

// Twelve bytes are offered but only six may be consumed, which leaves the caller to read the first
// frame before feeding the rest.
TEST(GFrameParser, StopsAfterEachPacket) {
  const Bytes two = control(kGRr, 1) + control(kGRr, 2);
  GFrameParser parser;
  bool done = false;
  EXPECT_EQ(parser.feed(reinterpret_cast<const uint8_t*>(two.data()), two.size(), &done), 6u);
  EXPECT_TRUE(done);
  EXPECT_EQ(parser.frame().h.yyy, 1);
}

}  // namespace
