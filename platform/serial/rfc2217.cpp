// RFC 2217 requests and answers.
#include "platform/serial/rfc2217.h"

namespace platform::net {

std::string cpo_request(uint8_t command, uint32_t value) {
  std::string body(1, char(command));
  if (command == kCpoSetBaudrate) {
    // The most significant byte goes first: 115200 is 0x0001C200 and is sent as 00 01 C2 00.
    for (int shift = 24; shift >= 0; shift -= 8) body += char((value >> shift) & 0xFF);
  } else {
    body += char(value & 0xFF);
  }
  return body;
}

std::string cpo_request(uint8_t command) { return std::string(1, char(command)); }

uint8_t cpo_parity_of(uint8_t driver_parity) {
  switch (driver_parity) {
    case 0: return 1;  // none
    case 1: return 2;  // odd
    case 2: return 3;  // even
    case 3: return 4;  // mark
    case 4: return 5;  // space
    default: return 0;
  }
}

// The two numberings run in different orders, so adding one would swap them: driver code 1 becomes
// 3 and code 2 becomes 2.
uint8_t cpo_stopsize_of(uint8_t driver_stop_bits) {
  switch (driver_stop_bits) {
    case 0: return 1;  // one
    case 1: return 3;  // one and a half
    case 2: return 2;  // two
    default: return 0;
  }
}

CpoAnswer cpo_parse_answer(const std::string& body) {
  CpoAnswer a{0, 0};
  if (body.empty()) return a;
  uint8_t code = uint8_t(body[0]);
  // Codes 101 to 112 pass, so 107 reads as command 7; anything else keeps command 0.
  if (code <= kCpoServerOffset || code > kCpoServerOffset + kCpoPurgeData) return a;
  a.command = uint8_t(code - kCpoServerOffset);
  if (a.command == kCpoSetBaudrate) {
    if (body.size() < 5) return CpoAnswer{0, 0};
    // Without the uint8_t cast a byte such as 0xC2 could be sign-extended where char is signed,
    // and overwrite the higher bytes.
    for (size_t i = 1; i < 5; ++i) a.value = (a.value << 8) | uint8_t(body[i]);
  } else if (body.size() >= 2) {
    a.value = uint8_t(body[1]);
  }
  return a;
}

}  // namespace platform::net
