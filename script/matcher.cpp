// The script matcher: looks at the recently received text, notices the
// remote's UUCP greeting, and fires the whenever rules that match and the
// waitfor rule whose turn it is.
#include <atomic>
#include <cstring>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "script/runtime.h"
#include "script/script_text.h"
#include "script/send.h"

namespace torvane {

namespace {

constexpr char kGreetingMarker[] = "\x10Shere";
constexpr char kGreetingName[] = "Shere=";
constexpr int kNameWindow = 256;  // the part of the greeting that can hold the name

// Trimming bounds: the text is cut at the start of a call when it is long,
// and again at its end, so that it never grows without a rule firing.
constexpr size_t kTrimBeforeAbove = 100;
constexpr size_t kTrimBeforeDrop = 50;
constexpr size_t kTrimAfterAbove = 256;
constexpr size_t kTrimAfterDrop = 128;

std::atomic<bool> paused{false};

char* line() { return shared().received_line; }

void drop_front(char* text, size_t count) {
  size_t len = strlen(text);
  if (count >= len) {
    text[0] = 0;
    return;
  }
  memmove(text, text + count, len - count + 1);
}

bool found(const char* text, const char* part) { return part[0] != 0 && find_text(0, text, part) != -1; }

enum class Split { none, both, either };

// Tests a rule's pattern against the text: "A&&B" needs both halves, "A||B"
// either, anything else the whole pattern. The pattern itself is not changed.
bool pattern_matches(const char* pattern, const char* text, Split* split) {
  const char* cut = strstr(pattern, "&&");
  *split = Split::both;
  if (cut == nullptr) {
    cut = strstr(pattern, "||");
    *split = Split::either;
  }
  if (cut == nullptr) {
    *split = Split::none;
    return found(text, pattern);
  }
  char first[kPatternCapacity];
  script_text::copy_bounded(first, sizeof first, pattern, static_cast<size_t>(cut - pattern));
  const char* second = cut + 2;
  if (*split == Split::both) return found(text, first) && found(text, second);
  return found(text, first) || found(text, second);
}

// The remote UUCP system's greeting: DLE "Shere", mostly "Shere=" and its
// name. A conversation sends the outgoing mail, so only the system that
// the script of this call names in called_hostname gets one; like uucico,
// the program talks only to systems it knows. Any other greeting (another
// name, no name, no UUCP names set) is shown as a notice and taken out of
// the text, and the terminal goes on with the rest. Returns true when the
// conversation was asked for.
bool take_greeting() {
  char* text = line();
  int at = find_text(0, text, kGreetingMarker);
  if (at < 0) return false;
  drop_front(text, static_cast<size_t>(at) + 1);
  SharedState& s = shared();
  size_t greeting = strlen(kGreetingMarker) - 1;  // "Shere"
  char name[kNameWindow] = "";
  size_t prefix = strlen(kGreetingName);
  if (strncmp(text, kGreetingName, prefix) == 0) {
    // The name ends at the greeting's closing zero byte (a blank by now);
    // whatever the line carried after it is not part of the name.
    const char* from = text + prefix;
    from += strspn(from, " ");
    size_t len = 0;
    while (from[len] != 0 && static_cast<unsigned char>(from[len]) > ' ') ++len;
    script_text::copy_bounded(name, sizeof name, from, len);
    greeting = static_cast<size_t>(from + len - text);
  }
  if (name[0] != 0 && strcmp(name, s.called_hostname) == 0) {
    s.uucp_requested.store(1);
    return true;
  }
  if (text[greeting] == ' ') ++greeting;
  drop_front(text, greeting);
  show_message("\r\n UUCP greeting from \"%s\" ignored: no UUCP system expected under that name\r\n", name);
  return false;
}

constexpr char kEsc = '\x1b';
constexpr char kBell = '\x07';

bool in_range(char c, int low, int high) {
  const int byte = static_cast<unsigned char>(c);
  return byte >= low && byte <= high;
}

// The length of the screen-control sequence that starts with the ESC at
// `at`, or 0 when it is not complete yet (cut at the end of a received
// block: it waits for its rest) or is no sequence at all. Boards change
// colours inside a prompt's word, and hosts send more than colours around
// it: the character set chosen back (ESC ( B of tput sgr0), the cursor
// saved and restored (ESC 7, ESC 8), keypad modes (ESC =), titles (ESC ]),
// and control sequences whose last byte is no letter (ESC [ 2 @, ESC [ 5 ~).
// Each ends where a terminal ends it, so the text behind it stays whole.
size_t sequence_length(const char* at) {
  const char kind = at[1];
  if (kind == '[') {
    // Parameters and intermediates (control characters among them are
    // done by a terminal on the way), then one final byte from @ to ~.
    // Anything else is no control sequence and stays as text.
    size_t n = 2;
    while (in_range(at[n], 0x20, 0x3f) || (in_range(at[n], 0x01, 0x1f) && at[n] != kEsc)) ++n;
    return in_range(at[n], 0x40, 0x7e) ? n + 1 : 0;
  }
  if (kind == ']' || kind == 'P' || kind == '^' || kind == '_' || kind == 'X') {
    // A title or other string: up to BEL or ESC backslash.
    for (size_t n = 2; at[n] != 0; ++n) {
      if (at[n] == kBell) return n + 1;
      if (at[n] == kEsc && at[n + 1] == '\\') return n + 2;
    }
    return 0;
  }
  // ESC, any intermediates (blank to slash), one final byte from 0 to ~.
  size_t n = 1;
  while (in_range(at[n], 0x20, 0x2f)) ++n;
  return in_range(at[n], 0x30, 0x7e) ? n + 1 : 0;
}

// Removes the screen-control sequences from the text; a sequence cut at
// the end of a received block stays until the rest of it arrives.
void strip_escape_sequences(char* text) {
  char* to = text;
  const char* from = text;
  while (*from != 0) {
    size_t skip = *from == kEsc ? sequence_length(from) : 0;
    if (skip != 0) {
      from += skip;
      continue;
    }
    *to++ = *from++;
  }
  *to = 0;
}

bool nothing_to_match(const SharedState& s) {
  uint16_t whenever = s.whenever_count.load();
  uint16_t waitfor = s.waitfor_count.load();
  if (whenever == 0 && waitfor == 0) return true;
  return whenever == 0 && s.waitfor_cursor.load() >= waitfor;
}

// Rule actions always go to the modem, whatever an echo on another thread
// is doing; send_text works on a copy, so a key macro may read a new script
// into the table the action came from.
void run_action(const char* action) { send_text(action, SendTarget::port); }

bool line_end(char c) { return c == '\r' || c == '\n'; }

// A modem behind a port server (tcp://, telnet://) keeps the connection,
// the line's only carrier, up when the call ends: its NO CARRIER result,
// on a line of its own, is all the line says of the lost call. The call is
// over then, as after a lost carrier signal (a rule's redial makes a new
// one).
bool modem_ended_call(SharedState& s, const char* text) {
  if (!platform::serial_carrier_is_connection(s.com_handle.load())) return false;
  const char kResult[] = "NO CARRIER";
  const size_t len = strlen(kResult);
  for (const char* at = strstr(text, kResult); at != nullptr; at = strstr(at + 1, kResult)) {
    const bool starts_line = at == text || line_end(at[-1]);
    const bool ends_line = at[len] == 0 || line_end(at[len]);
    if (starts_line && ends_line) {
      s.connected.store(0);
      return true;
    }
  }
  return false;
}

void run_whenever_rules(SharedState& s) {
  char* text = line();
  for (int i = 0; i < s.whenever_count.load() && i < kScriptTableSize; ++i) {
    if (text[0] == 0) return;
    const ScriptEntry& rule = s.whenever_table[i];
    Split split;
    if (!pattern_matches(rule.pattern, text, &split)) continue;
    bool run = true;
    if (split == Split::none) {
      // CONNECT and NO CARRIER rules belong to the dialled connection:
      // the modem's own texts going by on the display do not count.
      bool carrier = s.carrier_present.load() != 0;
      bool connected = s.connected.load() != 0;
      if (strstr(rule.pattern, "CONNECT"))
        run = carrier && connected && s.connect_by_dialer.load() != 0;
      else if (strstr(rule.pattern, "NO CARRIER"))
        run = connected && (!carrier || modem_ended_call(s, text));
    }
    if (run) run_action(rule.action);
    text[0] = 0;
  }
}

void run_waitfor_rule(SharedState& s) {
  char* text = line();
  uint16_t cursor = s.waitfor_cursor.load();
  if (cursor >= s.waitfor_count.load() || cursor >= kScriptTableSize) return;
  const ScriptEntry& rule = s.waitfor_table[cursor];
  Split split;
  if (!pattern_matches(rule.pattern, text, &split)) return;
  // The turn passes on before the action runs: an action that reads another
  // script starts that script at its first waitfor rule.
  s.waitfor_cursor.store(static_cast<uint16_t>(cursor + 1));
  run_action(rule.action);
  text[0] = 0;
}

}  // namespace

void set_matcher_paused(bool value) { paused.store(value); }
bool matcher_paused() { return paused.load(); }

void run_matcher() {
  SharedState& s = shared();
  char* text = line();
  if (paused.load()) {
    text[0] = 0;
    return;
  }
  // A greeting that is not for us leaves the rest of the text to the rules;
  // a second one in the same text is looked at in turn.
  while (find_text(0, text, kGreetingMarker) >= 0)
    if (take_greeting()) return;
  if (nothing_to_match(s)) {
    text[0] = 0;
    return;
  }
  if (text[0] == 0) return;
  if (strlen(text) > kTrimBeforeAbove) drop_front(text, kTrimBeforeDrop);
  strip_escape_sequences(text);
  if (s.case_dependent.load() == 0) upper_case(text);
  run_whenever_rules(s);
  run_waitfor_rule(s);
  if (strlen(text) > kTrimAfterAbove) drop_front(text, kTrimAfterDrop);
}

}  // namespace torvane
