// A far end that follows a script: each line either expects the exact bytes
// the program writes next or sends bytes to the program. The peer acts
// inside the program's calls (no thread): a write is checked against the
// expectations, and the sends that follow an expectation are made available
// at once. Every line must be used up and nothing unexpected written.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial.h"

namespace gtest_peer {

using Bytes = std::string;  // binary-safe

struct Step {
  bool expect;  // true: the program writes these bytes; false: the peer sends them
  Bytes bytes;
  std::string note;
};

class ScriptedPeer : public platform::SerialBackend {
 public:
  explicit ScriptedPeer(std::vector<Step> script);

  // True when every line was used up, nothing else was written, and no
  // expectation failed; *why says what went wrong.
  bool finished(std::string* why) const;
  const Bytes& all_written() const { return written_; }
  // The number of write calls the program made.
  int writes() const { return writes_; }
  // Reads that found nothing since the last byte arrived (the program waits).
  int idle_reads() const { return idle_reads_; }

  int read(uint8_t* buffer, size_t n, size_t* got) override;
  int write(const uint8_t* data, size_t n, size_t* written) override;
  void close() override {}
  int set_bit_rate(uint16_t) override { return 0; }
  int set_ext_bit_rate(uint32_t, uint8_t) override { return 0; }
  int get_ext_bit_rate(platform::ExtBitRate*) override { return 0; }
  int set_line_control(const platform::LineControlRecord&) override { return 0; }
  int get_line_control(platform::LineControlRecord*) override { return 0; }
  int set_modem_control(uint8_t, uint8_t, uint16_t*) override { return 0; }
  int start_transmit() override { return 0; }
  int set_dcb(const platform::DeviceControlBlock&) override { return 0; }
  int get_dcb(platform::DeviceControlBlock*) override { return 0; }
  int get_modem_input(uint8_t* signals) override {
    *signals = platform::kCarrierDetect;
    return 0;
  }
  int get_receive_queue(platform::QueueCount* out) override;
  int get_transmit_queue(platform::QueueCount* out) override {
    *out = {0, 4096};
    return 0;
  }
  int get_event_word(uint16_t* out) override;

  // Splits what the peer sends into reads of at most this many bytes
  // (0: everything waiting in one read).
  void set_read_chunk(size_t n) { chunk_ = n; }

 private:
  void run_sends();
  void stuck_check();

  std::vector<Step> script_;
  size_t next_ = 0;
  size_t matched_ = 0;  // bytes of the current expectation matched so far
  std::deque<uint8_t> rx_;
  Bytes written_;
  Bytes unexpected_;
  std::string failure_;
  bool arrived_ = false;
  int idle_reads_ = 0;
  int writes_ = 0;
  size_t chunk_ = 0;
};

// Installs the peer as shared().com_handle.
std::shared_ptr<ScriptedPeer> install_peer(std::vector<Step> script);

inline Step expect(const Bytes& b, std::string note = {}) { return {true, b, std::move(note)}; }
inline Step send(const Bytes& b, std::string note = {}) { return {false, b, std::move(note)}; }

// Readable dump of bytes for failure messages.
std::string hex(const Bytes& b);

}  // namespace gtest_peer
