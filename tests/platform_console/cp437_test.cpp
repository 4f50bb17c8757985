// The CP437 glyph tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/console/console.h"

namespace {

// Decodes the first UTF-8 sequence of a string so the tests can compare a glyph's text with its
// code point. It handles one to three bytes without checking them: any lead byte that is neither
// ASCII nor 110xxxxx is taken as three, so a four-byte sequence would decode wrongly.
uint32_t decode_utf8(const char* s, size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  if (p[0] < 0x80) {
    *length = 1;
    return p[0];
  }
  if ((p[0] & 0xE0) == 0xC0) {
    *length = 2;
    return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
  }
  *length = 3;
  // For U+2554, bytes E2 95 94 give 0x2000 | 0x540 | 0x14.
  return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
}

TEST(Cp437Test, EveryByteHasOneGlyphAndComesBack) {
  std::set<uint32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const char* glyph = platform::cp437_to_utf8(static_cast<uint8_t>(b));
    size_t length = 0;
    uint32_t cp = decode_utf8(glyph, &length);
    // Equal sizes mean exactly one character, with nothing after it; an empty string fails too, as
    // its length decodes as 1.
    EXPECT_EQ(std::string(glyph).size(), length) << b;
    EXPECT_EQ(cp, platform::cp437_to_unicode(static_cast<uint8_t>(b))) << b;
    // Bytes 0 and 0x20 both show a space, so they skip the uniqueness check.
    if (b == 0 || b == 0x20) {
      EXPECT_EQ(cp, 0x20u);
      continue;
    }
    EXPECT_TRUE(seen.insert(cp).second) << "glyph used twice: " << b;
    if (b < 0x20 || b == 0x7F) {
      EXPECT_GE(cp, 0x80u) << "control code " << b << " needs a glyph";
    } else if (b < 0x7F) {
      EXPECT_EQ(cp, static_cast<uint32_t>(b));
    }
    // Below 0x80 the code point is the byte itself, already checked above.
    if (cp >= 0x80) {
      EXPECT_EQ(platform::unicode_to_cp437(cp), b) << b;
    }
  }
}

TEST(Cp437Test, KnownGlyphs) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0x01, "\u263A"}, {0x03, "\u2665"}, {0x0D, "\u266A"}, {0x1B, "\u2190"}, {0x7F, "\u2302"},
      {0x80, "\u00C7"}, {0xB0, "\u2591"}, {0xC4, "\u2500"}, {0xC9, "\u2554"}, {0xDB, "\u2588"},
      {0xE1, "\u00DF"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"}, {'A', "A"},
  };
  for (const Case& c : cases) EXPECT_STREQ(platform::cp437_to_utf8(c.byte), c.utf8) << int(c.byte);
}

TEST(Cp437Test, ReverseLookup) {
  EXPECT_EQ(platform::unicode_to_cp437('a'), 'a');
  EXPECT_EQ(platform::unicode_to_cp437(0x0D), 0x0D);  // a control code stays itself
  EXPECT_EQ(platform::unicode_to_cp437(0x00E9), 0x82);  // é
  // U+00DF also belongs to 0xE1, so this mapping works in reverse only.
  EXPECT_EQ(platform::unicode_to_cp437(0x03B2), 0xE1);  // beta, drawn as the sharp s
  EXPECT_EQ(platform::unicode_to_cp437(0x20AC), -1);  // no euro sign
  EXPECT_EQ(platform::unicode_to_cp437(0x1F600), -1);
}

}  // namespace
