// The handle table and the device names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"

using namespace platform;

namespace {

TEST(SerialHandles, NonZeroDistinctAndInvalidAfterClose) {
  std::set<uint16_t> seen;
  // The test keeps its own references, so that it can still ask each port whether it was closed
  // once the table has dropped the handle.
  std::vector<std::shared_ptr<SerialDouble>> doubles;
  for (int i = 0; i < 20; ++i) {
    auto d = std::make_shared<SerialDouble>();
    uint16_t h = serial_register(d);
    // Zero is what registering a null port returns below, so a real handle must differ from it.
    EXPECT_NE(h, 0);
    EXPECT_NE(h, 0xFFFF);
    // insert reports false for a value already in the set, which would mean that two open ports
    // share a handle.
    EXPECT_TRUE(seen.insert(h).second);
    doubles.push_back(d);
  }
  EXPECT_EQ(serial_register(nullptr), 0);
  for (uint16_t h : seen) EXPECT_EQ(serial_close(h), 0);
  for (auto& d : doubles) EXPECT_TRUE(d->closed());
  for (uint16_t h : seen) {
    uint16_t events = 0;
    EXPECT_EQ(serial_get_event_word(h, &events), kSerialInvalidHandle);
    EXPECT_EQ(serial_backend(h), nullptr);
  }
  EXPECT_EQ(serial_close(0), kSerialInvalidHandle);
}

TEST(SerialHandles, CallsReachTheBackendBehindTheHandle) {
  auto d = std::make_shared<SerialDouble>();
  uint16_t h = serial_register(d);
  size_t written = 0;
  ASSERT_EQ(serial_write(h, reinterpret_cast<const uint8_t*>("AT\r"), 3, &written), 0);
  EXPECT_EQ(d->written(), "AT\r");
  ASSERT_EQ(serial_set_bit_rate(h, 2400), 0);
  EXPECT_EQ(d->bit_rate(), 2400u);
  ASSERT_EQ(serial_set_line_control(h, LineControlRecord{7, 2, 0, 0}), 0);
  EXPECT_EQ(d->line_control().parity, 2);
  // The injected code must come back through the handle call unchanged, and the failed call still
  // counts as one call.
  d->fail_next("set_dcb", 31);
  EXPECT_EQ(serial_set_dcb(h, DeviceControlBlock{}), 31);
  EXPECT_EQ(d->calls("set_dcb"), 1);
  serial_close(h);
}

TEST(SerialHandles, LookupsAndClosesFromManyThreads) {
  std::vector<std::thread> threads;
  // Eight threads with 200 rounds each put 1600 ports through the one shared table while
  // registrations, lookups and closes overlap.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto d = std::make_shared<SerialDouble>();
        uint16_t h = serial_register(d);
        // Only this thread knows h, so the lookup must find the port whatever the other threads do
        // in between.
        auto held = serial_backend(h);
        serial_close(h);
        // The pointer taken before the close is still a valid object.
        uint16_t events = 0;
        EXPECT_EQ(held->get_event_word(&events), kSerialInvalidHandle);
      }
    });
  }
  for (auto& th : threads) th.join();
}

struct NameCase {
  const char* configured;
  const char* opened;
};

// COM names count from one and ttyS devices from zero, so COM9 becomes ttyS8. Case and a trailing
// colon do not matter, and the virtual modem's name comes back in upper case instead of as a path.
TEST(SerialNames, ComPortsAndTheVirtualModem) {
  const NameCase cases[] = {
      {"COM1", "/dev/ttyS0"}, {"COM2", "/dev/ttyS1"}, {"com9", "/dev/ttyS8"},
      {"COM4:", "/dev/ttyS3"}, {"VMODEM", "VMODEM"},  {"vmodem", "VMODEM"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(serial_resolve_device(c.configured), c.opened) << c.configured;
  // Not a COM port: COM0 and COM10 stay names.
  EXPECT_EQ(serial_resolve_device("COM0").find("/dev/ttyS"), std::string::npos);
  // The name must not be read as COM1 with a stray 0 behind it.
  EXPECT_EQ(serial_resolve_device("COM10").find("/dev/ttyS"), std::string::npos);
}

TEST(SerialNames, PathsResolveWithoutRegardToCase) {
  char tmpl[] = "/tmp/torvane-names-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(::mkdir((dir + "/Dev").c_str(), 0755), 0);
  { std::ofstream(dir + "/Dev/ttyFake0") << ""; }
  // Both the directory and the file below the temporary directory are in the wrong case, so each
  // has to be matched on its own.
  std::string upper = dir + "/DEV/TTYFAKE0";
  EXPECT_EQ(serial_resolve_device(upper), dir + "/Dev/ttyFake0");
  EXPECT_EQ(serial_resolve_device(dir + "/Dev/ttyFake0"), dir + "/Dev/ttyFake0");  // as given
  // This mixes a drive prefix, slashes and backslashes: the path has to be normalised before its
  // case can be matched on disk.
  std::string dos = "C:" + dir + "\\DEV\\TTYFAKE0";
  EXPECT_EQ(serial_resolve_device(dos), dir + "/Dev/ttyFake0");
  ::unlink((dir + "/Dev/ttyFake0").c_str());
  ::rmdir((dir + "/Dev").c_str());
  ::rmdir(dir.c_str());
  // The real /dev, upper-cased as the configuration file may have it.
  EXPECT_EQ(serial_resolve_device("/DEV/NULL"), "/dev/null");
  // A name without a slash is looked up in /dev, again without regard to case.
  EXPECT_EQ(serial_resolve_device("NULL"), "/dev/null");  // a bare device name
}

}  // namespace
