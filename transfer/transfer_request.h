// The record that the program and the external transfer programs share for
// one transfer, exactly as it lies in the shared segment: 639 bytes,
// numbers little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace torvane {

constexpr int kTransferNameSlots = 10;
constexpr int kTransferNameSize = 61;
constexpr size_t kTransferRequestSize = 639;

#pragma pack(push, 1)
struct TransferRequest {
  // The port as the transfer program reaches it. On this system that is the
  // number of the inherited descriptor of the port in the transfer program
  // (always kTransferPortFd), since the program's own port handles mean
  // nothing in another process.
  uint16_t port_handle;
  char file_names[kTransferNameSlots][kTransferNameSize];
  char protocol;
  uint32_t results[6];  // the transfer program's; unused here
  uint16_t status;      // 1: the transfer succeeded
};
#pragma pack(pop)

static_assert(sizeof(TransferRequest) == kTransferRequestSize, "TransferRequest is 639 bytes");
static_assert(offsetof(TransferRequest, file_names) == 2);
static_assert(offsetof(TransferRequest, protocol) == 612);
static_assert(offsetof(TransferRequest, results) == 613);
static_assert(offsetof(TransferRequest, status) == 637);
static_assert(std::endian::native == std::endian::little, "the record is read in place as little-endian");

// The descriptor number under which a transfer program finds the port.
constexpr int kTransferPortFd = 3;

// The bytes the program had already read from the line when it lent it
// reach the transfer program through a pipe, inherited as this
// descriptor, whose number the environment variable below also gives.
constexpr int kTransferBufferedFd = 4;
constexpr const char* kTransferBufferedEnv = "TORVANE_LINE_BYTES_FD";

}  // namespace torvane
