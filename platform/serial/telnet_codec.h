// Telnet (RFC 854) as a codec on libtelnet, for the network lines and the
// virtual modem's telnet targets: bytes from the network in, data and the
// answers the protocol needs out; data for the network in, escaped bytes
// out. No I/O of its own.
//
// Wire format: IAC (255) starts a command; IAC IAC is a data byte 255.
//   IAC WILL/WONT/DO/DONT <option>   option negotiation (251..254)
//   IAC SB <option> ... IAC SE       sub-negotiation (250 ... 240)
//   IAC <other>                      NOP, GA, AYT, ...: consumed
// Outside binary mode a CR on the wire is followed by NUL or LF; "CR NUL"
// stands for a lone CR, "CR LF" is a line end. libtelnet leaves that rule
// to its user, so it is kept here.
//
// Options: BINARY (0) asked for in both directions at once, SUPPRESS-GO-
// AHEAD (3) both ways, the remote's ECHO (1) accepted; with the COM port
// option, COM-PORT-OPTION (44, RFC 2217) offered on our side too. Every
// other option is refused. libtelnet keeps the RFC 1143 state of each
// option, so negotiation cannot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::net {

constexpr uint8_t kTelnetOptBinary = 0;
constexpr uint8_t kTelnetOptEcho = 1;
constexpr uint8_t kTelnetOptSga = 3;
constexpr uint8_t kTelnetOptComPort = 44;

// A sub-negotiation the remote sent: its option and the bytes between
// "IAC SB option" and "IAC SE", unescaped.
struct TelnetSub {
  uint8_t option;
  std::string data;
};

class TelnetCodec {
 public:
  // com_port: offer COM-PORT-OPTION. serial_line: the bytes are a serial
  // line's, binary whatever the remote answers to BINARY (port servers
  // such as ser2net pass every byte and never pad a CR), so the CR NUL rule
  // is never applied.
  explicit TelnetCodec(bool com_port = false, bool serial_line = false);
  ~TelnetCodec();
  TelnetCodec(TelnetCodec&&) noexcept;
  TelnetCodec& operator=(TelnetCodec&&) noexcept;

  // The bytes that open the negotiation (IAC WILL BINARY, IAC DO BINARY,
  // IAC WILL SGA, IAC DO SGA, and IAC WILL COM-PORT-OPTION when asked for).
  std::string start();

  // Decodes bytes from the network: data goes to *data, answers the
  // protocol requires go to *reply (to be sent to the network), and the
  // remote's sub-negotiations to *subs when it is given.
  void decode(const uint8_t* in, size_t n, std::string* data, std::string* reply,
              std::vector<TelnetSub>* subs = nullptr);

  // Encodes bytes for the network.
  void encode(const uint8_t* in, size_t n, std::string* out) const;

  // Encodes one sub-negotiation "IAC SB option data IAC SE".
  void subnegotiation(uint8_t option, const std::string& data, std::string* out) const;

  bool binary_in() const;   // the remote sends binary
  bool binary_out() const;  // we send binary
  // The remote agreed to (DO) or refused (DONT) our COM-PORT-OPTION.
  bool com_port_agreed() const;
  bool com_port_refused() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace platform::net
