// Shared set-up of the script tests: a fresh shared state in a temporary
// directory of its own, a recording serial port, the program's standard
// output captured, and recorders in place of the hot-key dispatcher and
// program start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "script/runtime.h"

namespace script_test {

// A port that keeps every write whole, so that tests see how the bytes were
// grouped into writes.
class RecordingPort : public platform::SerialBackend {
 public:
  int read(uint8_t*, size_t, size_t* got) override {
    *got = 0;
    return 0;
  }
  int write(const uint8_t* data, size_t n, size_t* written) override;
  void close() override {}
  int set_bit_rate(uint16_t) override { return 0; }
  int set_ext_bit_rate(uint32_t, uint8_t) override { return 0; }
  int get_ext_bit_rate(platform::ExtBitRate*) override { return 0; }
  int set_line_control(const torvane::LineControlRecord&) override { return 0; }
  int get_line_control(torvane::LineControlRecord*) override { return 0; }
  int set_modem_control(uint8_t, uint8_t, uint16_t*) override { return 0; }
  int start_transmit() override { return 0; }
  int set_dcb(const torvane::DeviceControlBlock&) override { return 0; }
  int get_dcb(torvane::DeviceControlBlock*) override { return 0; }
  int get_modem_input(uint8_t* signals) override {
    *signals = 0;
    return 0;
  }
  int get_receive_queue(platform::QueueCount* out) override {
    *out = {0, 4096};
    return 0;
  }
  int get_transmit_queue(platform::QueueCount* out) override {
    *out = {0, 4096};
    return 0;
  }
  int get_event_word(uint16_t* out) override {
    *out = 0;
    return 0;
  }

  std::vector<std::string> writes() const;
  std::string bytes() const;  // all writes joined

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

// One hot-key call seen by the recorder: the letter and pending_input at
// the moment of the call.
struct HotKeyCall {
  char letter;
  std::string pending;
};

// What the recorders saw during the current test.
extern std::vector<HotKeyCall> hot_keys;
// Runs inside the recorded hot-key call, as the command would.
extern std::function<void(char)> on_hot_key;
extern std::vector<std::pair<std::string, torvane::RunMode>> programs;

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file in the test's directory.
  static void write_file(const std::string& name, const std::string& content);
  static bool exists(const std::string& name);
  // What the program wrote to its standard output so far (and what the
  // screen model shows), with the CR, LF and BEL bytes kept.
  std::string output() const;
  // Whether a message was shown: each of its lines (split at CR and LF,
  // without BEL bytes) appears in the output.
  bool shown(const std::string& message) const;
  // Forgets what was written so far.
  void clear_output();
  // Whether the port could be registered (the serial layer is built).
  bool port_ready() const { return handle_ != 0; }

  std::shared_ptr<RecordingPort> port_;
  std::string dir_;

 private:
  uint16_t handle_ = 0;
  int saved_stdout_ = -1;
  std::string old_cwd_;
};

}  // namespace script_test
