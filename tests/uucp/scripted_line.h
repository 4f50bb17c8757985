// A remote UUCP system that follows a script, for what the real uucico will
// not do (odd framings, bursts, pieces, refusals).
//
// Each step either expects the exact bytes the program writes next, or
// sends bytes to the program, or drops the carrier. The peer acts inside the
// program's calls: a write is checked against the expectation at hand, and
// the sends behind a met expectation become readable at once. Sent bytes can
// be handed out in reads of a chosen size to exercise reassembly, and a read
// never crosses from one send step into the next: send("ab"), send("c")
// arrive as two reads.
//
// The script must be used up and nothing unexpected written. A program that
// waits for bytes the script will never send is stopped: after many idle
// polls the test fails with the unused steps shown, and the process ends;
// unless the script ends in silence, the remote gone quiet for good, where
// ending the wait is left to the program's watchdog.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/clock.h"
#include "platform/serial/serial.h"
#include "tests/uucp/conversation_fixture.h"

namespace torvane_test {

struct LineStep {
  enum Kind { expect, send, carrier_off, silence } kind;
  std::string bytes;
};

inline LineStep expect(const std::string& b) { return {LineStep::expect, b}; }
inline LineStep send(const std::string& b) { return {LineStep::send, b}; }
inline LineStep drop_carrier() { return {LineStep::carrier_off, ""}; }
inline LineStep silence() { return {LineStep::silence, ""}; }

class ScriptedLine : public platform::SerialBackend {
 public:
  explicit ScriptedLine(std::vector<LineStep> script);

  bool finished(std::string* why) const;
  const std::string& written() const { return written_; }
  void set_read_chunk(size_t n) { chunk_ = n; }
  int calls(const std::string& op) const;
  const platform::DeviceControlBlock& dcb() const { return dcb_; }
  int dcb_sets() const { return dcb_sets_; }
  void set_dcb_for_test(const platform::DeviceControlBlock& dcb) { dcb_ = dcb; }
  // The flow byte of the control block at each write, with the bytes written.
  struct FlowAtWrite {
    std::string bytes;
    uint8_t flow;
  };
  const std::vector<FlowAtWrite>& flow_at_writes() const { return flow_at_writes_; }

  // Bytes the next read may return.
  size_t readable() const;

  int read(uint8_t* buffer, size_t n, size_t* got) override;
  int write(const uint8_t* data, size_t n, size_t* written) override;
  void close() override {}
  int set_bit_rate(uint16_t) override { return 0; }
  int set_ext_bit_rate(uint32_t, uint8_t) override { return 0; }
  int get_ext_bit_rate(platform::ExtBitRate*) override { return 0; }
  int set_line_control(const platform::LineControlRecord& lc) override {
    lc_ = lc;
    return 0;
  }
  int get_line_control(platform::LineControlRecord* out) override {
    *out = lc_;
    return 0;
  }
  int set_modem_control(uint8_t, uint8_t, uint16_t* error_word) override {
    *error_word = 0;
    ++modem_sets_;
    return 0;
  }
  int start_transmit() override { return 0; }
  int set_dcb(const platform::DeviceControlBlock& dcb) override {
    dcb_ = dcb;
    ++dcb_sets_;
    return 0;
  }
  int get_dcb(platform::DeviceControlBlock* out) override {
    *out = dcb_;
    return 0;
  }
  int get_modem_input(uint8_t* signals) override;
  int get_receive_queue(platform::QueueCount* out) override;
  int get_transmit_queue(platform::QueueCount* out) override {
    *out = {0, 4096};
    return 0;
  }
  int get_event_word(uint16_t* out) override;

 private:
  void advance();
  void idle();

  std::vector<LineStep> script_;
  size_t next_ = 0;
  size_t matched_ = 0;
  std::deque<uint8_t> rx_;
  std::deque<size_t> segments_;  // lengths of the sends in rx_
  std::string written_;
  std::string failure_;
  bool arrived_ = false;
  bool silent_ = false;  // the remote says nothing more: waiting is no fault
  bool carrier_ = true;
  size_t chunk_ = 0;
  int idle_polls_ = 0;
  int modem_sets_ = 0;
  int dcb_sets_ = 0;
  std::vector<FlowAtWrite> flow_at_writes_;
  platform::DeviceControlBlock dcb_{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13};
  platform::LineControlRecord lc_{8, 0, 0, 0};
};

// Registers the line as shared().com_handle with the carrier on.
std::shared_ptr<ScriptedLine> install_line(std::vector<LineStep> script);

// Printable form of bytes for failure messages.
std::string visible(const std::string& bytes);

// A test whose remote is a ScriptedLine in line_: fast sleeps (or the
// clock the test names), a blank screen model, and at the end every step of
// the script used up.
class ScriptedLineTest : public ::testing::Test {
 protected:
  explicit ScriptedLineTest(platform::Clock* clock = nullptr) : clock_(clock ? clock : &fast_) {}
  void SetUp() override {
    platform::set_clock(clock_);
    clear_screen_model();
  }
  void TearDown() override {
    if (line_) {
      std::string why;
      EXPECT_TRUE(line_->finished(&why)) << why;
    }
    platform::set_clock(nullptr);
  }

  std::shared_ptr<ScriptedLine> line_;

 private:
  platform::FastClock fast_{200};
  platform::Clock* clock_;
};

}  // namespace torvane_test
