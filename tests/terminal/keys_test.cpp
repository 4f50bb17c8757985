// The keyboard thread's key handling and the small hot-key commands, with
// the in-memory port, scripted keys and the console's screen model.
#include "terminal/keyboard_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"
#include "terminal/hot_keys.h"
#include "tests/platform_serial/pty_pair.h"

namespace torvane {
namespace {

// Each test starts from freshly reset shared state, a 25-row console, an in-memory port registered
// under shared().com_handle and a scripted keyboard. A test feeds keys through handle_key or
// run_hot_key, or queues them in keys_ for a prompt to read, then checks the bytes written to
// port_, the console rows and the shared flags.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the handle is stored below, since com_handle lives in this same state.
    reset_shared_state_for_tests();
    platform::console().reset(25);
    port_ = std::make_shared<platform::SerialDouble>();
    shared().com_handle = platform::serial_register(port_);
    platform::set_keyboard(&keys_);
  }
  void TearDown() override {
    // keys_ dies with the fixture, so the global keyboard pointer must not outlive it.
    platform::set_keyboard(nullptr);
    platform::serial_close(shared().com_handle);
  }
  static std::string row(int r) { return platform::console().row_text(r); }
  // row_text gives the full 80 columns padded with spaces, so whole-row comparisons need the
  // padding too.
  static std::string blank_row() { return std::string(80, ' '); }
  std::shared_ptr<platform::SerialDouble> port_;
  platform::ScriptedKeyboard keys_;
};

// A ch of 0 or 224 marks an extended key, chosen by its scan code; with another ch the character
// itself is sent. An empty sent means that nothing may reach the port, and since the cases use C
// literals, a zero byte can't be expected here.
struct KeyCase {
  uint8_t ch;
  uint8_t scan;
  std::string sent;
};

class KeyTable : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTable, SendsItsBytes) {
  handle_key(GetParam().ch, GetParam().scan);
  EXPECT_EQ(port_->written(), GetParam().sent);
}

// Cases are named by position, so one inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(, KeyTable,
                         ::testing::Values(KeyCase{0, 71, "\x11"}, KeyCase{0, 72, "\x1b[A"},
                                           KeyCase{224, 72, "\x1b[A"}, KeyCase{0, 75, "\x1b[D"},
                                           KeyCase{224, 77, "\x1b[C"}, KeyCase{0, 79, "\x05"},
                                           KeyCase{0, 80, "\x1b[B"}, KeyCase{224, 82, "\x02"},
                                           KeyCase{224, 83, "\x07"}, KeyCase{0, 115, "\x11"},
                                           KeyCase{0, 116, "\x05"}, KeyCase{0, 118, "\x06"},
                                           KeyCase{0, 132, "\x12"}, KeyCase{'A', 30, "A"},
                                           KeyCase{3, 46, "\x03"}, KeyCase{0xC9, 0, "\xC9"},
                                           KeyCase{0, 62, ""},  // F4: nothing
                                           KeyCase{0, 120, ""}  // Alt-1: nothing
                                           ),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(KeysTest, WithoutEchoNothingIsShown) {
  handle_key('A', 30);
  EXPECT_EQ(port_->written(), "A");
  EXPECT_EQ(row(0), blank_row());
}

// The b is shown in column 1 and erased again, Enter moves to row 1, and c lands in its column 0,
// leaving the cursor at 1,1. If the line feed were echoed as well, c would be a row lower.
TEST_F(KeysTest, LocalEchoShowsKeysAndEnterAsCrLf) {
  shared().local_echo = 1;
  for (char c : std::string("ab")) handle_key(static_cast<uint8_t>(c), 0);
  handle_key(8, 14);  // backspace erases the b
  handle_key(13, 28);
  handle_key(10, 0);  // not shown
  handle_key('c', 0);
  EXPECT_EQ(port_->written(), "ab\x08\r\nc");
  EXPECT_EQ(row(0), "a" + std::string(79, ' '));
  EXPECT_EQ(row(1), "c" + std::string(79, ' '));
  int r, c;
  platform::console().get_cursor(&r, &c);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 1);
}

TEST_F(KeysTest, EchoedFormFeedClearsTheScreen) {
  shared().local_echo = 1;
  platform::console().write_out("some text\r\nmore");
  handle_key(12, 0);
  EXPECT_EQ(row(0), blank_row());
  EXPECT_EQ(row(1), blank_row());
}

TEST_F(KeysTest, XonAndXoffHotKeys) {
  run_hot_key('Q');
  run_hot_key('S');
  EXPECT_EQ(port_->written(), "\x11\x13");
}

// Runs a hot key on a thread and watches the bottom line while it runs.
std::string notice_of(char letter) {
  // The hot key returns only after its notice is gone, so it runs on a thread while this one polls
  // row 24. The join ensures that callers see the row as the command left it. If no notice
  // appears, the blank row is returned and the caller's comparison fails.
  std::string seen;
  std::thread command([letter] { run_hot_key(letter); });
  eventually([&] {
    seen = platform::console().row_text(24);
    return seen != std::string(80, ' ');
  });
  command.join();
  return seen;
}

// The cursor is parked at 3,7 to show that drawing and removing the notice puts it back.
TEST_F(KeysTest, BellNoticeShowsTheNewStateAndVanishes) {
  platform::console().set_cursor(3, 7);
  std::string first = notice_of('B');
  EXPECT_EQ(first.substr(0, 14), "BELL is now ON");
  EXPECT_EQ(shared().bell_enabled, 1);
  EXPECT_EQ(row(24), blank_row());
  std::string second = notice_of('B');
  EXPECT_EQ(second.substr(0, 15), "BELL is now OFF");
  EXPECT_EQ(shared().bell_enabled, 0);
  EXPECT_EQ(row(24), blank_row());
  int r, c;
  platform::console().get_cursor(&r, &c);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(c, 7);
}

TEST_F(KeysTest, EchoNoticeShowsTheDuplexMode) {
  EXPECT_EQ(notice_of('E').substr(0, 28), "Echo is now ON (half duplex)");
  EXPECT_EQ(shared().local_echo, 1);
  EXPECT_EQ(notice_of('E').substr(0, 29), "Echo is now OFF (full duplex)");
  EXPECT_EQ(shared().local_echo, 0);
  EXPECT_EQ(row(24), blank_row());
}

TEST_F(KeysTest, AltLetterRowsRunTheirHotKeys) {
  handle_key(0, 16);  // Alt-Q
  handle_key(0, 31);  // Alt-S
  EXPECT_EQ(port_->written(), "\x11\x13");
}

TEST_F(KeysTest, ExitAnsweredNoLeavesTheBottomLineBlank) {
  // Answering No must leave the semaphore armed, which the last check confirms.
  shared().run_semaphore.arm();
  platform::console().set_cursor(5, 10);
  keys_.push({'x', 45});  // refused: the bell, the question again
  keys_.push({'n', 49});
  run_hot_key('X');
  EXPECT_EQ(row(24), std::string(79, ' ') + " ");
  int r, c;
  platform::console().get_cursor(&r, &c);
  EXPECT_EQ(r, 5);
  EXPECT_EQ(c, 10);
  EXPECT_FALSE(shared().run_semaphore.is_clear());
}

// EXPECT_EXIT runs the hot key in a child process, so its exit doesn't end the test program.
TEST_F(KeysTest, ExitAnsweredYesEndsWithZero) {
  shared().run_semaphore.arm();
  keys_.push({'y', 21});
  EXPECT_EXIT(run_hot_key('X'), ::testing::ExitedWithCode(0), "");
}

// No key is queued: the answer can come only from pending_input.
TEST_F(KeysTest, ExitAnsweredFromAKeyMacro) {
  shared().run_semaphore.arm();
  snprintf(shared().pending_input, kPendingInputSize, "%s", "Y");
  EXPECT_EXIT(run_hot_key('X'), ::testing::ExitedWithCode(0), "");
}

TEST_F(KeysTest, UploadPromptRefusesQThenSpaceCancels) {
  keys_.push({'q', 16});
  std::thread prompt([] { upload_prompt(); });
  // Received data is thrown away while the prompt is up.
  EXPECT_TRUE(eventually([&] { return shared().discard_received == 1 && keys_.queued() == 0; }));
  // Pushed only once the q has been consumed with discarding still on, which proves that the q
  // didn't end the prompt.
  keys_.push({' ', 57});
  prompt.join();
  EXPECT_EQ(shared().discard_received, 0);
  EXPECT_EQ(shared().transfer_protocol, 0);
  EXPECT_EQ(keys_.queued(), 0u);
}

// The lower-case z is stored as 'Z', and with no key queued both answers have to come from
// pending_input.
TEST_F(KeysTest, UploadPromptTakesProtocolAndFileName) {
  snprintf(shared().pending_input, kPendingInputSize, "%s", "z;my file.txt");
  handle_key(0, 73);  // PgUp
  EXPECT_EQ(shared().transfer_protocol, 'Z');
  EXPECT_EQ(shared().discard_received, 0);
}

// The single queued key is the whole dialogue; a file name question would find no key to read.
TEST_F(KeysTest, DownloadBatchProtocolSkipsTheFileName) {
  keys_.push({'z', 44});
  handle_key(0, 81);  // PgDn
  EXPECT_EQ(shared().transfer_protocol, 'Z');
  EXPECT_EQ(keys_.queued(), 0u);
  EXPECT_EQ(shared().discard_received, 0);
}

TEST_F(KeysTest, DownloadPromptAcceptsRecovery) {
  keys_.push({'r', 19});
  handle_key(0, 61);  // F3
  EXPECT_EQ(shared().transfer_protocol, 'R');
}

// The child's exit code tells what went wrong: 2 if the key was sent before startup_screen_done
// was set, 3 if it didn't arrive afterwards. _exit skips destructors, which matters because the
// detached thread still uses the fixture's keyboard and port.
TEST_F(KeysTest, KeyboardThreadWaitsForTheStartUpScreen) {
  // The thread never ends: it runs in a child process of its own.
  EXPECT_EXIT(
      {
        keys_.push({'k', 37});
        std::thread(key_to_com).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (port_->written() != "") _exit(2);
        shared().startup_screen_done = 1;
        if (!port_->wait_written(1, 5000) || port_->written() != "k") _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvane
