/*
 * Drives a virtual modem through its serial interface in real time. SetUp() makes a temporary
 * directory and names the phone book and trace in it, and open_modem() must succeed before a test
 * sends or reads. Incoming bytes gather in received_: wait_for() takes them out up to its match,
 * while drain() only adds, so what it returned can still satisfy a later wait.
 */
#include "tests/vmodem/modem_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vmodem_test {

void ModemFixture::SetUp() {
  char tmpl[] = "/tmp/torvane-vmodem-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  book_ = dir_ + "/vmodem.book";
  trace_ = dir_ + "/line.trace";
}

void ModemFixture::TearDown() {
  if (modem_) modem_->close();
  modem_.reset();
  // The trace must be printed before its directory is removed.
  if (HasFailure()) std::fprintf(stderr, "--- line trace ---\n%s\n", trace_text().c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ModemFixture::write_book(const std::string& text) {
  std::ofstream f(book_);
  f << text;
}

void ModemFixture::open_modem(int delay_ms) {
  platform::VirtualModemOptions o;
  o.book_path = book_;
  o.trace_path = trace_;
  o.delay_ms = delay_ms;
  ASSERT_EQ(platform::open_virtual_modem(o, &modem_), 0);
  platform::DeviceControlBlock dcb = {};
  // Starts from the present settings so that only the time-out fields change. The short time-out
  // lets the reading loops look at their clock while the line is silent.
  ASSERT_EQ(modem_->get_dcb(&dcb), 0);
  dcb.read_timeout = 2;  // 20 ms
  dcb.timeout_flags = 0x04;
  ASSERT_EQ(modem_->set_dcb(dcb), 0);
}

void ModemFixture::send(const std::string& bytes) {
  size_t written = 0;
  ASSERT_EQ(modem_->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &written), 0);
  ASSERT_EQ(written, bytes.size());
}

bool ModemFixture::wait_for(const std::string& needle, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t at;
  // Searches all that has gathered, so text split between two reads is still found, and text
  // already there needs no read.
  while ((at = received_.find(needle)) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "no " << testing::PrintToString(needle) << " from the modem; got "
                    << testing::PrintToString(received_);
      return false;
    }
    uint8_t buf[512];
    size_t got = 0;
    if (modem_->read(buf, sizeof buf, &got) != 0) {
      ADD_FAILURE() << "read failed";
      return false;
    }
    received_.append(reinterpret_cast<char*>(buf), got);
  }
  last_ = received_.substr(0, at + needle.size());
  received_.erase(0, at + needle.size());
  return true;
}

std::string ModemFixture::drain(int ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    uint8_t buf[512];
    size_t got = 0;
    if (modem_->read(buf, sizeof buf, &got) != 0) break;
    out.append(reinterpret_cast<char*>(buf), got);
  }
  received_ += out;
  return out;
}

uint8_t ModemFixture::signals() {
  uint8_t s = 0;
  EXPECT_EQ(modem_->get_modem_input(&s), 0);
  return s;
}

std::string ModemFixture::trace_text() const {
  std::ifstream f(trace_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vmodem_test
