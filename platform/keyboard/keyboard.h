// The keyboard as the program reads it: (character byte, scan code) pairs,
// with 0 or 224 as the character byte of function and cursor keys and the PC
// scan code telling which. The terminal's input is decoded into those pairs
// by a table of xterm, tmux, Linux-console and rxvt sequences.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

struct KeyPress {
  uint8_t ch = 0;
  uint8_t scan = 0;
  bool operator==(const KeyPress&) const = default;
};

// Decodes terminal input bytes into key presses. Feed bytes as they arrive;
// an incomplete sequence is held back until more bytes come or until
// expire() is called after the ESC time-out (a lone ESC is then Esc).
//
// Cursor-block keys (arrows, Home, End, PgUp, PgDn, Ins, Del and their Ctrl
// forms) come with character byte 224, function keys and Alt keys with 0.
// Alt-letter is ESC + letter, Alt-digit ESC + digit (scan 120-129).
// Backspace (DEL or BS) is 8. Typed UTF-8 characters become their CP437
// byte (scan 0), or nothing when CP437 has none. Unknown sequences are
// dropped whole.
class KeyDecoder {
 public:
  void feed(const uint8_t* data, size_t len, std::vector<KeyPress>* out);
  // The ESC time-out passed: whatever is held becomes keys.
  void expire(std::vector<KeyPress>* out);
  bool pending() const { return !held_.empty(); }

 private:
  std::vector<uint8_t> held_;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Returns true with a key; with wait false, returns false at once when no
  // key is there.
  virtual bool read_key(KeyPress* out, bool wait) = 0;
  // Makes key the next one any read returns (a reader that took a key
  // meant for another). A keyboard that cannot (a test's own) drops it.
  virtual void put_back(KeyPress /*key*/) {}
  // Whether a key is there to be read, without taking it; with wait true,
  // waits until one is. A keyboard that cannot tell says true: a read
  // finds out.
  virtual bool key_waiting(bool /*wait*/) { return true; }
};

// How long a lone ESC waits for the rest of a sequence before it is Esc.
constexpr int kEscTimeoutMs = 25;

// Keys typed on the user's terminal (standard input in raw mode). Reads wait
// in poll, never spinning; a descriptor at its end (no keyboard) makes a
// waiting read wait for ever, as an idle keyboard would. A no-wait read that
// finds a lone ESC waits out the ESC time-out and returns Esc.
//
// When the descriptor is a terminal, its end (end of file, or the error of a
// hung-up terminal) runs the hang-up action once: the program ends as on
// SIGHUP.
class TerminalKeyboard : public Keyboard {
 public:
  explicit TerminalKeyboard(int fd);
  ~TerminalKeyboard() override;
  bool read_key(KeyPress* out, bool wait) override;
  void put_back(KeyPress key) override;
  bool key_waiting(bool wait) override;
  // What a hang-up of the terminal does (none by default).
  void set_hang_up_action(std::function<void()> action);
  // Raw mode on (no echo, no signals from Ctrl-C/Ctrl-Z turned into keys
  // except as the Ctrl-C handler wants) and off again.
  int enter_raw_mode();
  void leave_raw_mode();

  struct Impl;

 private:
  // A read, or with take false a look that leaves the key queued.
  bool next_key(KeyPress* out, bool wait, bool take);
  std::unique_ptr<Impl> impl_;
};

// A queue of key pairs for tests; a waiting read on an empty queue blocks
// until a key is pushed.
class ScriptedKeyboard : public Keyboard {
 public:
  void push(KeyPress key);
  void push_text(const char* text);  // ordinary keys, scan 0
  bool read_key(KeyPress* out, bool wait) override;
  void put_back(KeyPress key) override;
  bool key_waiting(bool wait) override;
  size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::deque<KeyPress> keys_;
};

// The keyboard the program reads; tests install a ScriptedKeyboard.
Keyboard& keyboard();
void set_keyboard(Keyboard* keyboard);

}  // namespace platform
