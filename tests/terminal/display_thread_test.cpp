// The receive-and-display thread against the in-memory port and a real pty.
#include "terminal/display_thread.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "platform/console/console.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"
#include "serial/modem_config.h"
#include "serial/port.h"
#include "terminal/keyboard_thread.h"
#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"

namespace torvane {
namespace {

// Runs com_to_display for the life of the object; ending it the way the
// program does (a UUCP conversation takes the line over).
class DisplayThread {
 public:
  DisplayThread() : thread_(com_to_display) {}
  // The flag is set before the wait is interrupted, so the woken thread finds it and leaves its
  // loop. The port must still be registered at this point, which holds because a test's locals are
  // destroyed before TearDown closes the handle.
  ~DisplayThread() {
    shared().uucp_requested = 1;
    // The thread may be waiting for the line's next byte.
    platform::serial_interrupt_wait(shared().com_handle);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Puts an in-memory port behind the shared handle. A test plays the remote side through port_:
// push_received() supplies the incoming bytes and written() shows what the program sent back. Some
// tests run the real thread, others call display_process_block() directly to control where a block
// ends.
class DisplayOnDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    reset_display_match_state();
    port_ = std::make_shared<platform::SerialDouble>();
    port_->set_dcb(DeviceControlBlock{10, 10, 0x01, 0x43, 0x04, 0, 0, 0x11, 0x13});
    shared().com_handle = platform::serial_register(port_);
  }
  void TearDown() override { platform::serial_close(shared().com_handle); }
  std::shared_ptr<platform::SerialDouble> port_;
};

std::pair<uint8_t, uint8_t> kernel_version() {
  utsname name{};
  uname(&name);
  unsigned a = 0, b = 0;
  sscanf(name.release, "%u.%u", &a, &b);
  // A major number that is a multiple of ten is divided by ten: 20 becomes 2, while 6 and 12 stay
  // as they are. The expected reply has to follow the same rule as the program's.
  if (a >= 10 && a % 10 == 0) a /= 10;
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

TEST_F(DisplayOnDoubleTest, IdentificationRequestSelectorOne) {
  DisplayThread display;
  // The literal is split after \x05 because the digit 1 would otherwise be read as part of the hex
  // escape. Of the 8 bytes the selector is dropped, which leaves the 7 awaited below.
  port_->push_received(std::string("ab\x10\x18\x05" "1cd", 8));
  ASSERT_TRUE(port_->wait_written(3, 5000));
  EXPECT_EQ(port_->written(), std::string("\x06\x03\x00", 3));
  // The storing happens on the display thread and may come after the reply, so it is awaited.
  ASSERT_TRUE(eventually([] { return shared().scrollback_pos == 7; }));
  // The selector is neither stored nor shown; the request bytes are stored.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shared().scrollback), 7), "ab\x10\x18\x05" "cd");
}

TEST_F(DisplayOnDoubleTest, IdentificationRequestSelectorTwoGivesTheSystemVersion) {
  DisplayThread display;
  // The selector is the byte value 2 here, where the test above sends the character 1.
  port_->push_received(std::string("\x10\x18\x05\x02", 4));
  ASSERT_TRUE(port_->wait_written(3, 5000));
  auto [major, minor] = kernel_version();
  EXPECT_EQ(port_->written(), std::string({'\x06', static_cast<char>(major), static_cast<char>(minor)}));
}

TEST_F(DisplayOnDoubleTest, OtherSelectorsGetNoReply) {
  DisplayThread display;
  port_->push_received(std::string("\x10\x18\x05" "9xyz", 7));
  // Waiting until the 6 remaining bytes are stored shows that the request has been dealt with, so
  // the empty reply below is not just an early look.
  ASSERT_TRUE(eventually([] { return shared().scrollback_pos == 6; }));
  EXPECT_EQ(port_->written(), "");
}

TEST_F(DisplayOnDoubleTest, SelectorReadFromThePortWhenTheBlockEndsWithTheRequest) {
  uint8_t display[kDisplayBufferSize];
  uint8_t block[8] = {0x10, 0x18, 0x05};
  port_->push_received("\x01");
  // No display thread runs, so this call alone can take the selector from the port. The emptied
  // queue proves that it did.
  EXPECT_FALSE(display_process_block(block, 3, display));
  EXPECT_EQ(port_->written(), std::string("\x06\x03\x00", 3));
  EXPECT_EQ(port_->receive_waiting(), 0u);
}

TEST_F(DisplayOnDoubleTest, RequestSplitAcrossBlocks) {
  uint8_t display[kDisplayBufferSize];
  // The first block stops two bytes into the request, so its progress must survive until the next
  // call.
  uint8_t first[4] = {0x10, 0x18};
  uint8_t second[4] = {0x05, 0x01};
  EXPECT_FALSE(display_process_block(first, 2, display));
  EXPECT_FALSE(display_process_block(second, 2, display));
  EXPECT_EQ(port_->written(), std::string("\x06\x03\x00", 3));
}

TEST_F(DisplayOnDoubleTest, ZmodemTriggerEndsTheThread) {
  // A plain thread is used because the wrapper's destructor asks the thread to stop, which would
  // hide one that failed to end by itself.
  std::thread display(com_to_display);
  port_->push_received(std::string("hello rz\r**\x18" "more", 15));
  display.join();  // the thread ends by itself
  EXPECT_EQ(shared().auto_zmodem_pending, 1);
}

TEST_F(DisplayOnDoubleTest, LostCarrierAfterADialledConnectionIsReportedOnce) {
  // Connected with no carrier is the state after a dropped call. The thread has to notice it
  // although no byte arrives.
  shared().connected = 1;
  shared().carrier_present = 0;
  DisplayThread display;
  EXPECT_TRUE(eventually([] { return shared().connected == 0; }));
}

TEST_F(DisplayOnDoubleTest, DiscardedBlocksAreNotStored) {
  shared().discard_received = 1;
  DisplayThread display;
  port_->push_received("thrown away");
  ASSERT_TRUE(eventually([&] { return port_->receive_waiting() == 0; }));
  EXPECT_EQ(shared().scrollback_pos, 0);
  shared().discard_received = 0;
  port_->push_received("kept");
  // The count of 4 is the length of the second text alone, so nothing of the first was stored.
  EXPECT_TRUE(eventually([] { return shared().scrollback_pos == 4; }));
}

TEST_F(DisplayOnDoubleTest, CaptureDropsBackspacedCharactersAndSendsTheRemoteNothing) {
  torvane_test::TempDir dir;
  int fd = ::open("capture.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  shared().capture_handle = fd;
  shared().capture_active = 1;
  uint8_t display[kDisplayBufferSize];
  // The backspace takes the b out of the capture, and the form feed is written as the clear-screen
  // sequence, which gives ac followed by that sequence.
  uint8_t block[16] = {'a', 'b', 8, 'c', 12};
  EXPECT_FALSE(display_process_block(block, 5, display));
  ::close(fd);
  EXPECT_EQ(torvane_test::read_file("capture.txt"), "ac\x1b[2J");
  EXPECT_EQ(port_->written(), "");
}

// A board announces its send and starts its sender at once: on a slow line
// the announcement and the Zmodem start sequence come in one read, or the
// sequence begins at the end of the read before.
struct AnnouncedStart {
  const char* name;
  std::string before;  // a block ending in the first bytes of the sequence
  std::string block;   // the block that completes it
  std::string shown;   // what the capture file gets
  std::string second_row;  // the screen's row after the announcement
};

class AnnouncedZmodemStart : public DisplayOnDoubleTest, public ::testing::WithParamInterface<AnnouncedStart> {};

// Feeds the optional first block, which must not complete the sequence, then the one that does.
// The text ahead of the sequence has to reach both the capture file and the screen even though the
// second call ends in a trigger.
TEST_P(AnnouncedZmodemStart, TheTextBeforeTheSequenceIsShownAndCaptured) {
  const AnnouncedStart& c = GetParam();
  torvane_test::TempDir dir;
  platform::console().reset(25);
  int fd = ::open("capture.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  shared().capture_handle = fd;
  shared().capture_active = 1;
  uint8_t display[kDisplayBufferSize];
  std::vector<uint8_t> block(kDisplayBufferSize);
  if (!c.before.empty()) {
    memcpy(block.data(), c.before.data(), c.before.size());
    EXPECT_FALSE(display_process_block(block.data(), c.before.size(), display));
  }
  memcpy(block.data(), c.block.data(), c.block.size());
  EXPECT_TRUE(display_process_block(block.data(), c.block.size(), display));
  ::close(fd);
  EXPECT_EQ(shared().auto_zmodem_pending, 1);
  EXPECT_EQ(torvane_test::read_file("capture.txt"), c.shown);
  EXPECT_EQ(platform::console().row_text(0).substr(0, 21), "Sending one.bin (300K");
  std::string second = platform::console().row_text(1);
  // On a blank row the search finds nothing and returns npos; adding 1 wraps that to 0, so the
  // result is an empty string.
  EXPECT_EQ(second.substr(0, second.find_last_not_of(' ') + 1), c.second_row);
}

const std::string kZmodemStart = std::string("rz\r**\x18", 6);

// When all comes in one read, the start sequence is recognised before anything is shown, so rz
// appears nowhere. When it begins in the read before, rz and CR have already been shown and
// captured by the time the rest arrives, so they stay on the second row.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AnnouncedZmodemStart,
    ::testing::Values(
        AnnouncedStart{"InOneRead", "", "Sending one.bin (300K)\r\n" + kZmodemStart + "B0000000000000",
                       "Sending one.bin (300K)\r\n", ""},
        AnnouncedStart{"SequenceBegunInTheReadBefore", "Sending one.bin (300K)\r\nrz\r",
                       std::string("**\x18" "B0000000000000", 17), "Sending one.bin (300K)\r\nrz\r", "rz"}),
    [](const ::testing::TestParamInfo<AnnouncedStart>& info) { return std::string(info.param.name); });

TEST_F(DisplayOnDoubleTest, FailedCaptureWriteEndsTheCapture) {
  // Writing to a descriptor that is not open fails, which must switch the capture off without
  // sending the remote anything.
  shared().capture_handle = 999;  // not open
  shared().capture_active = 1;
  uint8_t display[kDisplayBufferSize];
  uint8_t block[8] = {'x', 'y'};
  EXPECT_FALSE(display_process_block(block, 2, display));
  EXPECT_EQ(shared().capture_active, 0);
  EXPECT_EQ(port_->written(), "");
}

TEST_F(DisplayOnDoubleTest, ReceivedTextReachesTheScreenInColourAndAFormFeedClearsIt) {
  platform::console().reset(25);
  uint8_t display[kDisplayBufferSize];
  std::string text = "\x1b[1;33m\xC9\xCD\xBB hi\r\n";
  uint8_t block[64] = {};
  memcpy(block, text.data(), text.size());
  EXPECT_FALSE(display_process_block(block, text.size(), display));
  // The colour sequence takes up no cell, so the first box character lands in the corner and
  // carries the new attribute.
  platform::Cell corner = platform::console().read_cell(0, 0);
  EXPECT_EQ(corner.ch, 0xC9);
  EXPECT_EQ(corner.attr, 0x0E);  // bright yellow on black
  EXPECT_EQ(platform::console().row_text(0).substr(0, 6), "\xC9\xCD\xBB hi");
  // The form feed must also bring the cursor home, since the text before it left the cursor on the
  // second row.
  uint8_t form_feed[2] = {12};
  EXPECT_FALSE(display_process_block(form_feed, 1, display));
  EXPECT_EQ(platform::console().row_text(0), std::string(80, ' '));
  int r, c;
  platform::console().get_cursor(&r, &c);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c, 0);
}

// ANSI art as a BBS sends it: colour sequences, CP437 blocks and box
// characters, CR LF. No byte that the line or the display thread changes
// (XON/XOFF, NUL, TAB, BS, FF, DLE, CAN, ENQ).
std::string ansi_art(size_t size) {
  // The fixed seed gives the same art on each run.
  std::mt19937 rng(20261222);
  std::string art;
  art.reserve(size + 64);
  while (art.size() < size) {
    // One piece in eight is a colour change and one a line end, two are runs of bytes 0xB0 to
    // 0xDF, and the other four are printable characters 0x20 to 0x7E.
    switch (rng() % 8) {
      case 0:
        art += "\x1b[" + std::to_string(30 + rng() % 8) + ";" + std::to_string(40 + rng() % 8) + "m";
        break;
      case 1:
        art += "\r\n";
        break;
      case 2:
      case 3:
        for (int i = 0; i < 8; ++i) art += static_cast<char>(0xB0 + rng() % 0x30);
        break;
      default:
        for (int i = 0; i < 8; ++i) art += static_cast<char>(0x20 + rng() % 0x5F);
    }
  }
  // The last piece may overshoot, so the text is cut to the exact size, possibly in the middle of
  // a colour sequence.
  art.resize(size);
  return art;
}

// Sends 3 MB through a real pty while keys are typed, and checks both directions: the capture file
// must equal the art byte for byte, and the far side must get as many k characters as were typed.
TEST(DisplayFlood, EveryByteShownInOrderWhileKeysStillReachTheLine) {
  reset_shared_state_for_tests();
  reset_display_match_state();
  torvane_test::TempDir dir;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  platform::serial_set_lock_dir(dir.path());
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(pty.slave_path, false, &handle), 0);
  shared().com_handle = handle;
  modem_config().ctsflow = 0;
  ASSERT_EQ(apply_line_settings(LineSettings{1152, 'N', 8, "1"}), 0);

  // The capture file receives exactly the display text, which for this art
  // is every received byte.
  int fd = ::open("flood.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  shared().capture_handle = fd;
  shared().capture_active = 1;

  const std::string art = ansi_art(3 * 1024 * 1024);
  std::string from_program;
  std::atomic<bool> flooding{true};
  // One loop serves both directions, so the typed keys are read off the line while the art is
  // still being written. A short write just advances sent by what was taken.
  std::thread partner([&] {
    size_t sent = 0;
    while (sent < art.size()) {
      pollfd p{pty.master, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (p.revents & POLLIN) {
        char buf[512];
        ssize_t n = ::read(pty.master, buf, sizeof buf);
        if (n > 0) from_program.append(buf, static_cast<size_t>(n));
      }
      if (p.revents & POLLOUT) {
        ssize_t n = ::write(pty.master, art.data() + sent, std::min<size_t>(art.size() - sent, 4096));
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
    flooding = false;
  });

  {
    // The inner scope ends the display thread before the capture file is closed and read.
    DisplayThread display;
    // Keys typed while the flood runs, through the keyboard thread's path.
    int typed = 0;
    // Typing stops at 40 keys or when the flood is over, so typed holds the number really sent.
    while (flooding && typed < 40) {
      handle_key('k', 0);
      ++typed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the join nothing else touches from_program, so the checks below can use it without a
    // lock.
    partner.join();
    std::string received_keys;
    auto keys_arrived = [&] {
      std::string more = pty.receive(1, 20);
      from_program += more;
      received_keys.clear();
      // XON and XOFF may appear among the keys as flow control, so they are left out. The list is
      // rebuilt on each poll from all that has arrived so far.
      for (char c : from_program)
        if (c != 0x11 && c != 0x13) received_keys += c;
      return received_keys == std::string(static_cast<size_t>(typed), 'k');
    };
    EXPECT_TRUE(eventually(keys_arrived, 10000)) << received_keys.size() << " of " << typed;
    // This wait belongs inside the scope, because leaving it stops the display thread, even with
    // part of the art still unread.
    ASSERT_TRUE(eventually([&] { return std::filesystem::file_size("flood.txt") >= art.size(); }, 30000));
  }
  ::close(fd);
  std::string shown = torvane_test::read_file("flood.txt");
  // Equal sizes are required first, since mismatch below walks both strings by the length of the
  // first one.
  ASSERT_EQ(shown.size(), art.size());
  // Compared as a boolean so that a failure reports an offset and does not print 3 MB of art.
  EXPECT_TRUE(shown == art) << "first difference at "
                            << std::mismatch(shown.begin(), shown.end(), art.begin()).first - shown.begin();
  platform::serial_close(handle);
  platform::serial_set_lock_dir("");
}

}  // namespace
}  // namespace torvane
