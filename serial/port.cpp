// Stand-in until this module is built: keeps the program linking.
#include "serial/port.h"

namespace torvane {
void open_port() {}
int apply_line_settings(LineSettings) { return 0; }
void reinitialise_port() {}
void send_modem_command(const char*) {}
void send_byte(uint8_t) {}
}  // namespace torvane
