// A modem on the serial interface for the dialer's tests: each dial command
// written to it takes the next scripted outcome (text the modem answers,
// or the carrier coming up).
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "platform/serial/serial.h"

namespace torvane::testing {

struct DialOutcome {
  std::string answer;    // bytes the modem sends after the dial command
  bool carrier = false;  // the carrier comes up
  // The modem raises its carrier line, but the carrier watch has not
  // looked yet: only a query of the modem signals sees it.
  bool carrier_signal_only = false;
  // The modem echoes the dial command (E1) before its answer.
  bool echo = false;
  // The answer comes at once, within the dialer's first second, instead of
  // after the dialer has started its attempt.
  bool at_once = false;
};

class FakeModem : public platform::SerialBackend {
 public:
  explicit FakeModem(std::deque<DialOutcome> outcomes) : outcomes_(std::move(outcomes)) {}

  std::string written() const;
  int dial_count() const;
  void queue_received(const std::string& bytes);
  // What the modem says when a blank gives up a call (a real modem's
  // NO CARRIER); nothing by default.
  void set_abandon_answer(const std::string& bytes);

  int read(uint8_t* buffer, size_t n, size_t* got) override;
  int write(const uint8_t* data, size_t n, size_t* written) override;
  void close() override {}
  int set_bit_rate(uint16_t rate) override;
  int set_ext_bit_rate(uint32_t rate, uint8_t) override;
  int get_ext_bit_rate(platform::ExtBitRate* out) override;
  int set_line_control(const LineControlRecord& lc) override;
  int get_line_control(LineControlRecord* out) override;
  int set_modem_control(uint8_t, uint8_t, uint16_t* error_word) override;
  int start_transmit() override { return 0; }
  int set_dcb(const DeviceControlBlock& dcb) override;
  int get_dcb(DeviceControlBlock* out) override;
  int get_modem_input(uint8_t* signals) override;
  int get_receive_queue(platform::QueueCount* out) override;
  int get_transmit_queue(platform::QueueCount* out) override;
  int get_event_word(uint16_t* out) override;

  uint32_t bit_rate = 0;
  LineControlRecord line_control{};

 private:
  mutable std::mutex mutex_;
  std::deque<DialOutcome> outcomes_;
  std::string written_;
  std::string pending_line_;
  std::string delayed_;
  std::string abandon_answer_;
  int queries_since_dial_ = 0;
  std::deque<uint8_t> received_;
  bool event_ = false;
  int dials_ = 0;
  bool carrier_signal_ = false;
  DeviceControlBlock dcb_{};
};

}  // namespace torvane::testing
