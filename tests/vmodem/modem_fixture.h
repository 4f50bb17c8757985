// A virtual modem opened on the serial interface in a directory of the
// test's own, with helpers that wait for what the modem says.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/serial/serial.h"
#include "platform/serial/vmodem/vmodem.h"

namespace vmodem_test {

class ModemFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void write_book(const std::string& text);
  // Opens the modem with a short call delay and a short read time-out.
  void open_modem(int delay_ms = 20);
  void send(const std::string& bytes);
  // Reads until `needle` has arrived; what came up to and including it
  // moves to last_, what came after stays in received_. Fails the test
  // after timeout_ms.
  bool wait_for(const std::string& needle, int timeout_ms = 5000);
  // Reads for a while and returns what came (for "nothing else arrives").
  std::string drain(int ms);
  uint8_t signals();
  std::string trace_text() const;

  std::string dir_;
  std::string book_;
  std::string trace_;
  std::shared_ptr<platform::SerialBackend> modem_;
  std::string received_;
  std::string last_;
};

}  // namespace vmodem_test
