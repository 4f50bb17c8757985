// The 'g' row of the protocol table: packets of 64 bytes with checksums,
// sequence numbers and retransmission (g_packet.h, g_flow.h).
//
// send_command does not print the "Sending" line (the command exchange does
// that for every protocol); receive_command prints the 'g' form of the
// "Received" line, which has no leading line break.
#include "uucp/g_flow.h"
#include "uucp/protocol.h"

namespace torvane::uucp {

const Protocol kProtocolG{'g', g_start, g_send_command, g_receive_command, g_send_file,
                          g_receive_file};

}  // namespace torvane::uucp
