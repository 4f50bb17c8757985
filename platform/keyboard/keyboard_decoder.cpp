// Terminal input bytes -> (character byte, PC scan code).
//
// Known escape sequences come from one sorted table covering xterm (normal
// and application cursor mode), tmux, the Linux console and rxvt. Anything
// else that starts with ESC is parsed by the shape of CSI (ESC [ params
// intermediates final) and SS3 (ESC O params final) sequences and dropped
// whole, so an unknown key never arrives as stray text. ESC followed by a
// letter or digit is Alt with that key; a lone ESC is Esc once the caller
// says the ESC time-out has passed (expire).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/keyboard_table.h"

namespace platform {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDel = 0x7F;
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kGrey = 224;  // character byte of the separate cursor block

// PC scan codes (set 1).
enum Scan : uint8_t {
  kScanEsc = 1,
  kScanBackspace = 14,
  kScanTab = 15,
  kScanEnter = 28,
  kScanSpace = 57,
  kScanF1 = 59,
  kScanHome = 71,
  kScanUp = 72,
  kScanPgUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPgDn = 81,
  kScanIns = 82,
  kScanDel = 83,
  kScanCtrlLeft = 115,
  kScanCtrlRight = 116,
  kScanCtrlEnd = 117,
  kScanCtrlPgDn = 118,
  kScanCtrlHome = 119,
  kScanAlt1 = 120,
  kScanCtrlPgUp = 132,
  kScanCtrlUp = 141,
  kScanCtrlDown = 145,
  kScanF11 = 133,
  kScanF12 = 134,
  kScanBackTab = 15,
};

constexpr KeyPress fkey(int n) { return KeyPress{0, static_cast<uint8_t>(kScanF1 + n - 1)}; }
constexpr KeyPress grey(uint8_t scan) { return KeyPress{kGrey, scan}; }

// Sorted by sequence (byte order); checked by the tests.
constexpr KeySequence kSequences[] = {
    {"\x1bOA", grey(kScanUp)},          // xterm application cursor mode
    {"\x1bOB", grey(kScanDown)},
    {"\x1bOC", grey(kScanRight)},
    {"\x1bOD", grey(kScanLeft)},
    {"\x1bOF", grey(kScanEnd)},
    {"\x1bOH", grey(kScanHome)},
    {"\x1bOM", KeyPress{'\r', 224}},    // keypad Enter (application keypad)
    {"\x1bOP", fkey(1)},                // xterm, tmux
    {"\x1bOQ", fkey(2)},
    {"\x1bOR", fkey(3)},
    {"\x1bOS", fkey(4)},
    {"\x1bOX", KeyPress{'=', 13}},
    {"\x1bOa", grey(kScanCtrlUp)},      // rxvt
    {"\x1bOb", grey(kScanCtrlDown)},
    {"\x1bOc", grey(kScanCtrlRight)},   // rxvt
    {"\x1bOd", grey(kScanCtrlLeft)},    // rxvt
    {"\x1bOj", KeyPress{'*', 55}},      // the keypad in application mode:
    {"\x1bOk", KeyPress{'+', 78}},      // its keys are typed characters
    {"\x1bOl", KeyPress{',', 83}},
    {"\x1bOm", KeyPress{'-', 74}},
    {"\x1bOn", KeyPress{'.', 83}},
    {"\x1bOo", KeyPress{'/', 224}},
    {"\x1bOp", KeyPress{'0', 82}},
    {"\x1bOq", KeyPress{'1', 79}},
    {"\x1bOr", KeyPress{'2', 80}},
    {"\x1bOs", KeyPress{'3', 81}},
    {"\x1bOt", KeyPress{'4', 75}},
    {"\x1bOu", KeyPress{'5', 76}},
    {"\x1bOv", KeyPress{'6', 77}},
    {"\x1bOw", KeyPress{'7', 71}},
    {"\x1bOx", KeyPress{'8', 72}},
    {"\x1bOy", KeyPress{'9', 73}},
    {"\x1b[11~", fkey(1)},              // rxvt, vt220
    {"\x1b[12~", fkey(2)},
    {"\x1b[13~", fkey(3)},
    {"\x1b[14~", fkey(4)},
    {"\x1b[15~", fkey(5)},
    {"\x1b[17~", fkey(6)},
    {"\x1b[18~", fkey(7)},
    {"\x1b[19~", fkey(8)},
    {"\x1b[1;5A", grey(kScanCtrlUp)},     // xterm, tmux
    {"\x1b[1;5B", grey(kScanCtrlDown)},
    {"\x1b[1;5C", grey(kScanCtrlRight)},
    {"\x1b[1;5D", grey(kScanCtrlLeft)},
    {"\x1b[1;5F", grey(kScanCtrlEnd)},
    {"\x1b[1;5H", grey(kScanCtrlHome)},
    {"\x1b[1~", grey(kScanHome)},       // tmux, Linux console
    {"\x1b[20~", fkey(9)},
    {"\x1b[21~", fkey(10)},
    {"\x1b[23~", KeyPress{0, kScanF11}},
    {"\x1b[24~", KeyPress{0, kScanF12}},
    {"\x1b[2~", grey(kScanIns)},
    {"\x1b[3~", grey(kScanDel)},
    {"\x1b[4~", grey(kScanEnd)},        // tmux, Linux console
    {"\x1b[5;5~", grey(kScanCtrlPgUp)},  // xterm, tmux
    {"\x1b[5C", grey(kScanCtrlRight)},  // old xterm, screen
    {"\x1b[5D", grey(kScanCtrlLeft)},
    {"\x1b[5^", grey(kScanCtrlPgUp)},   // rxvt
    {"\x1b[5~", grey(kScanPgUp)},
    {"\x1b[6;5~", grey(kScanCtrlPgDn)},
    {"\x1b[6^", grey(kScanCtrlPgDn)},   // rxvt
    {"\x1b[6~", grey(kScanPgDn)},
    {"\x1b[7^", grey(kScanCtrlHome)},   // rxvt
    {"\x1b[7~", grey(kScanHome)},       // rxvt
    {"\x1b[8^", grey(kScanCtrlEnd)},    // rxvt
    {"\x1b[8~", grey(kScanEnd)},        // rxvt
    {"\x1b[A", grey(kScanUp)},          // xterm normal cursor mode, tmux, Linux
    {"\x1b[B", grey(kScanDown)},
    {"\x1b[C", grey(kScanRight)},
    {"\x1b[D", grey(kScanLeft)},
    {"\x1b[F", grey(kScanEnd)},
    {"\x1b[H", grey(kScanHome)},
    {"\x1b[Z", KeyPress{0, kScanBackTab}},  // Shift-Tab
    {"\x1b[[A", fkey(1)},               // Linux console
    {"\x1b[[B", fkey(2)},
    {"\x1b[[C", fkey(3)},
    {"\x1b[[D", fkey(4)},
    {"\x1b[[E", fkey(5)},
};

// PC scan codes of the US layout for the ASCII keys (shifted and control
// forms share the key's code); 0 where no key makes the byte.
constexpr uint8_t kAsciiScan[128] = {
    // 0x00-0x1F: Ctrl-@, Ctrl-A..Ctrl-Z, Esc, Ctrl-\ ...
    3,  30, 48, 46, 32, 18, 33, 34, 14, 15, 36, 37, 38, 28, 49, 24,
    25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 1,  43, 27, 7,  12,
    // 0x20-0x3F: space ! " # $ % & ' ( ) * + , - . / 0-9 : ; < = > ?
    57, 2,  40, 4,  5,  6,  8,  40, 10, 11, 9,  13, 51, 12, 52, 53,
    11, 2,  3,  4,  5,  6,  7,  8,  9,  10, 39, 39, 51, 13, 52, 53,
    // 0x40-0x5F: @ A-Z [ \ ] ^ _
    3,  30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24,
    25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 26, 43, 27, 7,  12,
    // 0x60-0x7F: ` a-z { | } ~ DEL
    41, 30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24,
    25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 26, 43, 27, 41, 14,
};

bool is_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

KeyPress ordinary(uint8_t b) {
  if (b == kDel || b == kBackspace) return KeyPress{kBackspace, kScanBackspace};
  if (b == 0) return KeyPress{0, 3};  // Ctrl-@ is a key with character 0
  return KeyPress{b, kAsciiScan[b & 0x7F]};
}

KeyPress alt_key(uint8_t b) {
  if (is_digit(b)) return KeyPress{0, static_cast<uint8_t>(b == '0' ? kScanAlt1 + 9 : kScanAlt1 + (b - '1'))};
  return KeyPress{0, kAsciiScan[b]};  // the letter's own key
}

enum class Match { kNone, kPrefix, kFull };

// Looks the held bytes up in the table: a full entry at their start, or the
// held bytes being the start of an entry.
Match lookup(const std::vector<uint8_t>& held, KeyPress* key, size_t* length) {
  std::string_view h(reinterpret_cast<const char*>(held.data()), held.size());
  // The candidates start at the first entry not below the held bytes' first
  // two bytes; entries are prefix-free, so at most one full match exists.
  auto first = std::lower_bound(std::begin(kSequences), std::end(kSequences), h.substr(0, 2),
                                [](const KeySequence& e, std::string_view v) { return std::string_view(e.bytes) < v; });
  bool prefix = false;
  for (auto it = first; it != std::end(kSequences); ++it) {
    std::string_view e(it->bytes);
    if (e.compare(0, 2, h.substr(0, 2)) != 0) break;
    if (h.size() >= e.size() && h.compare(0, e.size(), e) == 0) {
      *key = it->key;
      *length = e.size();
      return Match::kFull;
    }
    if (h.size() < e.size() && e.compare(0, h.size(), h) == 0) prefix = true;
  }
  return prefix ? Match::kPrefix : Match::kNone;
}

// The length of a CSI or SS3 sequence starting at held[0] == ESC; 0 when
// more bytes are needed. A byte that cannot belong to the sequence ends it
// before that byte (the byte is then decoded on its own).
size_t control_sequence_length(const std::vector<uint8_t>& held) {
  size_t i = 2;
  if (held[1] == '[' && held.size() > 2 && held[2] == '[') {
    // Linux console function keys: ESC [ [ letter.
    if (held.size() == 3) return 0;
    return held[3] >= 0x40 && held[3] <= 0x7E ? 4 : 3;
  }
  while (i < held.size() && held[i] >= 0x30 && held[i] <= 0x3F) ++i;  // parameters
  if (i < held.size() && held[i] == '$' && held[1] == '[') return i + 1;  // rxvt Shift-key ending
  while (i < held.size() && held[i] >= 0x20 && held[i] <= 0x2F) ++i;  // intermediates
  if (i == held.size()) return 0;
  if (held[i] >= 0x40 && held[i] <= 0x7E) return i + 1;
  return i;  // broken off: drop what was there
}

// Decodes one UTF-8 character at the start of held. Returns the bytes used
// (with *key set when there is a CP437 byte for it, *has_key false when
// not), or 0 when more bytes are needed.
size_t decode_utf8(const std::vector<uint8_t>& held, KeyPress* key, bool* has_key) {
  *has_key = false;
  uint8_t lead = held[0];
  size_t len;
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 1;  // a stray continuation byte or an invalid lead: dropped
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= held.size()) return 0;
    uint8_t b = held[i];
    if ((b & 0xC0) != 0x80) return i;  // broken character: drop its start
    cp = (cp << 6) | (b & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  if (!overlong && !invalid) {
    int ch = unicode_to_cp437(cp);
    if (ch > 0 && ch <= 0xFF) {
      *key = KeyPress{static_cast<uint8_t>(ch), 0};
      *has_key = true;
    }
  }
  return len;
}

}  // namespace

std::span<const KeySequence> key_sequences() { return std::span<const KeySequence>(kSequences); }

void KeyDecoder::feed(const uint8_t* data, size_t len, std::vector<KeyPress>* out) {
  held_.insert(held_.end(), data, data + len);
  auto consume = [&](size_t n) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  };
  while (!held_.empty()) {
    uint8_t b = held_[0];
    if (b == kEsc) {
      if (held_.size() == 1) return;  // Esc or the start of a sequence: wait
      KeyPress key;
      size_t n = 0;
      Match m = lookup(held_, &key, &n);
      if (m == Match::kFull) {
        out->push_back(key);
        consume(n);
        continue;
      }
      if (m == Match::kPrefix) return;
      uint8_t next = held_[1];
      if (next == '[' || next == 'O') {
        n = control_sequence_length(held_);
        if (n == 0) return;
        consume(n);  // an unknown key: dropped whole
        continue;
      }
      if (is_letter(next) || is_digit(next)) {
        out->push_back(alt_key(next));
        consume(2);
        continue;
      }
      if (next >= 0x20 && next < 0x7F) {
        consume(2);  // Alt with a punctuation key: no command uses it
        continue;
      }
      // ESC then a control byte, another ESC or a UTF-8 character: the ESC
      // was a key of its own.
      out->push_back(KeyPress{kEsc, kScanEsc});
      consume(1);
      continue;
    }
    if (b < 0x80) {
      out->push_back(ordinary(b));
      consume(1);
      continue;
    }
    KeyPress key;
    bool has_key = false;
    size_t n = decode_utf8(held_, &key, &has_key);
    if (n == 0) return;
    if (has_key) out->push_back(key);
    consume(n);
  }
}

void KeyDecoder::expire(std::vector<KeyPress>* out) {
  if (held_.empty()) return;
  if (held_[0] == kEsc) {
    if (held_.size() == 1) {
      out->push_back(KeyPress{kEsc, kScanEsc});
    } else if (held_.size() == 2 && (held_[1] == 'O' || held_[1] == '[')) {
      // Alt-O and Alt-[ look like the start of a sequence until the time-out.
      out->push_back(alt_key(held_[1]));
    }
    // Anything longer was a sequence cut short: dropped.
  }
  // A UTF-8 character cut short is dropped.
  held_.clear();
}

}  // namespace platform
