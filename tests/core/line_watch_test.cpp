#include "core/line_watch.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/clock.h"

namespace torvane {
namespace {

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::set_clock(&fast_);
  }
  void TearDown() override { platform::set_clock(nullptr); }
  platform::FastClock fast_{1000};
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
