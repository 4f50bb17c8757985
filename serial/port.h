// The port as the rest of the program uses it: open and configure from the
// modem configuration, apply an entry's line settings, hang up by
// re-initialising, and the two small write operations.
#pragma once

#include <cstdint>

namespace torvane {

struct LineSettings {
  uint16_t bit_rate;  // 1152 stands for 115200
  char parity;        // N E O M S, either case
  uint8_t data_bits;  // 5..8
  char stop_bits[4];  // "1", "1.5", "2"
};

// Ends the program when the port cannot be opened or set up (start-up).
void open_port();
int apply_line_settings(LineSettings settings);
// The hang-up. A port that cannot be opened again leaves the program
// running with no port (handle 0) until the next hang-up opens it.
void reinitialise_port();
void send_modem_command(const char* text);  // the text and one CR
void send_byte(uint8_t byte);

}  // namespace torvane
