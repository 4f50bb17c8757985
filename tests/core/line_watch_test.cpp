#include "core/line_watch.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"

#include <chrono>
#include <functional>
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

// The watchdog's sleeps are the intervals between its samples: this clock
// lets each one pass at once and does, during interval i, what the case
// says about the line.
class IntervalClock : public platform::Clock {
 public:
  explicit IntervalClock(std::function<void(int)> during) : during_(std::move(during)) {}
  void sleep_ms(int) override { during_(intervals_++); }
  uint64_t now_ms() override { return static_cast<uint64_t>(intervals_) * 1000; }
  platform::TimeOfDay time_of_day() override { return {}; }
  int intervals() const { return intervals_; }

 private:
  std::function<void(int)> during_;
  int intervals_ = 0;
};

// How the line looks in each interval, and when the watchdog must give up.
struct IdleCase {
  const char* name;
  // What happens in interval i: 'r' a byte read, 'w' a byte written,
  // 'q' bytes only wait in both queues, '-' nothing.
  char (*line)(int i);
  int closed_after;  // intervals until the time-out; 0: never (within 300)
};

const IdleCase kIdleCases[] = {
    {"silent line", [](int) { return '-'; }, 60},
    // A fast line: the queues are empty at every sample, bytes flow between.
    {"bytes read every interval", [](int) { return 'r'; }, 0},
    {"bytes written every interval", [](int) { return 'w'; }, 0},
    {"only written now and then", [](int i) { return i % 59 == 0 ? 'w' : '-'; }, 0},
    // Bytes that sit in the queues, never read nor sent, are no progress.
    {"bytes stuck in the queues", [](int) { return 'q'; }, 60},
    {"traffic in interval 30, then silence", [](int i) { return i == 30 ? 'r' : '-'; }, 91},
};

TEST_F(LineWatchOnPortTest, IdleMeansNoByteMovedSinceTheSampleBefore) {
  for (const IdleCase& c : kIdleCases) {
    SCOPED_TRACE(c.name);
    reset_shared_state_for_tests();
    port_ = std::make_shared<platform::SerialDouble>();
    const uint16_t handle = platform::serial_register(port_);
    shared().com_handle = handle;
    shared().uucp_timeout = 1;
    shared().uucp_requested = 0;
    shared().carrier_present = 0x80;
    IntervalClock clock([&](int i) {
      if (i >= 300) {
        shared().carrier_present = 0;  // ends the thread
        return;
      }
      uint8_t b = 'x';
      size_t n = 0;
      switch (c.line(i)) {
        case 'r':
          port_->push_received("x");
          platform::serial_read(handle, &b, 1, &n);
          break;
        case 'w':
          platform::serial_write(handle, &b, 1, &n);
          break;
        case 'q':
          port_->push_received("x");
          port_->set_transmit_waiting(5);
          break;
        default:
          break;
      }
    });
    platform::set_clock(&clock);
    watchdog_thread();
    platform::set_clock(&fast_clock);
    if (c.closed_after == 0) {
      EXPECT_FALSE(port_->closed());
      EXPECT_EQ(clock.intervals(), 301);
    } else {
      EXPECT_TRUE(port_->closed());
      EXPECT_EQ(clock.intervals(), c.closed_after);
      EXPECT_EQ(shared().com_handle, 0);
    }
  }
}

TEST_F(LineWatchOnPortTest, IdleTimeOutClosesThePort) {
  shared().uucp_timeout = 1;
  shared().uucp_requested = 0;
  shared().carrier_present = 0x80;
  watchdog_thread();
  EXPECT_TRUE(port_->closed());
  EXPECT_EQ(shared().com_handle, 0);
}

}  // namespace
}  // namespace torvane
