// The in-memory port that unit tests of the callers use.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial/serial_double.h"

using namespace platform;

namespace {

TEST(SerialDouble, ReadWaitsForSomethingThenReturns) {
  SerialDouble port;
  // The time-out counts hundredths of a second, so 6000 is a minute: the bytes pushed after 20 ms
  // must end the wait, not the clock.
  port.set_dcb(DeviceControlBlock{10, 6000, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13});
  std::thread far_end([&] {
    ::usleep(20000);
    port.push_received("OK\r\n");
  });
  uint8_t buf[16];
  size_t got = 0;
  ASSERT_EQ(port.read(buf, sizeof buf, &got), 0);
  far_end.join();
  EXPECT_GE(got, 1u);

  // The first read may return with only part of the four bytes. The join above guarantees that the
  // rest is already queued, so a time-out of 20 ms is enough to collect it.
  port.set_dcb(DeviceControlBlock{10, 2, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13});
  size_t more = 0;
  ASSERT_EQ(port.read(buf + got, sizeof buf - got, &more), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got + more), "OK\r\n");
  ASSERT_EQ(port.read(buf, sizeof buf, &more), 0);
  EXPECT_EQ(more, 0u);  // time-out, nothing there
}

TEST(SerialDouble, EventBitCarrierAndLines) {
  SerialDouble port;
  uint16_t events = 0;
  port.get_event_word(&events);
  EXPECT_EQ(events, 0);
  port.push_received("x");
  port.get_event_word(&events);
  EXPECT_EQ(events, kEventCharReceived);
  // The first query cleared the bit, but the byte itself stays queued, as the count below shows.
  port.get_event_word(&events);
  EXPECT_EQ(events, 0);
  QueueCount q{};
  port.get_receive_queue(&q);
  EXPECT_EQ(q.waiting, 1);

  // A new double reports carrier until a test takes it away.
  uint8_t signals = 0;
  port.get_modem_input(&signals);
  EXPECT_EQ(signals & kCarrierDetect, kCarrierDetect);
  port.set_carrier(false);
  port.get_modem_input(&signals);
  EXPECT_EQ(signals & kCarrierDetect, 0);

  // The first argument holds bits to set, the second bits to keep: 0xFE clears only bit 0, and
  // 0x03 with 0xFF below raises both lines again.
  port.set_modem_control(0x00, 0xFE, nullptr);  // DTR off
  EXPECT_FALSE(port.dtr());
  EXPECT_TRUE(port.rts());
  port.set_modem_control(0x03, 0xFF, nullptr);
  EXPECT_TRUE(port.dtr());
  port.close();
  EXPECT_FALSE(port.dtr());  // close drops DTR
  size_t w = 0;
  EXPECT_NE(port.write(reinterpret_cast<const uint8_t*>("a"), 1, &w), 0);
}

}  // namespace
