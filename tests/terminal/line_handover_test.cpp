// Handing the line from the display thread to a borrower (the dialer, a
// transfer program, the UUCP conversation) on a real pty line: a remote
// that answers the borrower's command at once loses no byte, and what the
// display thread had read before the hand-over is shown, not dropped.
#include "core/line_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "platform/console/console.h"
#include "platform/serial/serial.h"
#include "serial/modem_config.h"
#include "serial/port.h"
#include "terminal/display_thread.h"
#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/temp_dir.h"

namespace torvane {
namespace {

using Clock = std::chrono::steady_clock;

// The far end: answers every "AT<n>\r" with "OK<n>\r\n" the moment the
// carriage return arrives; the display thread's XON and XOFF around its
// capture writes are not commands.
class AnsweringRemote {
 public:
  explicit AnsweringRemote(const PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  ~AnsweringRemote() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::string command;
    while (!stop_) {
      pollfd p{pty_.master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(pty_.master, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == 0x11 || c == 0x13) continue;
        if (c != '\r') {
          command += c;
          continue;
        }
        if (command.rfind("AT", 0) == 0) pty_.send("OK" + command.substr(2) + "\r\n");
        command.clear();
      }
    }
  }

  const PtyPair& pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LineHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    reset_display_match_state();
    platform::console().reset(25);
    ASSERT_TRUE(pty_.ok());
    platform::serial_set_lock_dir(dir_.path());
    uint16_t handle = 0;
    ASSERT_EQ(platform::serial_open(pty_.slave_path, false, &handle), 0);
    shared().com_handle = handle;
    modem_config().ctsflow = 0;
    ASSERT_EQ(apply_line_settings(LineSettings{1152, 'N', 8, "1"}), 0);
  }
  void TearDown() override {
    platform::serial_close(shared().com_handle);
    platform::serial_set_lock_dir("");
  }

  // The borrower reads until the answer's line end: whatever came before
  // the answer on the line (text the display thread had not read) is
  // returned in *before.
  bool read_answer(const std::string& answer, std::string* before) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      uint8_t buf[256];
      size_t n = 0;
      platform::serial_read(shared().com_handle, buf, sizeof buf, &n);
      got.append(reinterpret_cast<char*>(buf), n);
      size_t at = got.find(answer);
      if (at != std::string::npos && at + answer.size() == got.size()) {
        *before = got.substr(0, at);
        return true;
      }
      if (at != std::string::npos) break;  // bytes after the answer: nothing else was sent
    }
    *before = got;
    return false;
  }

  torvane_test::TempDir dir_;
  PtyPair pty_;
};

// What the display thread stored in the scroll-back ring since position from.
std::string stored_since(uint16_t from) {
  std::string text;
  for (uint16_t p = from; p != shared().scrollback_pos; p = static_cast<uint16_t>((p + 1) % kScrollbackSize))
    text += static_cast<char>(shared().scrollback[p]);
  return text;
}

TEST_F(LineHandOverTest, AnAnswerAtOnceAndTheTextBeforeItAreNeverLost) {
  AnsweringRemote remote(pty_);
  std::thread display(com_to_display);
  const int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    // The remote talks to the terminal (up to a few blocks' worth), and the
    // line is taken once the display thread has begun to read that text.
    std::string text = "round " + std::to_string(round) + " ";
    text += std::string(static_cast<size_t>(round * 37 % 9000), static_cast<char>('a' + round % 26)) + "\r\n";
    uint16_t from = shared().scrollback_pos;
    pty_.send(text);
    ASSERT_TRUE(eventually([&] { return shared().scrollback_pos != from; })) << "round " << round;
    std::atomic<uint8_t>& flag = round % 2 ? shared().dialing : shared().display_suspended;
    ASSERT_EQ(take_line(flag), 0) << "round " << round;
    // The display thread has stepped aside: what it read is stored by now.
    std::string shown = stored_since(from);
    std::string line = "AT" + std::to_string(round) + "\r";
    size_t written = 0;
    platform::serial_write(shared().com_handle, reinterpret_cast<const uint8_t*>(line.data()), line.size(),
                           &written);
    std::string before;
    ASSERT_TRUE(read_answer("OK" + std::to_string(round) + "\r\n", &before))
        << "round " << round << ": the borrower got " << before.size() << " bytes";
    // The text reached the screen, the borrower, or its head the screen
    // and the rest the borrower: in order, nothing missing, nothing twice.
    ASSERT_EQ(shown + before, text) << "round " << round << ": shown " << shown.size() << ", borrowed "
                                    << before.size() << " of " << text.size();
    give_line_back(flag);
  }
  shared().uucp_requested = 1;
  platform::serial_interrupt_wait(shared().com_handle);
  display.join();
}

TEST_F(LineHandOverTest, TheBorrowerWaitsWhileTheDisplayThreadReadsAndGoesOnAfterTheBound) {
  // A display thread that never steps aside (stuck in a long block): the
  // borrower waits its bound and then takes the line all the same.
  shared().display_line_state = kDisplayReading;
  auto start = Clock::now();
  EXPECT_EQ(take_line(shared().display_suspended), 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLineHandOverMs));
  EXPECT_EQ(shared().display_suspended, 1);
  // Stepping aside ends a borrower's wait at once.
  std::thread display([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    display_step_aside();
  });
  shared().display_line_state = kDisplayReading;
  EXPECT_EQ(take_line(shared().dialing), 0);
  display.join();
  give_line_back(shared().dialing);
  give_line_back(shared().display_suspended);
  EXPECT_EQ(shared().dialing, 0);
}

TEST_F(LineHandOverTest, NoDisplayThreadMeansTheLineIsFree) {
  EXPECT_EQ(shared().display_line_state, kDisplayAside);
  auto start = Clock::now();
  EXPECT_EQ(take_line(shared().dialing), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLineHandOverMs));
  give_line_back(shared().dialing);
}

}  // namespace
}  // namespace torvane
