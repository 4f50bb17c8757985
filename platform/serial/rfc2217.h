// RFC 2217, the telnet COM-PORT-OPTION (44), as pure functions: the
// client's requests as sub-negotiation bodies, and the server's answers
// read back. The telnet layer (telnet_codec.h) frames and escapes them.
//
// Wire format, inside "IAC SB 44 ... IAC SE":
//   client -> server   <command> <value...>
//   server -> client   <command + 100> <value...>   (the value in effect)
//   command  value
//   1  SET-BAUDRATE         4 bytes, big-endian bit/s (0 asks only)
//   2  SET-DATASIZE         1 byte: 5..8 (0 asks only)
//   3  SET-PARITY           1 byte: 1 none, 2 odd, 3 even, 4 mark, 5 space
//   4  SET-STOPSIZE         1 byte: 1 one, 2 two, 3 one and a half
//   5  SET-CONTROL          1 byte: see kControl* below
//   6  NOTIFY-LINESTATE     1 byte (server -> client)
//   7  NOTIFY-MODEMSTATE    1 byte (server -> client): 0x80 DCD, 0x40 RI,
//                           0x20 DSR, 0x10 CTS, low nibble the deltas
//   8  FLOWCONTROL-SUSPEND  no value: stop sending data
//   9  FLOWCONTROL-RESUME   no value: send again
//   10 SET-LINESTATE-MASK   1 byte
//   11 SET-MODEMSTATE-MASK  1 byte: which modem state bits to notify
//   12 PURGE-DATA           1 byte: 1 receive buffer, 2 transmit, 3 both
#pragma once

#include <cstdint>
#include <string>

namespace platform::net {

constexpr uint8_t kCpoSetBaudrate = 1;
constexpr uint8_t kCpoSetDatasize = 2;
constexpr uint8_t kCpoSetParity = 3;
constexpr uint8_t kCpoSetStopsize = 4;
constexpr uint8_t kCpoSetControl = 5;
constexpr uint8_t kCpoNotifyLinestate = 6;
constexpr uint8_t kCpoNotifyModemstate = 7;
constexpr uint8_t kCpoFlowSuspend = 8;
constexpr uint8_t kCpoFlowResume = 9;
constexpr uint8_t kCpoSetLinestateMask = 10;
constexpr uint8_t kCpoSetModemstateMask = 11;
constexpr uint8_t kCpoPurgeData = 12;
constexpr uint8_t kCpoServerOffset = 100;

constexpr uint8_t kControlFlowNone = 1;
constexpr uint8_t kControlFlowXonXoff = 2;
constexpr uint8_t kControlFlowHardware = 3;
constexpr uint8_t kControlBreakOn = 5;
constexpr uint8_t kControlBreakOff = 6;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;
constexpr uint8_t kControlInboundNone = 14;
constexpr uint8_t kControlInboundXonXoff = 15;
constexpr uint8_t kControlInboundHardware = 16;

constexpr uint8_t kModemstateDcd = 0x80;

constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;

// Request bodies (the bytes between "IAC SB 44" and "IAC SE").
std::string cpo_request(uint8_t command, uint32_t value);  // 4-byte value for SET-BAUDRATE, else 1 byte
std::string cpo_request(uint8_t command);                   // no value (FLOWCONTROL-*)

// The driver's parity code (0 none, 1 odd, 2 even, 3 mark, 4 space) and
// stop-bit code (0 one, 1 one and a half, 2 two) in RFC 2217's numbers and
// back; 0 for a code that has none.
uint8_t cpo_parity_of(uint8_t driver_parity);
uint8_t cpo_stopsize_of(uint8_t driver_stop_bits);

// A server's sub-negotiation read back: the client command it answers
// (100 taken off), and its value. 0 when the body is not one.
struct CpoAnswer {
  uint8_t command;  // 0: not an answer
  uint32_t value;   // SET-BAUDRATE: the rate; others: the byte (0 if none)
};
CpoAnswer cpo_parse_answer(const std::string& body);

}  // namespace platform::net
