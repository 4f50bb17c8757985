// The modem and port settings of torvane.dat: read at start-up and again at
// every hang-up, created with default contents when missing, validated line
// by line. Any error ends the program with exit code 1.
#pragma once

#include <cstdint>

namespace torvane {

constexpr int kConfigLineLimit = 90;       // bytes of a line taken at a time
constexpr int kConfigTextSize = kConfigLineLimit + 1;
constexpr const char* kModemConfigFile = "torvane.dat";

struct ModemConfig {
  char modem[kConfigTextSize];
  uint16_t baud;          // 1152 stands for 115200
  char init1[kConfigTextSize];
  char init2[kConfigTextSize];
  char init3[kConfigTextSize];
  char reset[kConfigTextSize];
  char device[kConfigTextSize];
  char parity;            // N E O M S
  uint8_t databits;       // 5..8
  char stopbits[kConfigTextSize];  // "1", "1.5" or "2"
  char openmode;          // N exclusive, S shared
  uint8_t ctsflow;        // CTS handshake on output
};

// The one instance, filled anew by each read_modem_config().
ModemConfig& modem_config();

// Fills modem_config() from torvane.dat in the current directory (writing
// the default file first when there is none) and takes carrier_wait_seconds
// from the first "S7=" of the modem strings, the last string winning.
void read_modem_config();

// The bytes of the default file, as written when it is missing.
const char* default_modem_config_text();

}  // namespace torvane
