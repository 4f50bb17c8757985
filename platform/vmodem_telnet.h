// Telnet (RFC 854) for the virtual modem's TCP targets, as a pure codec.
//
// Wire format: IAC (255) starts a command; IAC IAC is a data byte 255.
//   IAC WILL/WONT/DO/DONT <option>   option negotiation (251..254)
//   IAC SB <option> ... IAC SE       sub-negotiation (250 ... 240), skipped
//   IAC <other>                      NOP, GA, AYT, ...: consumed
// Outside binary mode a CR on the wire is followed by NUL or LF; "CR NUL"
// stands for a lone CR, "CR LF" is a line end.
//
// We ask for BINARY (0) in both directions at once, agree to SUPPRESS-GO-
// AHEAD (3) both ways and to the remote's ECHO (1), which is what BBS
// servers expect of a telnet modem; every other option is refused. Answers
// are sent only when a state changes, so that negotiation cannot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::vmodem {

constexpr uint8_t kTelnetIac = 255;
constexpr uint8_t kTelnetDont = 254;
constexpr uint8_t kTelnetDo = 253;
constexpr uint8_t kTelnetWont = 252;
constexpr uint8_t kTelnetWill = 251;
constexpr uint8_t kTelnetSb = 250;
constexpr uint8_t kTelnetSe = 240;
constexpr uint8_t kTelnetOptBinary = 0;
constexpr uint8_t kTelnetOptEcho = 1;
constexpr uint8_t kTelnetOptSga = 3;

class Telnet {
 public:
  // The bytes that open the negotiation (IAC WILL BINARY, IAC DO BINARY,
  // IAC WILL SGA, IAC DO SGA).
  std::string start();

  // Decodes bytes from the network: data goes to *data, answers the
  // protocol requires go to *reply (to be sent to the network).
  void decode(const uint8_t* in, size_t n, std::string* data, std::string* reply);

  // Encodes bytes for the network.
  void encode(const uint8_t* in, size_t n, std::string* out) const;

  bool binary_in() const { return them_[kTelnetOptBinary]; }   // the remote sends binary
  bool binary_out() const { return us_[kTelnetOptBinary]; }    // we send binary

 private:
  enum class In { kData, kIac, kOption, kSb, kSbIac, kCr };
  bool want_us(uint8_t opt) const { return opt == kTelnetOptBinary || opt == kTelnetOptSga; }
  bool want_them(uint8_t opt) const {
    return opt == kTelnetOptBinary || opt == kTelnetOptSga || opt == kTelnetOptEcho;
  }
  void negotiate(uint8_t verb, uint8_t opt, std::string* reply);

  In in_ = In::kData;
  uint8_t verb_ = 0;
  bool us_[256] = {};       // options in force on our side
  bool them_[256] = {};     // options in force on the remote's side
  bool asked_us_[256] = {}; // we sent WILL and wait for the answer
  bool asked_them_[256] = {};
};

}  // namespace platform::vmodem
