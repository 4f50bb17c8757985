// Stand-in until this module is built: keeps the program linking.
#include "uucp/protocol.h"

namespace torvane::uucp {
namespace {
int start() { return 1; }
void send_command(const char*) {}
void receive_command(char* buffer, size_t) { buffer[0] = 0; }
int send_file(int, uint32_t) { return 1; }
int receive_file(int) { return 1; }
}  // namespace
const Protocol kProtocolF{'f', start, send_command, receive_command, send_file, receive_file};
}  // namespace torvane::uucp
