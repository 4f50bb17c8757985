/*
 * Collects written bytes into lines and answers each line that starts with ATD from the script,
 * through a receive queue that read() drains. An answer goes straight into that queue or into
 * delayed_, which only get_receive_queue() releases, so a caller must keep asking for the count to
 * get it. One mutex guards the script, queues, counters and event flag; the rate and line settings
 * are stored outside it.
 */
#include "fake_modem.h"

#include "core/shared_state.h"

namespace torvane::testing {

std::string FakeModem::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

int FakeModem::dial_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dials_;
}

void FakeModem::queue_received(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  if (!bytes.empty()) event_ = true;
}

void FakeModem::set_abandon_answer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  abandon_answer_ = bytes;
}

int FakeModem::read(uint8_t* buffer, size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t k = 0;
  while (k < n && !received_.empty()) {
    buffer[k++] = received_.front();
    received_.pop_front();
  }
  *got = k;
  return 0;
}

int FakeModem::write(const uint8_t* data, size_t n, size_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_.append(reinterpret_cast<const char*>(data), n);
  for (size_t i = 0; i < n; ++i) {
    // A blank before a command is the dialer giving up the last call.
    if (data[i] == ' ' && pending_line_.empty()) {
      // The blank itself is dropped, so a command after it still starts at ATD. One inside a
      // command, as in "AT Z", is kept, because the pending line is no longer empty.
      received_.insert(received_.end(), abandon_answer_.begin(), abandon_answer_.end());
      if (!abandon_answer_.empty()) event_ = true;
      continue;
    }
    if (data[i] != '\r') {
      pending_line_ += static_cast<char>(data[i]);
      continue;
    }
    bool dial = pending_line_.rfind("ATD", 0) == 0;
    std::string line = pending_line_ + "\r";
    pending_line_.clear();
    if (!dial) continue;
    ++dials_;
    // A dial past the end of the script is counted and changes nothing else.
    if (outcomes_.empty()) continue;
    DialOutcome outcome = outcomes_.front();
    outcomes_.pop_front();
    std::string now = outcome.echo ? line : std::string();
    if (outcome.at_once) now += outcome.answer;
    received_.insert(received_.end(), now.begin(), now.end());
    if (!now.empty()) event_ = true;
    delayed_ = outcome.at_once ? std::string() : outcome.answer;
    queries_since_dial_ = 0;
    if (outcome.carrier) shared().carrier_present = platform::kCarrierDetect;
    // Set afresh by each scripted dial, so an outcome without carrier drops the signal; the shared
    // flag above is only ever raised here.
    carrier_signal_ = outcome.carrier || outcome.carrier_signal_only;
  }
  *written = n;
  return 0;
}

int FakeModem::set_bit_rate(uint16_t rate) {
  bit_rate = rate;
  return 0;
}
int FakeModem::set_ext_bit_rate(uint32_t rate, uint8_t) {
  bit_rate = rate;
  return 0;
}
int FakeModem::get_ext_bit_rate(platform::ExtBitRate* out) {
  *out = platform::ExtBitRate{bit_rate, 110, 115200};
  return 0;
}
int FakeModem::set_line_control(const LineControlRecord& lc) {
  line_control = lc;
  return 0;
}
int FakeModem::get_line_control(LineControlRecord* out) {
  *out = line_control;
  return 0;
}
int FakeModem::set_modem_control(uint8_t, uint8_t, uint16_t* error_word) {
  if (error_word) *error_word = 0;
  return 0;
}
int FakeModem::set_dcb(const DeviceControlBlock& dcb) {
  dcb_ = dcb;
  return 0;
}
int FakeModem::get_dcb(DeviceControlBlock* out) {
  *out = dcb_;
  return 0;
}
int FakeModem::get_modem_input(uint8_t* signals) {
  std::lock_guard<std::mutex> lock(mutex_);
  *signals = carrier_signal_ ? platform::kCarrierDetect : 0;
  return 0;
}
int FakeModem::get_receive_queue(platform::QueueCount* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The answer comes a moment after the dial, as a modem's does: after the
  // dialer has emptied the queue at the start of its attempt.
  if (!delayed_.empty() && received_.empty() && ++queries_since_dial_ >= 2) {
    // Queries count only while an answer is held back and the queue is empty. An unread echo
    // therefore delays the answer until it has been read and two more queries made; the second
    // already reports the new bytes.
    received_.insert(received_.end(), delayed_.begin(), delayed_.end());
    delayed_.clear();
    event_ = true;
  }
  *out = platform::QueueCount{static_cast<uint16_t>(received_.size()), 4096};
  return 0;
}
int FakeModem::get_transmit_queue(platform::QueueCount* out) {
  *out = platform::QueueCount{0, 4096};
  return 0;
}
int FakeModem::get_event_word(uint16_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  *out = event_ ? platform::kEventCharReceived : 0;
  // Reading clears the event, so it is reported once per arrival even if bytes stay unread.
  event_ = false;
  return 0;
}

}  // namespace torvane::testing
