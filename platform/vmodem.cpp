// Stand-in until this module is built: keeps the program linking.
#include "platform/vmodem.h"

namespace platform {

int open_virtual_modem(std::shared_ptr<SerialBackend>*) { return kSerialNotSupported; }

}  // namespace platform
