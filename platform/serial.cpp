// Stand-in until this module is built: keeps the program linking.
#include "platform/serial.h"

namespace platform {

// No port is ever opened here: the call fails before any handle exists and leaves the uint16_t
// unwritten, so callers must check the result before using it.
int serial_open(const std::string&, bool, uint16_t*) { return kSerialNotSupported; }
// The backend is not kept: the by-value pointer goes when the call ends, and the backend with it
// if nobody else holds a reference.
uint16_t serial_register(std::shared_ptr<SerialBackend>) { return 0; }
// Null for any handle, even the 0 that serial_register returns, so test it before use.
std::shared_ptr<SerialBackend> serial_backend(uint16_t) { return nullptr; }
int serial_close(uint16_t) { return kSerialInvalidHandle; }
// Neither the buffer nor the count is written, so a caller's own initial values remain.
int serial_read(uint16_t, uint8_t*, size_t, size_t*) { return kSerialInvalidHandle; }
int serial_write(uint16_t, const uint8_t*, size_t, size_t*) { return kSerialInvalidHandle; }
int serial_set_bit_rate(uint16_t, uint16_t) { return kSerialInvalidHandle; }
int serial_set_ext_bit_rate(uint16_t, uint32_t, uint8_t) { return kSerialInvalidHandle; }
int serial_get_ext_bit_rate(uint16_t, ExtBitRate*) { return kSerialInvalidHandle; }
int serial_set_line_control(uint16_t, const LineControlRecord&) { return kSerialInvalidHandle; }
int serial_get_line_control(uint16_t, LineControlRecord*) { return kSerialInvalidHandle; }
int serial_set_modem_control(uint16_t, uint8_t, uint8_t, uint16_t*) { return kSerialInvalidHandle; }
int serial_start_transmit(uint16_t) { return kSerialInvalidHandle; }
int serial_set_dcb(uint16_t, const DeviceControlBlock&) { return kSerialInvalidHandle; }
int serial_get_dcb(uint16_t, DeviceControlBlock*) { return kSerialInvalidHandle; }
int serial_get_modem_input(uint16_t, uint8_t*) { return kSerialInvalidHandle; }
int serial_get_receive_queue(uint16_t, QueueCount*) { return kSerialInvalidHandle; }
int serial_get_transmit_queue(uint16_t, QueueCount*) { return kSerialInvalidHandle; }
int serial_get_event_word(uint16_t, uint16_t*) { return kSerialInvalidHandle; }
// The name comes back unchanged, with no check that such a device exists.
std::string serial_resolve_device(const std::string& device) { return device; }

}  // namespace platform
