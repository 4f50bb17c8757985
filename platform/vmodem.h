// The virtual modem: a Hayes modem emulated inside the program, opened as
// the device "VMODEM". Its phone book maps dialled numbers to targets.
#pragma once

#include <memory>

#include "platform/serial.h"

namespace platform {

// Opens the virtual modem as a serial backend; 0 on success.
int open_virtual_modem(std::shared_ptr<SerialBackend>* out);

}  // namespace platform
