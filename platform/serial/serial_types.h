// The serial port's records as the program saves and sets them: the
// line-control record and the device control block, field for field, and
// a modem-control request.
#pragma once

#include <cstdint>

namespace torvane {

// Line-control record of the serial port (data bits, parity code, stop-bit
// code, break flag) as saved while the port is lent out.
struct LineControlRecord {
  uint8_t data_bits;
  uint8_t parity;
  uint8_t stop_bits;
  uint8_t break_flag;
};

// Device control block of the serial port, field for field.
struct DeviceControlBlock {
  uint16_t write_timeout;  // hundredths of a second
  uint16_t read_timeout;   // hundredths of a second
  uint8_t handshake;       // bit 0 DTR on, bit 3 CTS output handshake, bit 6 DSR sensitivity
  uint8_t flow;            // bit 0 auto transmit XON/XOFF, bit 1 auto receive, bit 6 RTS on
  uint8_t timeout_flags;   // 0x02 normal read time-out, 0x04 wait for something
  uint8_t error_char;
  uint8_t break_char;
  uint8_t xon_char;
  uint8_t xoff_char;
};

struct ModemControlRequest {
  uint8_t on_mask;
  uint8_t off_mask;
  uint16_t error_word;
};

}  // namespace torvane
