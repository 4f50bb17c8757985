// Telnet for the virtual modem's TCP targets: the network lines' codec
// (platform/serial/telnet_codec.h, on libtelnet) with the options a telnet
// modem uses: BINARY asked for both ways, SUPPRESS-GO-AHEAD both ways, the
// remote's ECHO accepted, every other option refused.
#pragma once

#include "platform/serial/telnet_codec.h"

namespace platform::vmodem {

class Telnet : public net::TelnetCodec {
 public:
  Telnet() : net::TelnetCodec(false) {}
};

}  // namespace platform::vmodem
