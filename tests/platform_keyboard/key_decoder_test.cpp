// The decoder against the sequences real terminals send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/keyboard_table.h"

using namespace platform;

namespace {

using Keys = std::vector<KeyPress>;

constexpr uint8_t G = 224;  // the grey cursor block

struct SeqCase {
  const char* terminal;
  std::string bytes;
  KeyPress key;
};

const SeqCase kCases[] = {
    // xterm, normal cursor mode
    {"xterm", "\x1b[A", {G, 72}},
    {"xterm", "\x1b[B", {G, 80}},
    {"xterm", "\x1b[C", {G, 77}},
    {"xterm", "\x1b[D", {G, 75}},
    {"xterm", "\x1b[H", {G, 71}},
    {"xterm", "\x1b[F", {G, 79}},
    {"xterm", "\x1b[2~", {G, 82}},
    {"xterm", "\x1b[3~", {G, 83}},
    {"xterm", "\x1b[5~", {G, 73}},
    {"xterm", "\x1b[6~", {G, 81}},
    {"xterm", "\x1bOP", {0, 59}},
    {"xterm", "\x1bOQ", {0, 60}},
    {"xterm", "\x1bOR", {0, 61}},
    {"xterm", "\x1bOS", {0, 62}},
    {"xterm", "\x1b[15~", {0, 63}},
    {"xterm", "\x1b[17~", {0, 64}},
    {"xterm", "\x1b[18~", {0, 65}},
    {"xterm", "\x1b[19~", {0, 66}},
    {"xterm", "\x1b[20~", {0, 67}},
    {"xterm", "\x1b[21~", {0, 68}},
    {"xterm", "\x1b[1;5D", {G, 115}},
    {"xterm", "\x1b[1;5C", {G, 116}},
    {"xterm", "\x1b[5;5~", {G, 132}},
    {"xterm", "\x1b[6;5~", {G, 118}},
    // xterm, application cursor mode
    {"xterm app", "\x1bOA", {G, 72}},
    {"xterm app", "\x1bOB", {G, 80}},
    {"xterm app", "\x1bOC", {G, 77}},
    {"xterm app", "\x1bOD", {G, 75}},
    {"xterm app", "\x1bOH", {G, 71}},
    {"xterm app", "\x1bOF", {G, 79}},
    // tmux (TERM screen / tmux)
    {"tmux", "\x1b[1~", {G, 71}},
    {"tmux", "\x1b[4~", {G, 79}},
    {"tmux", "\x1bOP", {0, 59}},
    {"tmux", "\x1b[1;5D", {G, 115}},
    {"tmux", "\x1b[5;5~", {G, 132}},
    // Linux console
    {"linux", "\x1b[[A", {0, 59}},
    {"linux", "\x1b[[B", {0, 60}},
    {"linux", "\x1b[[C", {0, 61}},
    {"linux", "\x1b[[D", {0, 62}},
    {"linux", "\x1b[[E", {0, 63}},
    {"linux", "\x1b[1~", {G, 71}},
    {"linux", "\x1b[4~", {G, 79}},
    // rxvt
    {"rxvt", "\x1b[7~", {G, 71}},
    {"rxvt", "\x1b[8~", {G, 79}},
    {"rxvt", "\x1b[11~", {0, 59}},
    {"rxvt", "\x1b[12~", {0, 60}},
    {"rxvt", "\x1b[13~", {0, 61}},
    {"rxvt", "\x1b[14~", {0, 62}},
    {"rxvt", "\x1bOd", {G, 115}},
    {"rxvt", "\x1bOc", {G, 116}},
    {"rxvt", "\x1b[5^", {G, 132}},
    {"rxvt", "\x1b[6^", {G, 118}},
    // The keypad in application mode (xterm, Linux console): typed characters
    {"keypad", "\x1bOM", {13, 224}},
    {"keypad", "\x1bOp", {'0', 82}},
    {"keypad", "\x1bOy", {'9', 73}},
    {"keypad", "\x1bOm", {'-', 74}},
    // Alt keys: ESC + letter or digit
    {"alt", "\x1bq", {0, 16}},
    {"alt", "\x1bp", {0, 25}},
    {"alt", "\x1b" "a", {0, 30}},
    {"alt", "\x1bl", {0, 38}},
    {"alt", "\x1bz", {0, 44}},
    {"alt", "\x1bm", {0, 50}},
    {"alt", "\x1bx", {0, 45}},
    {"alt", "\x1b" "d", {0, 32}},
    {"alt", "\x1bH", {0, 35}},  // Alt-Shift-H is Alt-H
    {"alt", "\x1b" "1", {0, 120}},
    {"alt", "\x1b" "9", {0, 128}},
    {"alt", "\x1b" "0", {0, 129}},
    // Plain keys
    {"plain", "\x7f", {8, 14}},
    {"plain", "\x08", {8, 14}},
    {"plain", "\r", {13, 28}},
    {"plain", "\t", {9, 15}},
    {"plain", "\x03", {3, 46}},  // Ctrl-C is a key, not a signal
    {"plain", "A", {'A', 30}},
    {"plain", "a", {'a', 30}},
    {"plain", " ", {' ', 57}},
    {"plain", "1", {'1', 2}},
};

Keys feed_whole(const std::string& bytes) {
  KeyDecoder d;
  Keys out;
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out);
  d.expire(&out);
  return out;
}

Keys feed_bytewise(const std::string& bytes) {
  KeyDecoder d;
  Keys out;
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    d.feed(&b, 1, &out);
  }
  d.expire(&out);
  return out;
}

Keys feed_split(const std::string& bytes, size_t at) {
  KeyDecoder d;
  Keys out;
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), at, &out);
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at, &out);
  d.expire(&out);
  return out;
}

std::string show(const Keys& keys) {
  std::string s;
  for (const KeyPress& k : keys) s += "(" + std::to_string(k.ch) + "," + std::to_string(k.scan) + ")";
  return s;
}

void expect_all_ways(const std::string& bytes, const Keys& expected, const std::string& what) {
  EXPECT_EQ(show(feed_whole(bytes)), show(expected)) << what << " whole";
  EXPECT_EQ(show(feed_bytewise(bytes)), show(expected)) << what << " byte by byte";
  for (size_t at = 0; at <= bytes.size(); ++at)
    EXPECT_EQ(show(feed_split(bytes, at)), show(expected)) << what << " split at " << at;
}

TEST(KeyDecoder, EverySequenceFedWholeBytewiseAndSplit) {
  for (const SeqCase& c : kCases) expect_all_ways(c.bytes, {c.key}, std::string(c.terminal));
}

TEST(KeyDecoder, SequencesBetweenTypedText) {
  // No byte of a sequence leaks as text, and neighbours stay intact.
  for (const SeqCase& c : kCases) {
    if (std::string(c.terminal) == "plain") continue;
    expect_all_ways("x" + c.bytes + "y", {KeyPress{'x', 45}, c.key, KeyPress{'y', 21}}, c.terminal);
  }
  std::string run;
  Keys keys;
  for (const SeqCase& c : kCases) {
    run += c.bytes;
    keys.push_back(c.key);
  }
  EXPECT_EQ(show(feed_whole(run)), show(keys));
  EXPECT_EQ(show(feed_bytewise(run)), show(keys));
}

TEST(KeyDecoder, LoneEscIsEscOnlyAfterTheTimeOut) {
  KeyDecoder d;
  Keys out;
  uint8_t esc = 0x1b;
  d.feed(&esc, 1, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.expire(&out);
  EXPECT_EQ(show(out), show({KeyPress{27, 1}}));
  EXPECT_FALSE(d.pending());
  // Two ESCs: the first one is a key of its own.
  EXPECT_EQ(show(feed_whole("\x1b\x1b")), show({KeyPress{27, 1}, KeyPress{27, 1}}));
  // ESC then Enter.
  EXPECT_EQ(show(feed_whole("\x1b\r")), show({KeyPress{27, 1}, KeyPress{13, 28}}));
  // Alt-O and Alt-[ wait for the time-out, as they start sequences.
  EXPECT_EQ(show(feed_whole("\x1bO")), show({KeyPress{0, 24}}));
  EXPECT_EQ(show(feed_whole("\x1b[")), show({KeyPress{0, 26}}));
}

TEST(KeyDecoder, UnknownAndCutSequencesAreSwallowed) {
  const char* unknown[] = {
      "\x1b[1;3A",      // Alt-Up
      "\x1b[1;2P",      // Shift-F1
      "\x1b[200~",      // bracketed paste start
      "\x1b[E",         // keypad 5
      "\x1bOE",
      "\x1bO5D",        // an old xterm's modified key
      "\x1b[99;99;99~",
      "\x1b[2$",        // rxvt Shift-Insert
      "\x1b[[Z",        // no such console key
      "\x1b[I",         // focus in
      "\x1b!",          // Alt with punctuation
  };
  for (const char* u : unknown) expect_all_ways(std::string(u) + "k", {KeyPress{'k', 37}}, u);
  // Cut short: the held part is dropped at the time-out.
  const char* cut[] = {"\x1b[1;5", "\x1b[5", "\x1b[[", "\x1b[1"};
  for (const char* c : cut) EXPECT_EQ(show(feed_whole(c)), "") << c;
  // A sequence broken by a control byte gives up there; the byte counts.
  EXPECT_EQ(show(feed_whole("\x1b[1\r")), show({KeyPress{13, 28}}));
}

TEST(KeyDecoder, Utf8BecomesCp437OrNothing) {
  struct Utf8Case {
    std::string bytes;
    uint32_t code_point;
  };
  const Utf8Case cases[] = {
      {"\xc3\xa9", 0xE9},            // é
      {"\xc3\xbc", 0xFC},            // ü
      {"\xe2\x94\x80", 0x2500},      // box drawing ─
      {"\xe4\xb8\xad", 0x4E2D},      // 中: not in CP437
      {"\xf0\x9f\x98\x80", 0x1F600},  // an emoji: not in CP437
  };
  for (const Utf8Case& c : cases) {
    int ch = unicode_to_cp437(c.code_point);
    Keys expected;
    if (ch > 0) expected.push_back(KeyPress{static_cast<uint8_t>(ch), 0});
    expect_all_ways(c.bytes, expected, "U+" + std::to_string(c.code_point));
    expected.push_back(KeyPress{'k', 37});
    expect_all_ways(c.bytes + "k", expected, "U+" + std::to_string(c.code_point) + " then k");
  }
  // Broken UTF-8: stray continuation bytes, a lead without its tail,
  // overlong forms and surrogates give nothing and take nothing else along.
  const char* broken[] = {"\x80", "\xbf\xbf", "\xc3", "\xe2\x94", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xff",
                          "\xf8\x88\x80\x80\x80"};
  for (const char* b : broken) {
    EXPECT_EQ(show(feed_whole(b)), "") << "broken";
    EXPECT_EQ(show(feed_whole(std::string(b) + "k")), show({KeyPress{'k', 37}}));
  }
  EXPECT_EQ(show(feed_whole("\xc3" "k")), show({KeyPress{'k', 37}}));
}

TEST(KeyDecoder, TableIsSortedAndNoEntryStartsAnother) {
  auto table = key_sequences();
  ASSERT_FALSE(table.empty());
  for (size_t i = 0; i < table.size(); ++i) {
    std::string a = table[i].bytes;
    EXPECT_EQ(a[0], '\x1b');
    EXPECT_GE(a.size(), 3u);
    if (i + 1 < table.size()) {
      EXPECT_LT(a, std::string(table[i + 1].bytes)) << "order at " << i;
    }
    for (size_t j = 0; j < table.size(); ++j) {
      std::string b = table[j].bytes;
      if (i != j) {
        EXPECT_NE(b.compare(0, a.size(), a), 0) << "prefix: " << i << " " << j;
      }
    }
  }
}

TEST(KeyDecoder, GarbageNeverLeaksEscapeBytesAsText) {
  // A stream of mixed junk: whatever comes out, no ESC-introduced byte
  // appears as an ordinary '[' or 'O' key, and the decoder ends empty.
  std::string junk = "\x1b[\x1b[[\x1bO\x1b[1;\x1b\x1b[99999999999999999999~\x1b[A";
  Keys keys = feed_whole(junk);
  for (const KeyPress& k : keys) {
    EXPECT_NE(k.ch, '[');
    EXPECT_NE(k.ch, 'O');
  }
  EXPECT_EQ(keys.back(), (KeyPress{G, 72}));
  KeyDecoder d;
  Keys out;
  d.feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), &out);
  d.expire(&out);
  EXPECT_FALSE(d.pending());
}

}  // namespace
