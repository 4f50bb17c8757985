#include "dialing/dialer.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/line_handover.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/serial.h"
#include "script/reader.h"
#include "script/runtime.h"
#include "serial/port.h"

namespace torvane {

namespace {

// "ATDx", the longest prefix and suffix a script can set around the
// longest number, and the CR: a command cut short would lose its CR and
// the end of the number, and the modem would never dial.
constexpr size_t kDialCommandSize = 4 + (sizeof SharedState::dialprefix - 1) +
                                    (sizeof PhoneEntry::phone - 1) + (sizeof SharedState::dialsuffix - 1) + 2;
constexpr size_t kResponseLimit = 127;
constexpr uint8_t kEsc = 27;

enum class KeyCheck { go_on, recycle, connected, aborted };
enum class PassesEnd { finished, connected, aborted, line_lost };

void append(char* out, size_t capacity, const char* text) {
  size_t used = std::strlen(out);
  while (*text && used + 1 < capacity) out[used++] = *text++;
  out[used] = 0;
}

void write_to_port(const char* text) {
  size_t written = 0;
  platform::serial_write(shared().com_handle, reinterpret_cast<const uint8_t*>(text),
                         std::strlen(text), &written);
}

uint16_t waiting_bytes() {
  platform::QueueCount count{};
  if (platform::serial_get_receive_queue(shared().com_handle, &count) != 0) return 0;
  return count.waiting;
}

bool read_one(uint8_t* byte) {
  size_t got = 0;
  return platform::serial_read(shared().com_handle, byte, 1, &got) == 0 && got == 1;
}

// Folds an answer line to upper case without blanks, as the modem's words
// are compared.
void normalise(char* line) {
  size_t out = 0;
  for (size_t i = 0; line[i]; ++i) {
    if (line[i] == ' ') continue;
    line[out++] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  }
  line[out] = 0;
}

// The modem's CONNECT comes before the carrier watch's next look at the
// line (up to two seconds later); everything the remote sends meanwhile
// would be read here as answer text. Asking the modem at once hands the
// line to the terminal with the remote's first words intact.
bool carrier_after_connect(const char* normalised) {
  if (std::strncmp(normalised, "CONNECT", 7) != 0) return false;
  uint8_t signals = 0;
  if (platform::serial_get_modem_input(shared().com_handle, &signals) != 0) return false;
  if (!(signals & platform::kCarrierDetect)) return false;
  shared().carrier_present = platform::kCarrierDetect;
  return true;
}

// A line whose carrier detect says only that its connection to the port
// server is up (telnet://, tcp://) has one before any call: the modem's
// CONNECT is the carrier of the call there, and the dial waits for it as
// it waits for a modem's carrier elsewhere.
bool carrier_is_connection() { return platform::serial_carrier_is_connection(shared().com_handle); }

bool carrier_signal() {
  if (carrier_is_connection()) return false;
  uint8_t signals = 0;
  return platform::serial_get_modem_input(shared().com_handle, &signals) == 0 &&
         (signals & platform::kCarrierDetect) != 0;
}

// The carrier as the dial sees it.
bool dial_carrier() { return shared().carrier_present != 0 && !carrier_is_connection(); }

// Why no dial can go out on this line until it is opened again (no port, a
// network line whose connection is gone); empty when one can. Dialling on
// regardless would redial for ever without a word.
std::string why_no_dial() { return platform::serial_connection_lost(shared().com_handle); }

// An exit code the script asked for with its redial count ends the program
// here too: no redial can reach the number, and whoever started an
// unattended call learns that it never connected.
void tell_no_dial(const std::string& why) {
  show_message("\r\n\a Cannot dial: %s\r\n Alt-H opens the port again\r\n", why.c_str());
  const int code = shared().redialct_exit.load();
  if (script_redial_limit() >= 0 && code != 0) {
    print_error_line("Cannot dial, ending with exit code %d", code);
    show_message("\r\n");
    print_error_line("Why: %s", why.c_str());
    platform::exit_process(code);
  }
}

// The port's own error line went out on the directory screen, which the
// dial has just taken away: the terminal screen, where the call goes on at
// the line's old settings, says so.
void tell_settings_refused(const LineSettings& settings) {
  // A damaged entry's bytes are shown, not acted on.
  auto shown = [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F ? '?' : c; };
  char stop[sizeof settings.stop_bits] = {};
  for (size_t i = 0; i + 1 < sizeof stop && settings.stop_bits[i]; ++i) stop[i] = shown(settings.stop_bits[i]);
  show_message("\r\n\a The port refused the line settings of \"%s\":"
               "\r\n %u bit/s, parity %c, %d data bits, %s stop bit%s; the line keeps its own\r\n",
               shared().current_entry.name, settings.bit_rate == 1152 ? 115200u : settings.bit_rate,
               shown(settings.parity), static_cast<int>(settings.data_bits), stop, std::strcmp(stop, "1") == 0 ? "" : "s");
}

bool is_final_result(const char* normalised) {
  return std::strcmp(normalised, "BUSY") == 0 || std::strcmp(normalised, "NOCARRIER") == 0 ||
         std::strcmp(normalised, "NODIALTONE") == 0;
}

class DialWait {
 public:
  explicit DialWait(const char* dial_command) : dial_command_(dial_command) {}

  void run() {
    SharedState& s = shared();
    platform::sleep_ms(1000);
    show_message("\r\nDialing \"%s\"\r\nPress SpaceBar to recycle, ESC to abort\r\n",
                 s.current_entry.name);
    show_message("%s\r\n", dial_command_);
    int redial_attempt = 0;
    for (;;) {
      if (dial_carrier()) return connect();
      // A modem that connects within the first pause (the carrier watch
      // looks only every two seconds) has already queued its CONNECT and
      // the remote's first text: the passes read up to the CONNECT and
      // leave the rest to the terminal, where draining would lose it.
      if (!carrier_signal()) drop_echo();
      clear_response();
      PassesEnd end = run_passes();
      if (end == PassesEnd::connected) return connect();
      if (end == PassesEnd::aborted) return abort_dial();
      if (end == PassesEnd::line_lost || !why_no_dial().empty()) return line_lost();
      // Any character makes a dialling modem give up the call.
      write_to_port(" ");
      platform::KeyPress key;
      if (platform::keyboard().read_key(&key, false) && key.ch == kEsc) return abort_dial();
      if (redial_limit_ >= 0 && redial_attempt >= redial_limit_) return give_up_after_count();
      platform::sleep_ms(1700);
      show_message("Redial attempt # %d\r\n", ++redial_attempt);
      // What the modem said about the call given up (its NO CARRIER) is
      // over before the new dial; everything from here on is about it.
      early_.clear();
      uint8_t stale;
      for (uint16_t left = waiting_bytes(); left != 0 && read_one(&stale); --left) {
      }
      write_to_port(dial_command_);
      show_message("%s\r\n", dial_command_);
    }
  }

 private:
  // The start of an attempt empties the receive queue of the modem's echo
  // of the dial command, and of anything before it. What the modem said
  // after the echo (a BUSY or NO DIALTONE within the first second, or the
  // whole answer of a modem that does not echo) is kept for the passes.
  void drop_echo() {
    std::string queued;
    uint8_t byte;
    // What is queued now, not what keeps coming: on a line that never stops
    // sending, emptying until the queue is empty would never reach the key
    // check, and Esc would never be seen.
    for (uint16_t left = waiting_bytes(); left != 0 && read_one(&byte); --left)
      queued.push_back(static_cast<char>(byte));
    size_t echo = queued.rfind(dial_command_);
    if (echo != std::string::npos) queued.erase(0, echo + std::strlen(dial_command_));
    early_ = queued;
  }

  // The modem's answer: the bytes kept at the attempt's start, then the port.
  bool answer_waiting() { return !early_.empty() || waiting_bytes() != 0; }
  bool next_answer_byte(uint8_t* byte) {
    if (early_.empty()) return read_one(byte);
    *byte = static_cast<uint8_t>(early_.front());
    early_.erase(0, 1);
    return true;
  }

  PassesEnd run_passes() {
    SharedState& s = shared();
    int passes = s.carrier_wait_seconds;
    for (int pass = 0; pass < passes; ++pass) {
      if (pass == 0) clear_response();
      // What the line still holds is read first: the far end's last words
      // (a network modem's NO CARRIER) come before its connection went.
      if (!answer_waiting() && !why_no_dial().empty()) return PassesEnd::line_lost;
      if (!dial_carrier()) {
        bool result_word = false;
        // What is waiting now, not what keeps coming: a line that sends
        // without a line end would hold the pass for ever, and neither the
        // time-out nor Space would end the attempt.
        size_t budget = early_.size() + waiting_bytes();
        while (budget > 0 && answer_waiting()) {
          --budget;
          uint8_t ch;
          if (!next_answer_byte(&ch)) break;
          if (ch == '\r' || ch == '\n') {
            show_message("%s\r\n", response_);
            normalise(response_);
            result_word = is_final_result(response_);
            bool connected = carrier_after_connect(response_);
            clear_response();
            if (connected) return PassesEnd::connected;
            break;
          }
          add_to_response(ch);
          KeyCheck k = key_check();
          if (k == KeyCheck::connected) return PassesEnd::connected;
          if (k == KeyCheck::aborted) return PassesEnd::aborted;
          if (k == KeyCheck::recycle) {
            passes = pass + 1;
            break;
          }
        }
        if (result_word) return after_result_word();
        KeyCheck k = key_check();
        if (k == KeyCheck::connected) return PassesEnd::connected;
        if (k == KeyCheck::aborted) return PassesEnd::aborted;
        if (k == KeyCheck::recycle) passes = pass + 1;
        if (busy_from_event()) return after_result_word();
      }
      platform::sleep_ms(1000);
      KeyCheck k = key_check();
      if (k == KeyCheck::connected) return PassesEnd::connected;
      if (k == KeyCheck::aborted) return PassesEnd::aborted;
      if (k == KeyCheck::recycle) passes = pass + 1;
    }
    return PassesEnd::finished;
  }

  // A result word ends the passes at once, after the key check that closes
  // every pass.
  PassesEnd after_result_word() {
    KeyCheck k = key_check();
    if (k == KeyCheck::connected) return PassesEnd::connected;
    if (k == KeyCheck::aborted) return PassesEnd::aborted;
    return PassesEnd::finished;
  }

  // A character reported by the event word: the modem's BUSY may be the
  // only thing it says before it hangs up.
  bool busy_from_event() {
    uint16_t events = 0;
    if (platform::serial_get_event_word(shared().com_handle, &events) != 0) return false;
    if (!(events & platform::kEventCharReceived)) return false;
    uint8_t ch;
    if (!next_answer_byte(&ch)) return false;
    add_to_response(ch);
    if (ch != '\r' && ch != '\n') return false;
    response_[std::strlen(response_) - 1] = 0;
    normalise(response_);
    bool busy = std::strcmp(response_, "BUSY") == 0;
    clear_response();
    if (busy) show_message("\r\n BUSY\r\n");
    return busy;
  }

  KeyCheck key_check() {
    if (dial_carrier()) return KeyCheck::connected;
    platform::KeyPress key;
    if (!platform::keyboard().read_key(&key, false)) return KeyCheck::go_on;
    if (key.ch == kEsc) return KeyCheck::aborted;
    if (key.ch == ' ') {
      write_to_port(" ");
      return KeyCheck::recycle;
    }
    return KeyCheck::go_on;
  }

  void add_to_response(uint8_t ch) {
    // A line longer than the modem ever says is no result word: it is shown
    // in pieces, so that nothing the line brought is lost from the screen.
    if (response_length_ == kResponseLimit) {
      show_message("%s", response_);
      clear_response();
    }
    response_[response_length_++] = static_cast<char>(ch);
    response_[response_length_] = 0;
  }

  void clear_response() {
    response_length_ = 0;
    response_[0] = 0;
  }

  void connect() {
    SharedState& s = shared();
    s.connected = 1;
    std::strcpy(s.received_line, "CONNECT");
    s.connect_by_dialer = 1;
    run_matcher();
    s.connect_by_dialer = 0;
    // The remote's first words, read together with the CONNECT at the
    // attempt's start, are the terminal's: dropped with the dialer's copy,
    // a board's greeting or login prompt never showed.
    std::string unread;
    unread.swap(early_);
    give_line_back_with(s.dialing, unread);
    transfer_done_signal();
  }

  // The script's redial count is used up: the call was given up with the
  // blank already. An exit code asked for with the count ends the program,
  // so that whoever started an unattended call learns it never connected.
  void give_up_after_count() {
    SharedState& s = shared();
    show_message("\r\n\a Redial count of %d reached\r\n", redial_limit_);
    const int code = s.redialct_exit.load();
    if (code != 0) {
      print_error_line("Redial count of %d reached, ending with exit code %d", redial_limit_, code);
      platform::exit_process(code);
    }
    give_line_back(s.dialing);
  }

  void line_lost() {
    tell_no_dial(why_no_dial());
    give_line_back(shared().dialing);
  }

  void abort_dial() {
    show_message("\r\n\a Redial Aborted\r\n");
    write_to_port(" ");
    give_line_back(shared().dialing);
  }

  const char* dial_command_;
  const int redial_limit_ = script_redial_limit();
  std::string early_;
  char response_[kResponseLimit + 1] = {};
  size_t response_length_ = 0;
};

}  // namespace

char keypad_digit(char letter) {
  static const char kDigits[] = "22233344455566670778889990";  // A..Z; Q and Z give none
  int upper = std::toupper(static_cast<unsigned char>(letter));
  if (upper < 'A' || upper > 'Z') return 0;
  return kDigits[upper - 'A'] == '0' ? 0 : kDigits[upper - 'A'];
}

void build_dial_command(char* out, size_t capacity, char method, const char* prefix,
                        const char* phone, const char* suffix) {
  out[0] = 0;
  append(out, capacity, method == 'P' ? "ATDP" : "ATDT");
  if (*prefix) append(out, capacity, prefix);
  char digits[64] = {};
  size_t n = 0;
  for (const char* p = phone; *p && n + 1 < sizeof digits; ++p) {
    char c = *p;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == ',' || c == '#' || c == '*') {
      digits[n++] = c;
    } else if (char d = keypad_digit(c)) {
      digits[n++] = d;
    }
  }
  append(out, capacity, digits);
  if (*suffix) append(out, capacity, suffix);
  append(out, capacity, "\r");
}

void dial_entry(char method, int entry_number, void (*leave_screen)()) {
  SharedState& s = shared();
  char dial_command[kDialCommandSize];
  read_script(entry_number);
  if (std::string why = why_no_dial(); !why.empty()) {
    if (leave_screen) leave_screen();
    tell_no_dial(why);
    return;
  }
  const PhoneEntry& entry = s.current_entry;
  LineSettings settings{};
  settings.bit_rate = entry.bit_rate;
  settings.parity = entry.parity;
  settings.data_bits = entry.data_bits;
  std::memcpy(settings.stop_bits, entry.stop_bits, sizeof settings.stop_bits);
  settings.stop_bits[sizeof settings.stop_bits - 1] = 0;
  const bool refused = apply_line_settings(settings) != 0;
  build_dial_command(dial_command, sizeof dial_command, method, s.dialprefix, entry.phone,
                     s.dialsuffix);
  show_message("\r\n");
  // The line is the dialer's before the command goes out, so that an
  // answer at once cannot land in a read of the display thread.
  take_line(s.dialing);
  write_to_port(dial_command);
  if (leave_screen) leave_screen();
  if (refused) tell_settings_refused(settings);
  DialWait(dial_command).run();
  give_line_back(s.dialing);
}

void set_carrier_wait() {
  SharedState& s = shared();
  char answer[5] = {};
  save_screen_and_clear();
  show_message("\r\nNew Wait-for-carrier time (current=%d seconds) (range 10 to 255) => ",
               static_cast<int>(s.carrier_wait_seconds));
  int row, column;
  get_cursor(&row, &column);
  input_line(answer, row, column, 4);
  char digits[5] = {};
  size_t n = 0;
  bool all_digits = true;
  for (const char* p = answer; *p; ++p) {
    if (*p == ' ') continue;
    if (!std::isdigit(static_cast<unsigned char>(*p))) all_digits = false;
    digits[n++] = *p;
  }
  bool changed = false;
  if (n > 0 && all_digits) {
    int seconds = std::atoi(digits);
    if (seconds < 10 || seconds > 255) {
      ring_bell();
    } else {
      s.carrier_wait_seconds = static_cast<int16_t>(seconds);
      char command[16];
      std::snprintf(command, sizeof command, "ATS7=%d\r", seconds);
      write_to_port(command);
      changed = true;
    }
  }
  if (!changed) {
    ring_bell();
    show_message("No Change!");
    platform::sleep_ms(1000);
  }
  restore_screen();
}

}  // namespace torvane
