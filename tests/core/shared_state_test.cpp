/*
 * Pins the values a fresh shared state starts with, and how RunSemaphore behaves: after arm(),
 * wait() returns true once clear() has come, or false when its milliseconds run out.
 */
#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace torvane {
namespace {

TEST(SharedState, FreshProcessValues) {
  reset_shared_state_for_tests();
  SharedState& s = shared();
  EXPECT_EQ(s.com_handle, 0);
  EXPECT_EQ(s.carrier_present, 0);
  EXPECT_EQ(s.carrier_wait_seconds, 30);
  EXPECT_EQ(s.uucp_timeout, 4);
  EXPECT_EQ(s.uucp_protocol, 'g');
  EXPECT_EQ(s.screen_lines, 25);
  EXPECT_EQ(s.case_dependent, 1);
  EXPECT_EQ(s.redialct, 30);
  EXPECT_EQ(s.bell_enabled, 0);
  EXPECT_EQ(s.uucp_requested, 0);
  EXPECT_EQ(s.dialing, 0);
  EXPECT_EQ(s.received_line[0], 0);
  EXPECT_EQ(s.scrollback_pos, 0);
}

TEST(RunSemaphore, ClearedBeforeWaitReturnsAtOnce) {
  RunSemaphore sem;
  sem.arm();
  sem.clear();
  EXPECT_TRUE(sem.wait(10000));
}

TEST(RunSemaphore, ArmedWaitTimesOut) {
  RunSemaphore sem;
  sem.arm();
  EXPECT_FALSE(sem.wait(20));
}

// A true result can only come from clear(), whether it runs before or during the wait. The join
// keeps sem alive until the thread that refers to it has ended.
TEST(RunSemaphore, ClearWakesWaiter) {
  RunSemaphore sem;
  sem.arm();
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.clear();
  });
  EXPECT_TRUE(sem.wait(60000));
  clearer.join();
}

}  // namespace
}  // namespace torvane
