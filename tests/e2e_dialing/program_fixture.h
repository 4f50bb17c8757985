// The whole program in real tmux on the virtual modem, with a dialing
// directory and scripts of the test's own: what the dialing and UUCP
// end-to-end tests share.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "tests/e2e/harness.h"

namespace torvane_e2e_program {

// The virtual modem's pause before its results when a test needs it to
// take as long as a real modem, so that each answer comes after the
// dialer's first second.
constexpr int kModemLikeDelayMs = 1500;

// torvane.dat for the virtual modem.
using torvane_e2e::kModemConfig;

// One directory record as the program stores it.
torvane::PhoneEntry phone_entry(const std::string& name, const std::string& phone, char parity = 'N',
                                int data_bits = 8, const std::string& stop_bits = "1", uint16_t bit_rate = 38400);
// The 14000 bytes of torvane.pho: the given entries, every other one empty
// with N, 8, "1", 2400 as the program creates them.
std::string phone_file(const std::map<int, torvane::PhoneEntry>& entries);
// Entry n (1..200) of a phone directory file's bytes.
torvane::PhoneEntry entry_of(const std::string& file, int n);

// A file of the source tree (the run directory's templates).
std::string source_file(const std::string& relative);

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the program with these files (torvane.dat is added when absent)
  // and waits until it has set up the modem and read script 0.
  // delay_ms is the virtual modem's pause before its results.
  void start(std::map<std::string, std::string> files, std::vector<std::string> args = {},
             torvane_e2e::Session* session = nullptr, int delay_ms = 50);

  // Opens the directory (Alt-D) and waits for the first page's prompt.
  void open_directory(torvane_e2e::Session* session = nullptr);
  // Types an answer and Enter.
  void answer(const std::string& text, torvane_e2e::Session* session = nullptr);

  // The modem's notes that contain the fragment.
  int count_notes(const std::string& fragment);
  // Waits until that many notes contain the fragment.
  bool wait_for_notes(const std::string& fragment, int count, int timeout_ms = 20000);
  // Waits until the program has sent this (the decoded trace's '>' lines).
  bool wait_for_sent(const std::string& bytes, int timeout_ms = 20000);

  // Writes a file into the run directory (the virtual modem reads its book
  // at every dial, so a test can change what a number does).
  void write_file(const std::string& name, const std::string& text);
  std::string read_file(const std::string& name);

  torvane_e2e::Session session_;
  // The tmux window's rows for the sessions started next.
  int window_rows_ = 25;
};

}  // namespace torvane_e2e_program
