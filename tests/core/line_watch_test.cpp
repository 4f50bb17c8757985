#include "core/line_watch.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/serial_double.h"

#include <chrono>
#include <memory>
#include <thread>

namespace torvane {
namespace {

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::set_clock(&fast_clock);
  }
  void TearDown() override { platform::set_clock(nullptr); }
  static inline platform::FastClock fast_clock{1000};
};

TEST_F(WatchdogTest, CarrierAbsentAtStartOfConversationEndsProgramAtOnce) {
  shared().uucp_requested = 1;
  shared().carrier_present = 0;
  EXPECT_EXIT(watchdog_thread(), ::testing::ExitedWithCode(1), "");
}

TEST_F(WatchdogTest, CarrierAbsentWithoutConversationOnlyEndsTheThread) {
  shared().uucp_requested = 0;
  shared().carrier_present = 0;
  watchdog_thread();  // returns
  SUCCEED();
}

TEST_F(WatchdogTest, SixtyIdleSamplesEndTheConversation) {
  // No port is open: both queue queries fail, which counts as an idle line.
  shared().uucp_requested = 1;
  shared().uucp_timeout = 1;
  shared().carrier_present = 0x80;
  EXPECT_EXIT(watchdog_thread(), ::testing::ExitedWithCode(1), "watchdog: Inactivity Timeout!");
}

TEST_F(WatchdogTest, IdleTimeOutWithoutConversationDropsCarrierAndEndsTheThread) {
  shared().uucp_requested = 0;
  shared().uucp_timeout = 1;
  shared().carrier_present = 0x80;
  watchdog_thread();
  EXPECT_EQ(shared().carrier_present, 0);
  EXPECT_EQ(shared().com_handle, 0);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// Waits for a condition with a deadline.
template <typename F>
bool within(F&& condition, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

class LineWatchOnPortTest : public WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    port_ = std::make_shared<platform::SerialDouble>();
    shared().com_handle = platform::serial_register(port_);
  }
  std::shared_ptr<platform::SerialDouble> port_;
};

TEST_F(LineWatchOnPortTest, CarrierWatchFollowsTheCarrierDetectLine) {
  // The carrier watch never ends: it runs in a child process of its own.
  EXPECT_EXIT(
      {
        port_->set_carrier(true);
        std::thread(dcd_thread).detach();
        if (!within([] { return shared().carrier_present == 0x80; })) _exit(2);
        port_->set_carrier(false);
        if (!within([] { return shared().carrier_present == 0; })) _exit(3);
        port_->set_carrier(true);
        if (!within([] { return shared().carrier_present == 0x80; })) _exit(4);
        // A failed query keeps the last answer.
        port_->fail_next("get_modem_input", 31);
        int before = port_->calls("get_modem_input");
        if (!within([&] { return port_->calls("get_modem_input") > before + 1; })) _exit(5);
        _exit(shared().carrier_present == 0x80 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LineWatchOnPortTest, BytesWaitingKeepTheConversationAlive) {
  shared().uucp_timeout = 1;
  shared().uucp_requested = 0;
  shared().carrier_present = 0x80;
  port_->set_transmit_waiting(5);
  std::thread watchdog(watchdog_thread);
  // Far more than 60 samples, none of them idle.
  EXPECT_TRUE(within([&] { return port_->calls("get_transmit_queue") >= 150; }));
  EXPECT_EQ(shared().carrier_present, 0x80);
  EXPECT_FALSE(port_->closed());
  // Carrier gone, no conversation: the thread ends.
  shared().carrier_present = 0;
  watchdog.join();
  EXPECT_FALSE(port_->closed());
}

TEST_F(LineWatchOnPortTest, IdleTimeOutClosesThePort) {
  shared().uucp_timeout = 1;
  shared().uucp_requested = 0;
  shared().carrier_present = 0x80;
  watchdog_thread();
  EXPECT_TRUE(port_->closed());
  EXPECT_EQ(port_->calls("get_receive_queue"), 60);
  EXPECT_EQ(shared().com_handle, 0);
}

}  // namespace
}  // namespace torvane
