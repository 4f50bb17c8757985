// The virtual modem's command interpreter and call state: a Hayes modem
// without any I/O of its own. Bytes from the terminal side (DTE) go in
// through dte_input(); what the modem says, what it sends to the remote and
// the calls it places go out through a HayesLine. Time is passed in, so the
// interpreter runs the same under a test's fake clock as under the real one.
//
// Not thread-safe: the owner serialises every call (the virtual modem holds
// its lock around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::vmodem {

// Result codes with their numeric (V0) values.
enum class Result : int {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

// What the line does with a dialled number, decided when dialling starts.
struct CallPlan {
  enum Kind { kUnknown, kBusy, kNoAnswer, kNoDialtone, kConnect };
  Kind kind = kUnknown;
  uint32_t answer_after_ms = 0;  // ringing before the remote answers (kConnect)
};

// The modem's surroundings.
class HayesLine {
 public:
  virtual ~HayesLine() = default;
  // Bytes for the terminal side (echo, result codes, remote data is the
  // owner's business).
  virtual void to_dte(const uint8_t* data, size_t n) = 0;
  // Bytes for the remote while a connection is on line.
  virtual void to_remote(const uint8_t* data, size_t n) = 0;
  // Called when dialling starts (the number is digits only).
  virtual CallPlan look_up(const std::string& digits) = 0;
  // Called when the number has been dialled and the remote should answer:
  // 0 = the answer comes later (call_answered / call_failed), 1 = answered
  // at once, -1 = failed at once.
  virtual int connect(const std::string& digits) = 0;
  // Ends the call or the connection attempt (idempotent).
  virtual void hang_up() = 0;
  // A line for the trace (may be ignored).
  virtual void note(const std::string&) {}
  // Extra information lines for ATIn (n >= 4); empty = ERROR.
  virtual std::vector<std::string> info(int) { return {}; }
};

// S-register numbers with a meaning here.
constexpr int kRegEscapeChar = 2;
constexpr int kRegCr = 3;
constexpr int kRegLf = 4;
constexpr int kRegBackspace = 5;
constexpr int kRegWaitCarrier = 7;   // seconds
constexpr int kRegCommaPause = 8;    // seconds
constexpr int kRegGuardTime = 12;    // fiftieths of a second
constexpr int kRegisterCount = 38;

class Hayes {
 public:
  enum class State { kCommand, kDialing, kOnline, kOnlineCommand, kAnswering };

  // call_delay_ms: the pause a real modem spends ringing and training
  // before CONNECT, and before it reports BUSY, NO DIALTONE or an
  // unreachable number.
  Hayes(HayesLine* line, uint32_t call_delay_ms);

  void dte_input(const uint8_t* data, size_t n, uint64_t now_ms);
  // Runs what is due at now_ms; call it at next_deadline() at the latest.
  void tick(uint64_t now_ms);
  // The next time tick() has work, or 0 when nothing is timed.
  uint64_t next_deadline() const;

  // Call progress, reported by the owner after connect() returned 0.
  void call_answered(uint64_t now_ms);
  void call_failed(uint64_t now_ms);
  // The remote ended an established connection (carrier lost).
  void remote_closed(uint64_t now_ms);

  void set_dtr(bool on, uint64_t now_ms);
  void set_rate(uint32_t bits_per_second) { rate_ = bits_per_second; }
  // The pause before results, for the calls placed from now on.
  void set_call_delay(uint32_t call_delay_ms) { call_delay_ms_ = call_delay_ms; }
  uint32_t rate() const { return rate_; }

  State state() const { return state_; }
  // Remote data flows to the terminal side only in this state.
  bool online() const { return state_ == State::kOnline; }
  // The carrier-detect signal as the modem reports it (&C0: always on).
  bool carrier() const;
  // A connection exists (on line or in command mode after the escape).
  bool connected() const { return state_ == State::kOnline || state_ == State::kOnlineCommand; }

  bool echo() const { return echo_; }
  bool verbose() const { return verbose_; }
  bool quiet() const { return quiet_; }
  uint8_t reg(int n) const { return (n >= 0 && n < kRegisterCount) ? s_[n] : 0; }

 private:
  enum class Hunt { kA, kT, kLine };
  enum class Phase { kNone, kDialTone, kDigits, kRinging, kWaitAnswer, kHandshake };

  void reset_settings();
  void command_byte(uint8_t b, uint64_t now);
  void online_byte(uint8_t b, uint64_t now);
  void flush_held_escape();
  void execute(const std::string& line, uint64_t now);
  void start_dial(const std::string& dial, uint64_t now);
  void end_call_to_command(Result r);
  void connect_now(uint64_t now);
  void hang_up_line();
  void result(Result r);
  void emit(const std::string& text);
  void emit_info(const std::string& text);
  std::string connect_text() const;
  uint64_t guard_ms() const { return uint64_t(s_[kRegGuardTime]) * 20; }

  HayesLine* line_;
  uint32_t call_delay_ms_;
  uint32_t rate_ = 9600;

  State state_ = State::kCommand;
  bool dtr_ = true;

  // settings
  uint8_t s_[kRegisterCount] = {};
  bool echo_ = true;
  bool quiet_ = false;
  bool verbose_ = true;
  int dcd_mode_ = 1;   // &C
  int dtr_mode_ = 2;   // &D
  int x_level_ = 4;    // X
  int current_reg_ = 0;

  // command line assembly
  Hunt hunt_ = Hunt::kA;
  std::string buffer_;
  bool overflow_ = false;
  std::string last_line_;

  // dialling
  Phase phase_ = Phase::kNone;
  uint64_t phase_deadline_ = 0;
  uint64_t carrier_deadline_ = 0;   // S7, from the end of dialling
  CallPlan plan_;
  std::string digits_;
  std::string pending_digits_;      // dialled with ';', still off hook
  std::string last_number_;
  bool return_to_command_ = false;

  // escape sequence (+++) while on line
  uint64_t last_data_ms_ = 0;
  uint64_t last_plus_ms_ = 0;
  int plus_count_ = 0;
  std::string held_;
};

// Reduces a dial string to the digits that select a number.
std::string dial_digits(const std::string& dial);

}  // namespace platform::vmodem
