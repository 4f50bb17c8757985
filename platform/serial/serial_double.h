// A serial port in memory for tests: the test plays the far end. It pushes
// bytes to be received, reads back what the program wrote, sets the carrier
// and the queue counts, and checks which settings were applied and how often
// each operation ran.
//
// Reads keep the time-out byte of the device control block as the tty
// backend does (0x04: at least one byte or the read time-out; 0x02: all
// bytes asked for or the time-out; 0x06: no wait), waking as soon as bytes
// are pushed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/serial/serial.h"

namespace platform {

class SerialDouble : public SerialBackend {
 public:
  SerialDouble();

  // --- the far end
  void push_received(const std::string& bytes);
  void push_received(const uint8_t* data, size_t n);
  std::string written() const;       // everything written so far
  std::string take_written();        // and forget it
  // Waits until at least n bytes have been written in all (0 when they were
  // not there by the deadline).
  bool wait_written(size_t n, int timeout_ms) const;
  void set_carrier(bool on);
  void set_transmit_waiting(uint16_t count);
  // The next call of the named operation ("read", "write", "set_dcb", ...)
  // fails with rc; 0 clears it.
  void fail_next(const std::string& operation, int rc);

  // --- what the program did
  int calls(const std::string& operation) const;
  bool closed() const;
  uint32_t bit_rate() const;
  LineControlRecord line_control() const;
  DeviceControlBlock dcb() const;
  bool dtr() const;
  bool rts() const;
  size_t receive_waiting() const;

  // --- SerialBackend
  int read(uint8_t* buffer, size_t n, size_t* got) override;
  int write(const uint8_t* data, size_t n, size_t* written) override;
  void close() override;
  int set_bit_rate(uint16_t rate) override;
  int set_ext_bit_rate(uint32_t rate, uint8_t fraction) override;
  int get_ext_bit_rate(ExtBitRate* out) override;
  int set_line_control(const LineControlRecord& lc) override;
  int get_line_control(LineControlRecord* out) override;
  int set_modem_control(uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) override;
  int start_transmit() override;
  int set_dcb(const DeviceControlBlock& dcb) override;
  int get_dcb(DeviceControlBlock* out) override;
  int get_modem_input(uint8_t* signals) override;
  int get_receive_queue(QueueCount* out) override;
  int get_transmit_queue(QueueCount* out) override;
  int get_event_word(uint16_t* out) override;
  int wait_input(int timeout_ms) override;
  void interrupt_wait() override;

 private:
  // Counts the call and returns the injected failure (0 for none); the
  // lock is held by the caller.
  int enter(const char* operation);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<uint8_t> rx_;
  std::string tx_;
  size_t tx_total_ = 0;
  bool arrived_ = false;
  bool carrier_ = true;
  bool closed_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  uint16_t tx_waiting_ = 0;
  uint32_t rate_ = 9600;
  LineControlRecord lc_{8, 0, 0, 0};
  DeviceControlBlock dcb_{};
  std::map<std::string, int> calls_;
  std::map<std::string, int> failures_;
};

}  // namespace platform
