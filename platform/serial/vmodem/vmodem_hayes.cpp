// Hayes command interpreter of the virtual modem. It follows what common
// modems of the V.32bis/V.34 era did: a command line starts with "AT" (any
// case), blanks in it are ignored, several commands share a line, the line
// ends with the S3 character, S5 edits it, and "A/" repeats the last line.
#include "platform/serial/vmodem/vmodem_hayes.h"

#include <cctype>
#include <cstdio>

namespace platform::vmodem {

namespace {

constexpr size_t kMaxLine = 255;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

bool is_flow_control(uint8_t byte) {
  const uint8_t b = byte & 0x7F;
  return b == kXon || b == kXoff;
}

// Numeric CONNECT codes for the DTE rate, as the common Hayes-compatible
// table has them; rates outside it report the plain code 1.
int connect_code(uint32_t rate) {
  struct Row {
    uint32_t rate;
    int code;
  };
  static constexpr Row kRows[] = {
      {300, 1},     {1200, 5},    {2400, 10},   {4800, 11},  {9600, 12},  {7200, 13},
      {12000, 14},  {14400, 15},  {19200, 16},  {38400, 17}, {57600, 18}, {115200, 19},
  };
  for (const Row& r : kRows) {
    if (r.rate == rate) return r.code;
  }
  return 1;
}

const char* result_text(Result r) {
  switch (r) {
    case Result::kOk: return "OK";
    case Result::kConnect: return "CONNECT";
    case Result::kRing: return "RING";
    case Result::kNoCarrier: return "NO CARRIER";
    case Result::kError: return "ERROR";
    case Result::kNoDialtone: return "NO DIALTONE";
    case Result::kBusy: return "BUSY";
    case Result::kNoAnswer: return "NO ANSWER";
  }
  return "ERROR";
}

// Reads a decimal parameter at line[*pos]; none gives 0. False when the
// value does not fit a byte.
bool read_number(const std::string& line, size_t* pos, int* value) {
  // The limit is tested after each digit, so v never gets past 2559 and cannot overflow; "256"
  // fails on its third digit. No digits at all is success with 0, which makes "ATE" the same as
  // "ATE0".
  int v = 0;
  while (*pos < line.size() && std::isdigit(static_cast<unsigned char>(line[*pos]))) {
    v = v * 10 + (line[*pos] - '0');
    if (v > 255) return false;
    ++*pos;
  }
  *value = v;
  return true;
}

}  // namespace

std::string dial_digits(const std::string& dial) {
  std::string out;
  for (char c : dial) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

Hayes::Hayes(HayesLine* line, uint32_t call_delay_ms) : line_(line), call_delay_ms_(call_delay_ms) {
  reset_settings();
}

// Touches settings only: the call state, the line buffer and the remembered numbers stay, so &F in
// online command mode does not drop the call.
void Hayes::reset_settings() {
  for (uint8_t& r : s_) r = 0;
  s_[kRegEscapeChar] = '+';
  s_[kRegCr] = 13;
  s_[kRegLf] = 10;
  s_[kRegBackspace] = 8;
  s_[6] = 2;                 // wait for dial tone
  s_[kRegWaitCarrier] = 50;
  s_[kRegCommaPause] = 2;
  s_[9] = 6;
  s_[10] = 14;
  s_[11] = 95;
  s_[kRegGuardTime] = 50;
  echo_ = true;
  quiet_ = false;
  verbose_ = true;
  dcd_mode_ = 1;
  dtr_mode_ = 2;
  x_level_ = 4;
  current_reg_ = 0;
}

bool Hayes::carrier() const { return dcd_mode_ == 0 || connected(); }

void Hayes::emit(const std::string& text) {
  line_->to_dte(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Hayes::emit_info(const std::string& text) {
  std::string cr(1, char(s_[kRegCr])), lf(1, char(s_[kRegLf]));
  emit(cr + lf + text + cr + lf);
}

std::string Hayes::connect_text() const {
  if (x_level_ == 0) return "CONNECT";
  return "CONNECT " + std::to_string(rate_);
}

void Hayes::result(Result r) {
  // Without call-progress detection (X0..X2) the modem cannot tell a busy
  // line or a missing dial tone from a call that never connected.
  if (r == Result::kBusy && x_level_ < 3) r = Result::kNoCarrier;
  // Busy and dial tone detection are switched apart: X2 keeps NO DIALTONE but not BUSY, X3 keeps
  // BUSY but not NO DIALTONE, and X4 keeps both.
  if (r == Result::kNoDialtone && (x_level_ == 0 || x_level_ == 1 || x_level_ == 3)) r = Result::kNoCarrier;
  if (x_level_ == 0 && r == Result::kNoAnswer) r = Result::kNoCarrier;
  line_->note(std::string("result ") + (r == Result::kConnect ? connect_text() : result_text(r)));
  if (quiet_) return;
  std::string cr(1, char(s_[kRegCr])), lf(1, char(s_[kRegLf]));
  if (verbose_) {
    emit(cr + lf + (r == Result::kConnect ? connect_text() : result_text(r)) + cr + lf);
  } else {
    // Apart from CONNECT above X0, the enumerator's own value is sent, so the values of Result are
    // what the terminal sees. With V0 and X4, a connection at 9600 sends 12 and the S3 character.
    int code = (r == Result::kConnect && x_level_ > 0) ? connect_code(rate_) : int(r);
    emit(std::to_string(code) + cr);
  }
}

void Hayes::dte_input(const uint8_t* data, size_t n, uint64_t now) {
  // The state is looked at again for each byte because a byte can change it. If one buffer holds
  // "ATD5", the S3 character and an "x", the S3 character starts the call and the x abandons it.
  for (size_t i = 0; i < n; ++i) {
    switch (state_) {
      case State::kCommand:
      case State::kOnlineCommand:
        command_byte(data[i], now);
        break;
      case State::kDialing:
      case State::kAnswering:
        // Any character abandons the call; it is not taken as a command.
        // XON and XOFF are flow control, not typing.
        if (is_flow_control(data[i])) break;
        line_->note("call abandoned by a typed character");
        end_call_to_command(Result::kNoCarrier);
        break;
      case State::kOnline:
        online_byte(data[i], now);
        break;
    }
  }
}

// Feeds a small machine: hunt_ waits for A, then for T or /, then collects a line until the S3
// character, which hands it to execute(). Bytes before the A or in a broken prefix are echoed but
// otherwise dropped.
void Hayes::command_byte(uint8_t raw, uint64_t now) {
  // XON and XOFF are flow control, not typing: a modem takes them without
  // echoing them, or a terminal that pauses its line around each block it
  // shows (the capture does) would be sent its pauses back without end.
  if (is_flow_control(raw)) return;
  const uint8_t b = raw & 0x7F;  // commands are 7-bit whatever the parity
  // Echo comes before interpretation, so the S3 character that ends "ATE0" is still echoed, ahead
  // of the result.
  if (echo_) line_->to_dte(&raw, 1);
  switch (hunt_) {
    case Hunt::kA:
      if (b == 'A' || b == 'a') hunt_ = Hunt::kT;
      return;
    case Hunt::kT:
      if (b == 'T' || b == 't') {
        hunt_ = Hunt::kLine;
        buffer_.clear();
        overflow_ = false;
      } else if (b == '/') {
        // "A/" runs at once, without waiting for the S3 character. hunt_ is reset first because
        // execute() may leave command mode.
        hunt_ = Hunt::kA;
        execute(last_line_, now);
      } else if (b != 'A' && b != 'a') {
        hunt_ = Hunt::kA;
      }
      return;
    case Hunt::kLine:
      break;
  }
  if (b == s_[kRegCr]) {
    hunt_ = Hunt::kA;
    if (overflow_) {
      // last_line_ is left alone, so "A/" after an overlong line repeats the last one that fitted.
      result(Result::kError);
      return;
    }
    last_line_ = buffer_;
    execute(buffer_, now);
    return;
  }
  if (b == s_[kRegBackspace]) {
    if (!buffer_.empty()) {
      buffer_.pop_back();
      if (echo_) {
        // The backspace itself was echoed above and moved the cursor; a blank and a second
        // backspace wipe the character from the screen.
        const uint8_t rub[2] = {' ', s_[kRegBackspace]};
        line_->to_dte(rub, 2);
      }
    }
    return;
  }
  // This test must follow the two above, since the S3 and S5 characters are normally controls
  // themselves.
  if (b < 0x20 || b == 0x7F) return;  // other controls are not part of a command
  if (b == ' ') return;                // blanks are ignored
  if (buffer_.size() >= kMaxLine) {
    overflow_ = true;
    return;
  }
  buffer_ += char(std::toupper(b));
}

// Runs the commands from left to right and sends one OK if all succeed, also for a bare "AT". The
// first bad one sends ERROR and ends the line, but those before it stay in effect: "ATE0X9" turns
// echo off and then fails. D, A and O end the line themselves, with their own result now or later.
void Hayes::execute(const std::string& line, uint64_t now) {
  line_->note("command AT" + line);
  size_t pos = 0;
  while (pos < line.size()) {
    char c = line[pos++];
    int v = 0;
    if (c == '&') {
      if (pos >= line.size()) {
        result(Result::kError);
        return;
      }
      char a = line[pos++];
      if (!read_number(line, &pos, &v)) {
        result(Result::kError);
        return;
      }
      switch (a) {
        case 'C':
          if (v > 1) { result(Result::kError); return; }
          dcd_mode_ = v;
          break;
        case 'D':
          if (v > 3) { result(Result::kError); return; }
          dtr_mode_ = v;
          break;
        case 'F':
          if (v != 0) { result(Result::kError); return; }
          reset_settings();
          break;
        case 'K':  // flow control: the virtual line never overruns
        case 'Q':
        case 'S':
        case 'W':  // there is no stored profile beyond the factory one
        case 'Y':
          break;
        case 'V': {
          char buf[160];
          std::snprintf(buf, sizeof buf, "E%d Q%d V%d X%d &C%d &D%d S07=%03d S08=%03d S12=%03d",
                        echo_ ? 1 : 0, quiet_ ? 1 : 0, verbose_ ? 1 : 0, x_level_, dcd_mode_, dtr_mode_,
                        s_[kRegWaitCarrier], s_[kRegCommaPause], s_[kRegGuardTime]);
          emit_info(buf);
          break;
        }
        default:
          result(Result::kError);
          return;
      }
      continue;
    }
    switch (c) {
      case 'D':
        start_dial(line.substr(pos), now);
        return;
      case 'A':
        if (connected()) {
          result(Result::kError);
          return;
        }
        line_->note("answering: no call is ringing");
        // Nothing moves this state on to a connection; tick() ends it with NO CARRIER after S7
        // seconds unless a typed character or a DTR drop ends it sooner.
        state_ = State::kAnswering;
        phase_ = Phase::kWaitAnswer;
        carrier_deadline_ = now + uint64_t(s_[kRegWaitCarrier]) * 1000;
        return;
      case 'O':
        if (!read_number(line, &pos, &v)) { result(Result::kError); return; }
        if (state_ != State::kOnlineCommand) {
          result(Result::kNoCarrier);
          return;
        }
        state_ = State::kOnline;
        // The guard time starts afresh, so an escape character typed right after ATO is data.
        last_data_ms_ = now;
        plus_count_ = 0;
        held_.clear();
        result(Result::kConnect);
        return;
      case 'E':
      case 'Q':
      case 'V':
      case 'H':
      case 'Z':
      case 'X':
      case 'L':
      case 'M':
      case 'I':
      case 'B':
      case 'N':
      case 'W':
        if (!read_number(line, &pos, &v)) {
          result(Result::kError);
          return;
        }
        if (c == 'E' || c == 'Q' || c == 'V') {
          // E, Q and V act at once, so the result of this very line already follows them: "ATQ1"
          // is not answered.
          if (v > 1) { result(Result::kError); return; }
          (c == 'E' ? echo_ : c == 'Q' ? quiet_ : verbose_) = (v == 1);
        } else if (c == 'H') {
          if (v > 1) { result(Result::kError); return; }
          // H1 is accepted and changes nothing. H0 ends the call without NO CARRIER; the OK of the
          // line is its only answer.
          if (v == 0) {
            hang_up_line();
            pending_digits_.clear();
            if (state_ == State::kOnlineCommand) state_ = State::kCommand;
          }
        } else if (c == 'Z') {
          // The rest of the line goes on under the factory settings: "ATZE0" resets and then turns
          // echo off.
          hang_up_line();
          pending_digits_.clear();
          state_ = State::kCommand;
          reset_settings();
        } else if (c == 'X') {
          if (v > 4) { result(Result::kError); return; }
          x_level_ = v;
        } else if (c == 'L' || c == 'M') {
          if (v > 3) { result(Result::kError); return; }
        } else if (c == 'I') {
          if (v == 0) {
            emit_info("TORVANE VMODEM");
          } else if (v == 1) {
            emit_info("000");
          } else if (v == 2) {
            emit_info("OK");
          } else if (v == 3) {
            emit_info("torvane virtual modem 1.0");
          } else {
            std::vector<std::string> lines = line_->info(v);
            if (lines.empty()) {
              result(Result::kError);
              return;
            }
            // One block, a line each, as a modem lists its settings.
            const std::string line_end = {char(s_[kRegCr]), char(s_[kRegLf])};
            std::string block;
            for (const std::string& l : lines) block += (block.empty() ? "" : line_end) + l;
            emit_info(block);
          }
        }
        break;
      case 'S': {
        if (!read_number(line, &pos, &v)) { result(Result::kError); return; }
        if (v >= kRegisterCount) { result(Result::kError); return; }
        // S only selects; '=' and '?' are commands of their own that work on the selected
        // register. "ATS7=30" is S7 followed by =30, and a later "AT?" answers 030. The check
        // above bounds the index for both.
        current_reg_ = v;
        break;
      }
      case '=': {
        if (!read_number(line, &pos, &v)) { result(Result::kError); return; }
        s_[current_reg_] = uint8_t(v);
        break;
      }
      case '?': {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", s_[current_reg_]);
        emit_info(buf);
        break;
      }
      default:
        result(Result::kError);
        return;
    }
  }
  result(Result::kOk);
}

// Only sets the call up: it gathers the digits, asks look_up() for a plan and sets a deadline. The
// call itself is made and reported by tick().
void Hayes::start_dial(const std::string& dial, uint64_t now) {
  if (connected()) {
    result(Result::kError);
    return;
  }
  // Digits left by a dial ending in ';' come first: "ATD555;" and then "ATD0100" dial 5550100.
  std::string number = pending_digits_;
  int commas = 0;
  return_to_command_ = false;
  for (size_t i = 0; i < dial.size(); ++i) {
    char c = dial[i];
    if (c >= '0' && c <= '9') {
      number += c;
    } else if (c == ',') {
      ++commas;
    } else if (c == ';') {
      return_to_command_ = true;
      break;
    } else if (c == 'L' && number.empty()) {
      // L redials only while no digit has been collected; last_number_ is set in tick() once a
      // number has been dialled in full.
      number = last_number_;
    }
    // T, P, W, @, !, R, '*', '#', A-D and punctuation select nothing here.
  }
  digits_ = number;
  line_->note("dialling " + digits_);
  state_ = State::kDialing;
  // Commas are added up and waited for before the call, wherever they stand: "ATD9,,555" with S8
  // at 2 waits 2 * 2 * 1000 = 4000 ms.
  uint64_t pause = uint64_t(commas) * s_[kRegCommaPause] * 1000;
  if (return_to_command_) {
    plan_ = CallPlan{};
    phase_ = Phase::kDigits;
    phase_deadline_ = now + pause;
    return;
  }
  plan_ = line_->look_up(digits_);
  if (plan_.kind == CallPlan::kNoDialtone) {
    phase_ = Phase::kDialTone;
    phase_deadline_ = now + call_delay_ms_;
    return;
  }
  phase_ = Phase::kDigits;
  phase_deadline_ = now + pause;
}

// Moves a call through kDigits, kRinging, kWaitAnswer and kHandshake. The steps are tested in that
// order and fall through to one another, so one late tick can carry a call through several of
// them. It also decides when an escape sequence is complete.
void Hayes::tick(uint64_t now) {
  if (state_ == State::kDialing) {
    if (phase_ == Phase::kDialTone && now >= phase_deadline_) {
      end_call_to_command(Result::kNoDialtone);
      return;
    }
    if (phase_ == Phase::kDigits && now >= phase_deadline_) {
      if (return_to_command_) {
        // Dialled and still off hook: the next D continues the number.
        pending_digits_ = digits_;
        state_ = State::kCommand;
        phase_ = Phase::kNone;
        result(Result::kOk);
        return;
      }
      last_number_ = digits_;
      pending_digits_.clear();
      // S7 counts from the end of dialling, so comma pauses do not use it up.
      carrier_deadline_ = now + uint64_t(s_[kRegWaitCarrier]) * 1000;
      phase_ = Phase::kRinging;
      switch (plan_.kind) {
        case CallPlan::kBusy:
        case CallPlan::kUnknown:
          phase_deadline_ = now + call_delay_ms_;
          break;
        case CallPlan::kNoAnswer:
          phase_deadline_ = carrier_deadline_;
          break;
        default:
          phase_deadline_ = now + plan_.answer_after_ms;
          break;
      }
    }
    // With S7 at 50 and a plan that answers after 60000 ms, this fires at 50 seconds and connect()
    // is never called.
    if (phase_ == Phase::kRinging && plan_.kind == CallPlan::kConnect && now >= carrier_deadline_ &&
        now < phase_deadline_) {
      end_call_to_command(Result::kNoCarrier);  // rang for longer than S7 allows
      return;
    }
    if (phase_ == Phase::kRinging && now >= phase_deadline_) {
      switch (plan_.kind) {
        case CallPlan::kBusy:
          end_call_to_command(Result::kBusy);
          return;
        case CallPlan::kUnknown:
          end_call_to_command(Result::kNoCarrier);
          return;
        case CallPlan::kNoAnswer:
          end_call_to_command(Result::kNoAnswer);
          return;
        default:
          break;
      }
      // Both deadlines may have passed before a late tick; the answer then comes too late and the
      // call must not be opened.
      if (now >= carrier_deadline_) {
        end_call_to_command(Result::kNoCarrier);
        return;
      }
      phase_ = Phase::kWaitAnswer;
      // A negative result is failure, a positive one an immediate answer, and 0 leaves the call
      // waiting for call_answered() or call_failed().
      int rc = line_->connect(digits_);
      if (rc < 0) {
        end_call_to_command(Result::kNoCarrier);
        return;
      }
      if (rc > 0) {
        phase_ = Phase::kHandshake;
        phase_deadline_ = now + call_delay_ms_;
      }
    }
    if (phase_ == Phase::kHandshake && now >= phase_deadline_) {
      connect_now(now);
      return;
    }
    if ((phase_ == Phase::kWaitAnswer || phase_ == Phase::kHandshake) && now >= carrier_deadline_) {
      end_call_to_command(Result::kNoCarrier);
      return;
    }
    return;
  }
  if (state_ == State::kAnswering) {
    if (now >= carrier_deadline_) end_call_to_command(Result::kNoCarrier);
    return;
  }
  if (state_ == State::kOnline && plus_count_ > 0) {
    uint64_t g = guard_ms();
    if (plus_count_ == 3 && now >= last_plus_ms_ + g) {
      line_->note("escape to command mode");
      plus_count_ = 0;
      held_.clear();
      state_ = State::kOnlineCommand;
      hunt_ = Hunt::kA;
      result(Result::kOk);
    } else if (plus_count_ < 3 && now >= last_plus_ms_ + g) {
      // Too slow between the escape characters: they were data.
      flush_held_escape();
      // Silence is counted from the last escape character, not from now, so a new sequence can
      // start at once.
      last_data_ms_ = last_plus_ms_;
    }
  }
}

// Gives the earliest time at which tick() has something to do; 0 means nothing is pending. A phase
// deadline of 0 is therefore passed on as 1.
uint64_t Hayes::next_deadline() const {
  uint64_t d = 0;
  auto take = [&d](uint64_t t) {
    if (t != 0 && (d == 0 || t < d)) d = t;
  };
  if (state_ == State::kDialing) {
    if (phase_ == Phase::kDialTone || phase_ == Phase::kDigits || phase_ == Phase::kRinging ||
        phase_ == Phase::kHandshake)
      take(phase_deadline_ ? phase_deadline_ : 1);
    if (phase_ == Phase::kWaitAnswer || phase_ == Phase::kHandshake ||
        (phase_ == Phase::kRinging && plan_.kind == CallPlan::kConnect))
      take(carrier_deadline_);
  } else if (state_ == State::kAnswering) {
    take(carrier_deadline_);
  } else if (state_ == State::kOnline && plus_count_ > 0) {
    take(last_plus_ms_ + guard_ms() + (guard_ms() == 0 ? 1 : 0));
  }
  return d;
}

void Hayes::call_answered(uint64_t now) {
  // An answer that arrives after the call was given up is ignored. The delay before CONNECT starts
  // here, but the S7 limit keeps running.
  if (state_ != State::kDialing || phase_ != Phase::kWaitAnswer) return;
  phase_ = Phase::kHandshake;
  phase_deadline_ = now + call_delay_ms_;
}

void Hayes::call_failed(uint64_t) {
  if (state_ != State::kDialing) return;
  end_call_to_command(Result::kNoCarrier);
}

void Hayes::remote_closed(uint64_t) {
  if (!connected()) return;
  line_->note("remote ended the connection");
  end_call_to_command(Result::kNoCarrier);
}

void Hayes::connect_now(uint64_t now) {
  state_ = State::kOnline;
  phase_ = Phase::kNone;
  last_data_ms_ = now;
  plus_count_ = 0;
  held_.clear();
  result(Result::kConnect);
}

void Hayes::hang_up_line() {
  if (state_ != State::kCommand || phase_ != Phase::kNone) line_->note("hang up");
  line_->hang_up();
  phase_ = Phase::kNone;
  plus_count_ = 0;
  held_.clear();
}

void Hayes::end_call_to_command(Result r) {
  hang_up_line();
  state_ = State::kCommand;
  hunt_ = Hunt::kA;
  result(r);
}

void Hayes::flush_held_escape() {
  if (!held_.empty()) line_->to_remote(reinterpret_cast<const uint8_t*>(held_.data()), held_.size());
  held_.clear();
  plus_count_ = 0;
}

// Holds back characters that may belong to an escape sequence. With a guard time of 1000 ms, the
// first must follow 1000 ms without data and each further one must come within 1000 ms of the one
// before. A fourth in a row makes all of them data, and an escape character above 127 turns the
// escape off.
void Hayes::online_byte(uint8_t b, uint64_t now) {
  const uint8_t esc = s_[kRegEscapeChar];
  const uint64_t g = guard_ms();
  if (esc <= 127 && b == esc && plus_count_ < 3) {
    bool starts = plus_count_ == 0 && now >= last_data_ms_ + g;
    bool continues = plus_count_ > 0 && (g == 0 || now < last_plus_ms_ + g);
    if (starts || continues) {
      held_ += char(b);
      ++plus_count_;
      last_plus_ms_ = now;
      // With no guard time there is no silence to wait for, so the third character completes the
      // escape now.
      if (plus_count_ == 3 && g == 0) tick(now);
      return;
    }
  }
  flush_held_escape();
  line_->to_remote(&b, 1);
  last_data_ms_ = now;
}

void Hayes::set_dtr(bool on, uint64_t now) {
  bool was = dtr_;
  dtr_ = on;
  // Only a drop from on to off acts; repeating the same level does nothing.
  if (on || !was) return;
  switch (dtr_mode_) {
    case 0:
      return;
    case 1:
      if (state_ == State::kOnline) {
        // &D1 keeps the call up, so held characters, now no escape, are sent on as data before
        // online mode is left.
        flush_held_escape();
        state_ = State::kOnlineCommand;
        hunt_ = Hunt::kA;
        result(Result::kOk);
      }
      return;
    default: {
      bool active = state_ != State::kCommand;
      line_->note("DTR dropped");
      pending_digits_.clear();
      if (active) {
        end_call_to_command(Result::kNoCarrier);
      } else {
        hang_up_line();
      }
      // The reset comes last, so NO CARRIER is still sent in the format the terminal had chosen.
      if (dtr_mode_ == 3) reset_settings();
      (void)now;
      return;
    }
  }
}

}  // namespace platform::vmodem
