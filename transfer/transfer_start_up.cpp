#include "transfer/transfer_start_up.h"

#include <csignal>

#include "platform/system/shm.h"

namespace torvane {

namespace {

// The POSIX names of the transfer segments: "torvane.NN", or "torvane.NN.PID"
// when another copy had the first.
constexpr const char* kTransferSegmentPrefix = "torvane.";

}  // namespace

void prepare_process_for_transfers() {
  std::signal(SIGPIPE, SIG_IGN);
  platform::shm_sweep_unheld(kTransferSegmentPrefix);
}

}  // namespace torvane
