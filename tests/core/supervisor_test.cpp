/*
 * Drives single supervisor passes against a serial double and checks what each pending condition
 * in the shared state leads to. Every test starts with an open port and an armed run semaphore,
 * then sets the one condition it is about. Passes that end the process or start a thread run
 * inside EXPECT_EXIT, so that the test process itself survives.
 */
#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/shared_state.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"
#include "tests/platform_serial/pty_pair.h"

namespace torvane {
namespace {

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    port_ = std::make_shared<platform::SerialDouble>();
    port_->set_dcb(DeviceControlBlock{10, 10, 0x01, 0x43, 0x04, 0, 0, 0x11, 0x13});
    shared().com_handle = platform::serial_register(port_);
    // A cleared semaphore makes the pass end the program, so it must be armed before any test that
    // expects the pass to return.
    shared().run_semaphore.arm();
  }
  std::shared_ptr<platform::SerialDouble> port_;
};

TEST_F(SupervisorTest, ArmedAndNothingPendingOnlyWaits) {
  supervisor_pass(1);
  EXPECT_NE(shared().com_handle, 0);
  EXPECT_FALSE(port_->closed());
}

TEST_F(SupervisorTest, ClearedSemaphoreClosesThePortAndEndsWithZero) {
  shared().run_semaphore.clear();
  EXPECT_EXIT(
      {
        // The exit path runs in the child; it must close the port first.
        platform::at_exit_process([this] {
          // Code 3 replaces the expected 0 if the exit handlers run while the port is still open.
          if (!port_->closed()) _exit(3);
        });
        supervisor_pass(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each failed check has its own exit code, which tells in the parent what went wrong. The final 18
// is the length of "after the download": every byte must reach the scrollback.
TEST_F(SupervisorTest, AutomaticDownloadRestartsTheDisplayThread) {
  // The restarted display thread runs in a child process of its own.
  EXPECT_EXIT(
      {
        shared().auto_zmodem_pending = 1;
        int before = shared().display_thread_id;
        supervisor_pass(1);
        if (shared().auto_zmodem_pending != 0) _exit(2);
        if (shared().transfer_protocol != 'R') _exit(3);
        if (shared().display_thread_id == before) _exit(4);
        // The new thread reads the line.
        port_->push_received("after the download");
        _exit(eventually([] { return shared().scrollback_pos == 18; }) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SupervisorTest, ConversationRequestEndsWithOne) {
  shared().uucp_requested = 1;
  shared().carrier_present = 0;
  EXPECT_EXIT(supervisor_pass(1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace torvane
