// Network serial lines: a modem or a console behind a port server (ser2net,
// a console server, an ESP-link board), reached over TCP, behind the same
// SerialBackend as a local tty. Device names, the scheme in any case:
//   rfc2217://HOST:PORT   telnet with COM-PORT-OPTION (RFC 2217): the line
//                         settings, DTR/RTS, flow control and BREAK go to
//                         the far port, carrier comes from the server's
//                         modem state notifications
//   telnet://HOST:PORT    telnet, binary both ways; carrier = connected
//   tcp://HOST:PORT       every byte as it is; carrier = connected
// HOST may be an IPv6 literal in brackets ([::1]).
//
// Opening starts the name look-up and the connection on threads of their
// own and waits, for a bounded time, until the line is up (for RFC 2217:
// until the server agreed to the COM port option), telling the person
// waiting and letting them give up (SerialOpenWait); every setting then
// waits for the server's answer and fails when the server refuses it or
// puts another value in force. serial_last_error() tells why.
//
// A connection that drops is a lost carrier: the modem signals read 0,
// reads find nothing and writes go nowhere, until the port is closed and
// opened again (the hang-up). Closing drops DTR on the far port first.
// A network line takes no lock file: it has no /dev name, and the port
// server decides who may connect.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial.h"

namespace platform {

enum class NetKind { kRfc2217, kTelnet, kTcp };

struct NetAddress {
  NetKind kind = NetKind::kTcp;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// True when the device name starts with one of the three schemes.
bool net_is_device(const std::string& device);

// Reads "scheme://host:port"; 0 on success, 1 for a name that is not one
// (no or another scheme, no host, a port that is not a number 1-65535).
int net_parse_device(const std::string& device, NetAddress* out);

struct NetLineOptions {
  int connect_timeout_ms = 10000;  // look-up, connection and option agreement
  int answer_timeout_ms = 5000;    // the server's answer to one setting
  SerialOpenWait wait;             // the person waiting for the connection
};

// Opens a network line; 0 on success, else an errno value and
// serial_last_error() says why.
int open_net_line(const std::string& device, std::shared_ptr<SerialBackend>* out);
int open_net_line(const std::string& device, const NetLineOptions& options, std::shared_ptr<SerialBackend>* out);

}  // namespace platform
