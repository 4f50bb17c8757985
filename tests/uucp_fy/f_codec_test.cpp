// The 'f' character coding, its checksum and the end marker, and the
// decoder fed whole, one character at a time and split at every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "uucp/f_codec.h"

namespace {

using namespace torvane::uucp;

// The coding table, written out independently of the code under test:
// first byte of the range, escape (0: sent as itself), offset added.
struct Range {
  int first, last;
  int escape;
  int offset;
} const kTable[] = {
    {0x00, 0x1F, 0x7A, +0x40}, {0x20, 0x79, 0, 0},        {0x7A, 0x7F, 0x7B, -0x40},
    {0x80, 0x9F, 0x7C, -0x40}, {0xA0, 0xF9, 0x7D, -0x80}, {0xFA, 0xFF, 0x7E, -0xC0},
};

std::string coded(const std::string& data) {
  std::string out;
  for (unsigned char b : data) {
    uint8_t two[2];
    size_t n = f_encode_byte(b, two);
    out.append(reinterpret_cast<const char*>(two), n);
  }
  return out;
}

uint16_t checksum_of(const std::string& data) {
  uint16_t c = kFChecksumStart;
  for (unsigned char b : data) c = f_checksum_add(c, b);
  return c;
}

std::string every_byte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(FCoding, EveryByteValueFollowsTheTableAndStaysPrintable) {
  for (const Range& r : kTable) {
    for (int b = r.first; b <= r.last; ++b) {
      uint8_t two[2] = {0, 0};
      size_t n = f_encode_byte(static_cast<uint8_t>(b), two);
      if (r.escape == 0) {
        ASSERT_EQ(n, 1u) << b;
        EXPECT_EQ(two[0], b);
      } else {
        ASSERT_EQ(n, 2u) << b;
        EXPECT_EQ(two[0], r.escape) << b;
        EXPECT_EQ(two[1], b + r.offset) << b;
        // The partner is never an escape itself, so "~~" cannot occur inside data.
        EXPECT_LT(two[1], 0x7A) << b;
      }
      for (size_t i = 0; i < n; ++i) {
        EXPECT_GE(two[i], 0x20) << b;
        EXPECT_LE(two[i], 0x7E) << b;
      }
    }
  }
}

TEST(FCoding, KnownBytes) {
  struct Case {
    uint8_t byte;
    std::string wire;
  } const cases[] = {
      {0x00, "\x7A\x40"}, {0x41, "\x41"},     {0x7A, "\x7B\x3A"},
      {0x80, "\x7C\x40"}, {0xA0, "\x7D\x20"}, {0xFF, "\x7E\x3F"},
  };
  for (const Case& c : cases) EXPECT_EQ(coded(std::string(1, static_cast<char>(c.byte))), c.wire) << int(c.byte);
}

// The coder of whole pieces writes what the byte coder writes, byte after
// byte, and carries the checksum across pieces of any size.
TEST(FCoding, PiecesCodeAsSingleBytesAndCarryTheChecksum) {
  std::string data = every_byte() + every_byte();
  for (unsigned v = 1; data.size() < 5000; v = v * 1103515245u + 12345u) data.push_back(static_cast<char>(v >> 16));
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{256}, size_t{4999}, data.size()}) {
    std::string out;
    uint16_t checksum = kFChecksumStart;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      std::string area(2 * n, '\0');
      size_t m = f_encode(reinterpret_cast<const uint8_t*>(data.data() + at), n,
                          reinterpret_cast<uint8_t*>(area.data()), &checksum);
      out += area.substr(0, m);
    }
    EXPECT_TRUE(out == coded(data)) << piece;
    EXPECT_EQ(checksum, checksum_of(data)) << piece;
  }
}

TEST(FCoding, ChecksumAndEndMarker) {
  EXPECT_EQ(checksum_of(""), 0xFFFF);
  // Seen on the line from Taylor uucico's 'f' and 'y' for this text.
  EXPECT_EQ(checksum_of("U alice caller\nF D.callerB0001\nI D.callerB0001\nC rmail bob@remote\n"), 0x9802);
  char marker[kFEndMarkerSize + 1];
  f_end_marker(0xFFFF, marker);
  EXPECT_EQ(std::string(marker), "~~ffff\r");
  f_end_marker(0x00AB, marker);
  EXPECT_EQ(std::string(marker), "~~00ab\r");
}

TEST(FCoding, HexValue) {
  struct Case {
    const char* text;
    uint16_t value;
  } const cases[] = {
      {"00ab", 0xAB}, {"ffff", 0xFFFF}, {"FFFF", 0xFFFF}, {"9802", 0x9802},
      {"12g4", 0x1204}, {"", 0}, {"zz", 0}, {"1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(f_hex_value(c.text), c.value) << c.text;
}

struct Decoded {
  std::string data;
  size_t used = 0;
  FDecoder d;
};

// Feeds the pieces in order until the decoder is done.
Decoded decode_pieces(const std::vector<std::string>& pieces) {
  Decoded r;
  for (const std::string& p : pieces) {
    if (r.d.done) break;
    std::string out(p.size(), '\0');
    size_t produced = 0;
    size_t used = f_decode(r.d, reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                           reinterpret_cast<uint8_t*>(out.data()), &produced);
    r.data += out.substr(0, produced);
    r.used += used;
  }
  return r;
}

TEST(FDecoder, EveryByteValueWholeByteByByteAndSplitAnywhere) {
  const std::string data = every_byte() + every_byte();
  char marker[kFEndMarkerSize + 1];
  f_end_marker(checksum_of(data), marker);
  const std::string file = coded(data) + marker;
  const std::string stream = file + "CY\r";

  auto check = [&](const Decoded& r, const std::string& how) {
    EXPECT_TRUE(r.d.done) << how;
    EXPECT_FALSE(r.d.damaged) << how;
    EXPECT_TRUE(r.data == data) << how;
    EXPECT_EQ(r.used, file.size()) << how << ": the command behind the file is left alone";
    EXPECT_EQ(r.d.checksum, checksum_of(data)) << how;
    EXPECT_EQ(f_received_checksum(r.d), checksum_of(data)) << how;
  };
  check(decode_pieces({stream}), "whole");
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  check(decode_pieces(bytes), "byte by byte");
  for (size_t k = 0; k <= stream.size(); ++k)
    check(decode_pieces({stream.substr(0, k), stream.substr(k)}), "split at " + std::to_string(k));
}

TEST(FDecoder, LineControlCharactersAndParityAreNotData) {
  // XON/XOFF and line ends between characters, and a parity bit on 'A'.
  Decoded r = decode_pieces({std::string("a\x11z\x13@\r\n") + "\xC1" "~~" "0000\r"});
  EXPECT_TRUE(r.d.done);
  EXPECT_EQ(r.data, std::string("a\0A", 3));
  EXPECT_FALSE(r.d.damaged);
}

TEST(FDecoder, TwoEscapesInARowDamageTheFile) {
  Decoded r = decode_pieces({"z{Ab~~ffff\r"});
  EXPECT_TRUE(r.d.done);
  EXPECT_TRUE(r.d.damaged);
  // A dangling escape before the end marker still lets the end be found.
  Decoded e = decode_pieces({"ab|~~ffff\r"});
  EXPECT_TRUE(e.d.done);
  EXPECT_TRUE(e.d.damaged);
}

TEST(FDecoder, ShortChecksumFieldEndsAtItsCarriageReturn) {
  Decoded r = decode_pieces({"~~ab\rCY\r"});
  EXPECT_TRUE(r.d.done);
  EXPECT_EQ(r.used, 5u);
  EXPECT_EQ(f_received_checksum(r.d), 0xAB);
  // Without a carriage return the field is five characters at most.
  Decoded n = decode_pieces({"~~12345678"});
  EXPECT_TRUE(n.d.done);
  EXPECT_EQ(n.used, 7u);
}

}  // namespace
