/*
 * Builds phone directory files as raw record images, starts the program in a Session and polls the
 * screen and line trace until expected output appears. A test calls start() first, then drives
 * prompts with open_directory() and answer(). Those three accept another Session, while the
 * counting, waiting and file helpers work on session_ alone.
 */
#include "tests/e2e_dialing/program_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef TORVANE_SOURCE_DIR
#define TORVANE_SOURCE_DIR "."
#endif

namespace torvane_e2e_program {

using torvane_e2e::Session;

torvane::PhoneEntry phone_entry(const std::string& name, const std::string& phone, char parity, int data_bits,
                                const std::string& stop_bits, uint16_t bit_rate) {
  torvane::PhoneEntry e{};
  // Copies at most capacity - 1 bytes into the zeroed record, so text that is too long is cut and
  // the field still ends in a zero byte.
  auto put = [](char* field, size_t capacity, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), capacity - 1));
  };
  put(e.name, sizeof e.name, name);
  put(e.phone, sizeof e.phone, phone);
  e.parity = parity;
  e.data_bits = static_cast<uint8_t>(data_bits);
  put(e.stop_bits, sizeof e.stop_bits, stop_bits);
  e.bit_rate = bit_rate;
  return e;
}

std::string phone_file(const std::map<int, torvane::PhoneEntry>& entries) {
  torvane::PhoneEntry empty = phone_entry("", "", 'N', 8, "1", 2400);
  std::string out;
  // Records are laid out by position: entry 12 follows 11 others. Map keys outside 1 to 200 are
  // never looked up and so are dropped silently.
  for (int n = 1; n <= 200; ++n) {
    auto it = entries.find(n);
    const torvane::PhoneEntry& e = it == entries.end() ? empty : it->second;
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

torvane::PhoneEntry entry_of(const std::string& file, int n) {
  torvane::PhoneEntry e{};
  size_t at = size_t(n - 1) * sizeof e;
  // A file too short to hold the whole record yields an all-zero entry, not a failure.
  if (file.size() >= at + sizeof e) std::memcpy(&e, file.data() + at, sizeof e);
  return e;
}

std::string source_file(const std::string& relative) {
  // A file that cannot be opened comes back as an empty string.
  std::ifstream f(std::string(TORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ProgramTest::SetUp() {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
}

void ProgramTest::start(std::map<std::string, std::string> files, std::vector<std::string> args, Session* session,
                        int delay_ms) {
  Session& s = session ? *session : session_;
  // The map is this function's own copy; a torvane.dat supplied by the test wins over the default.
  if (!files.count("torvane.dat")) files["torvane.dat"] = kModemConfig;
  torvane_e2e::SessionOptions o;
  o.files = files;
  o.args = args;
  o.vmodem_delay_ms = delay_ms;
  o.height = window_rows_;
  // A failed ASSERT returns from this helper only; the calling test carries on unless it checks
  // for fatal failures.
  ASSERT_TRUE(s.start(o)) << "cannot start " << torvane_e2e::torvane_binary();
  // With #N the directory takes over the screen at once; the modem's
  // answer to the last set-up command is on the line either way.
  ASSERT_TRUE(s.wait_for_received("ATS7=30\r\r\nOK\r\n")) << s.describe();
}

void ProgramTest::open_directory(Session* session) {
  Session& s = session ? *session : session_;
  ASSERT_TRUE(s.wait_for_text("torvane.0")) << s.describe();  // script 0 has been looked for
  ASSERT_TRUE(s.keys({"M-d"}));
  ASSERT_TRUE(s.wait_for_text("Enter Record# (Range: 1 to 20,")) << s.describe();
}

void ProgramTest::answer(const std::string& text, Session* session) {
  Session& s = session ? *session : session_;
  // Empty text sends Enter alone.
  if (!text.empty()) {
    ASSERT_TRUE(s.type(text));
  }
  ASSERT_TRUE(s.keys({"Enter"}));
}

int ProgramTest::count_notes(const std::string& fragment) {
  int n = 0;
  for (const std::string& note : session_.trace().notes) {
    // A note counts once, however often the fragment occurs in it.
    if (note.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

bool ProgramTest::wait_for_notes(const std::string& fragment, int count, int timeout_ms) {
  // Earlier notes count too, so waiting for one more means passing the present count plus one.
  return torvane_e2e::wait_until([&] { return count_notes(fragment) >= count; }, timeout_ms);
}

bool ProgramTest::wait_for_sent(const std::string& bytes, int timeout_ms) {
  // Searches everything sent so far, so bytes sent before the call satisfy it at once.
  return torvane_e2e::wait_until([&] { return session_.trace().sent.find(bytes) != std::string::npos; },
                                 timeout_ms);
}

void ProgramTest::write_file(const std::string& name, const std::string& text) {
  std::string path = session_.dir() + "/" + name;
  std::string temporary = path + ".new";
  {
    // The inner scope closes the stream, flushing the text to disk before the rename.
    std::ofstream f(temporary, std::ios::binary);
    f << text;
  }
  // Renamed into place, so that a reader never sees half a file.
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << path;
}

std::string ProgramTest::read_file(const std::string& name) {
  std::ifstream f(session_.dir() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace torvane_e2e_program
