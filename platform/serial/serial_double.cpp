/*
 * Plays a serial line with two in-memory byte queues: a test feeds one and inspects the other
 * while the program calls the SerialBackend operations. One mutex guards the queues and settings,
 * and changed_ wakes sleepers on a push, a write, a close or an interrupt. Backend operations
 * other than close and interrupt_wait first pass through enter, which counts the call and may end
 * it with an error before it takes effect.
 */
#include "platform/serial/serial_double.h"

#include <algorithm>
#include <chrono>

namespace platform {

// The tty backend starts from the same block: DTR and RTS on, and a read time-out of 10 * 10 = 100
// ms.
SerialDouble::SerialDouble() { dcb_ = DeviceControlBlock{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13}; }

void SerialDouble::push_received(const std::string& bytes) {
  push_received(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void SerialDouble::push_received(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  rx_.insert(rx_.end(), data, data + n);
  if (n) arrived_ = true;
  changed_.notify_all();
}

std::string SerialDouble::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tx_;
}

std::string SerialDouble::take_written() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  // Only the text is emptied; tx_total_ keeps counting. After 5 bytes written and taken,
  // wait_written(8) needs just 3 more.
  out.swap(tx_);
  return out;
}

bool SerialDouble::wait_written(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return tx_total_ >= n; });
}

void SerialDouble::set_carrier(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  carrier_ = on;
}

void SerialDouble::set_transmit_waiting(uint16_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  tx_waiting_ = count;
}

void SerialDouble::fail_next(const std::string& operation, int rc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc == 0)
    failures_.erase(operation);
  else
    failures_[operation] = rc;
}

int SerialDouble::calls(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

bool SerialDouble::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}
uint32_t SerialDouble::bit_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}
LineControlRecord SerialDouble::line_control() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lc_;
}
DeviceControlBlock SerialDouble::dcb() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dcb_;
}
bool SerialDouble::dtr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtr_;
}
bool SerialDouble::rts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rts_;
}
size_t SerialDouble::receive_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rx_.size();
}

// The count goes up first, so refused calls are counted too. A closed port answers before an
// injected failure, which then stays pending; otherwise the failure is used up by this one call.
int SerialDouble::enter(const char* operation) {
  ++calls_[operation];
  if (closed_) return kSerialInvalidHandle;
  auto it = failures_.find(operation);
  if (it == failures_.end()) return 0;
  int rc = it->second;
  failures_.erase(it);
  return rc;
}

int SerialDouble::read(uint8_t* buffer, size_t n, size_t* got) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (int rc = enter("read")) return rc;
  uint8_t mode = dcb_.timeout_flags & 0x06;
  // Units of 10 ms with a 10 ms floor: 25 gives 250 ms, 0 gives 10 ms. The deadline is fixed once,
  // so bytes trickling in do not extend it.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max(10, static_cast<int>(dcb_.read_timeout) * 10));
  size_t have = 0;
  for (;;) {
    while (have < n && !rx_.empty()) {
      buffer[have++] = rx_.front();
      rx_.pop_front();
    }
    // With 3 of 8 bytes here, mode 0x04 returns 3 and 0x02 sleeps for the other 5. A close during
    // the sleep ends the read with what it has and still returns 0.
    if (have == n || mode == 0x06 || (mode != 0x02 && have > 0) || closed_) break;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Bytes may have been pushed between the time-out and getting the mutex back, so the queue
      // is emptied once more.
      while (have < n && !rx_.empty()) {
        buffer[have++] = rx_.front();
        rx_.pop_front();
      }
      break;
    }
  }
  *got = have;
  return 0;
}

int SerialDouble::write(const uint8_t* data, size_t n, size_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("write")) return rc;
  tx_.append(reinterpret_cast<const char*>(data), n);
  tx_total_ += n;
  *written = n;
  changed_.notify_all();
  return 0;
}

void SerialDouble::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted here rather than through enter, so a repeated close still counts and fail_next has no
  // effect on it.
  ++calls_["close"];
  closed_ = true;
  dtr_ = false;
  changed_.notify_all();
}

int SerialDouble::set_bit_rate(uint16_t rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("set_bit_rate")) return rc;
  if (rate == 0) return 87;  // invalid parameter
  rate_ = rate;
  return 0;
}

int SerialDouble::set_ext_bit_rate(uint32_t rate, uint8_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("set_ext_bit_rate")) return rc;
  if (rate == 0) return 87;
  rate_ = rate;
  return 0;
}

int SerialDouble::get_ext_bit_rate(ExtBitRate* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_ext_bit_rate")) return rc;
  *out = ExtBitRate{rate_, 50, 921600};
  return 0;
}

int SerialDouble::set_line_control(const LineControlRecord& lc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("set_line_control")) return rc;
  if (lc.data_bits < 5 || lc.data_bits > 8 || lc.parity > 4 || lc.stop_bits > 2) return 87;
  lc_ = lc;
  return 0;
}

int SerialDouble::get_line_control(LineControlRecord* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_line_control")) return rc;
  *out = lc_;
  return 0;
}

int SerialDouble::set_modem_control(uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("set_modem_control")) return rc;
  if (on_mask & 0x01) dtr_ = true;
  if (on_mask & 0x02) rts_ = true;
  // A 0 bit in off_mask drops the line: on 0x00 with off 0xFD drops RTS alone. Drops run last, so
  // they win over a raise.
  if (!(off_mask & 0x01)) dtr_ = false;
  if (!(off_mask & 0x02)) rts_ = false;
  if (error_word) *error_word = 0;
  return 0;
}

int SerialDouble::start_transmit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enter("start_transmit");
}

int SerialDouble::set_dcb(const DeviceControlBlock& dcb) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("set_dcb")) return rc;
  dcb_ = dcb;
  return 0;
}

int SerialDouble::get_dcb(DeviceControlBlock* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_dcb")) return rc;
  *out = dcb_;
  return 0;
}

int SerialDouble::get_modem_input(uint8_t* signals) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_modem_input")) return rc;
  *signals = carrier_ ? static_cast<uint8_t>(kCarrierDetect | 0x30) : 0x30;
  return 0;
}

// The count is capped because it is 16 bits wide: 65536 waiting bytes would otherwise show as 0.
int SerialDouble::get_receive_queue(QueueCount* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_receive_queue")) return rc;
  *out = QueueCount{static_cast<uint16_t>(std::min<size_t>(rx_.size(), 0xFFFF)), 4096};
  return 0;
}

int SerialDouble::get_transmit_queue(QueueCount* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_transmit_queue")) return rc;
  *out = QueueCount{tx_waiting_, 4096};
  return 0;
}

int SerialDouble::get_event_word(uint16_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = enter("get_event_word")) return rc;
  *out = arrived_ ? kEventCharReceived : 0;
  // The flag records an arrival, not what is queued, so it can be reported once even after read
  // has emptied rx_.
  arrived_ = false;
  return 0;
}

int SerialDouble::wait_input(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (int rc = enter("wait_input")) return rc;
  changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                    [&] { return closed_ || !rx_.empty() || interrupted_.load(); });
  if (closed_) return kSerialInvalidHandle;
  // One wait uses up the interrupt, even when bytes ended that wait. An interrupt sent beforehand
  // ends the next wait at once.
  interrupted_.store(false);
  return rx_.empty() ? 1 : 0;
}

void SerialDouble::interrupt_wait() {
  {
    // The flag is atomic but still set under the mutex: otherwise it could change between a
    // waiter's test and its sleep, and the notify would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_.store(true);
  }
  changed_.notify_all();
}

}  // namespace platform
