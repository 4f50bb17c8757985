/*
 * Exercises the phone directory screen and the carrier wait prompt against a real directory file
 * in a temporary directory, with a fake modem on the line. Input comes in two ways: answers queued
 * in shared().pending_input, split at semicolons, let the screen run to its end on the test's own
 * thread, while scripted keys are typed at a screen running on a second thread. Results are read
 * from the console cells, from the file after reopening it, and from what the modem was sent. Each
 * run must end with an answer that leaves the screen, or the call would not return.
 */
#include "dialing/directory_screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/shared_state.h"
#include "dialing/dialer.h"
#include "dialing/phone_directory.h"
#include "fake_modem.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"

namespace torvane {
namespace {

using testing::FakeModem;

class DirectoryScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    platform::console().reset(25);
    platform::set_clock(&fast_clock_);
    platform::set_keyboard(&keys_);
    char templ[] = "/tmp/torvane-dir-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so the template has to be a writable array.
    dir_ = mkdtemp(templ);
    // Back there at the end, so that the next test in this process does
    // not start in a directory that is gone.
    ASSERT_NE(getcwd(started_in_, sizeof started_in_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    modem_ = std::make_shared<FakeModem>(std::deque<testing::DialOutcome>{{"", true}});
    shared().com_handle = platform::serial_register(modem_);
  }
  void TearDown() override {
    // The keyboard and clock are members of this fixture, so the platform must let go of them
    // before they are destroyed.
    platform::set_keyboard(nullptr);
    platform::set_clock(nullptr);
    platform::serial_close(shared().com_handle);
    EXPECT_EQ(chdir(started_in_), 0);
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  void answer(const char* text) { std::strcpy(shared().pending_input, text); }

  // Goes through the file again, so it shows what was really written and not what the screen left
  // in memory. It overwrites shared().current_entry on the way.
  PhoneEntry entry_on_disk(int n) {
    open_phone_directory();
    read_phone_entry(n);
    close_phone_directory();
    return shared().current_entry;
  }

  // Runs the directory on its own thread, typed at by the test, and returns
  // once the entry prompt shows (or after a generous deadline).
  std::thread open_typed() {
    // The screen blocks while it waits for keys, hence the second thread. The caller must type an
    // answer that leaves the screen and then join.
    std::thread t([] { dialing_directory(); });
    wait_for_prompt();
    return t;
  }

  // Polls in real time, about five seconds at most; the fast clock does not shorten these sleeps.
  bool wait_for_prompt() {
    for (int i = 0; i < 5000; ++i) {
      for (int row = 0; row < 25; ++row)
        if (platform::console().row_text(row).find("Enter Record#") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string row(int r) { return platform::console().row_text(r); }

  platform::FastClock fast_clock_{1000};
  platform::ScriptedKeyboard keys_;
  std::shared_ptr<FakeModem> modem_;
  std::string dir_;
  char started_in_[4096] = {};
};

TEST_F(DirectoryScreenTest, ListsTwentyEntriesInTheirColours) {
  std::thread t = open_typed();
  std::string first = row(0);
  EXPECT_EQ(first.substr(0, 4), "001\xBA");
  EXPECT_EQ(row(19).substr(0, 3), "020");
  EXPECT_EQ(row(20), std::string(80, ' '));
  EXPECT_NE(row(21).find("Enter Record# (Range: 1 to 20, [D]own, [U]p, 0 or blank to quit) =>"),
            std::string::npos);
  // Number, bar, name, bar, phone, parity, data bits, stop bits, bit rate.
  platform::Console& con = platform::console();
  EXPECT_EQ(con.read_cell(0, 0).attr, 15);
  EXPECT_EQ(con.read_cell(0, 3).attr, 7);
  EXPECT_EQ(con.read_cell(0, 4).attr, 14);
  EXPECT_EQ(con.read_cell(0, 40).attr, 10);  // right-aligned phone
  EXPECT_EQ(con.read_cell(1, 66).ch, 'N');
  EXPECT_EQ(con.read_cell(1, 66).attr, 4);
  EXPECT_EQ(con.read_cell(1, 68).ch, '8');
  // The literal is split because a hex escape takes in every hex digit after it: "\xBA02400" would
  // be one escape. The ten cells are a bar at 69, the stop bits in 70 to 72, a bar at 73 and the
  // rate from 74.
  EXPECT_EQ(row(1).substr(69, 10), "\xBA  1\xBA" "02400");
  EXPECT_EQ(con.read_cell(1, 74).attr, 12);
  keys_.push_text("0\r");
  t.join();
  EXPECT_EQ(shared().phone_file, -1);
}

TEST_F(DirectoryScreenTest, PagesDownAndUpWithinTheDirectory) {
  std::thread t = open_typed();
  // A page is complete when its prompt names its range.
  auto wait_for_range = [this](const std::string& range) {
    // The comma after the range matters: without it, "181 to 20" style prefixes would match, as
    // "181 to 200" begins the same way.
    for (int i = 0; i < 5000 && row(21).find("Range: " + range + ",") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return row(21).find("Range: " + range + ",") != std::string::npos;
  };
  struct Step {
    const char* keys;
    const char* range;
  } steps[] = {
      {"d\r", "21 to 40"}, {"U\r", "1 to 20"}, {"u\r", "1 to 20"},  // up on page 1 stays
      {"D\r", "21 to 40"}, {"D\r", "41 to 60"}, {"u\r", "10 to 29"},  // 41 - 31 = 10
  };
  for (const Step& step : steps) {
    keys_.push_text(step.keys);
    EXPECT_TRUE(wait_for_range(step.range)) << step.keys;
  }
  EXPECT_EQ(row(0).substr(0, 3), "010");
  // From 10 a step up would fall below entry 1, so the listing stops at 1 to 20.
  keys_.push_text("U\r");
  EXPECT_TRUE(wait_for_range("1 to 20"));
  // Nine steps of 20 lead from 1 to 181; the tenth has no page to go to and leaves the listing as
  // it is.
  for (int i = 0; i < 10; ++i) keys_.push_text("D\r");  // the tenth, on 181-200, rings
  EXPECT_TRUE(wait_for_range("181 to 200"));
  EXPECT_EQ(row(0).substr(0, 3), "181");
  EXPECT_EQ(row(19).substr(0, 3), "200");
  keys_.push_text(" 0 \r");
  t.join();
}

// The answers run in the order record number, c for change, name, phone, parity, data bits, stop
// bits, bit rate. A refused answer asks for the same field again, so it uses up one more queued
// answer. Blanks around the name go and double ones inside shrink to one; a lower-case parity is
// stored as a capital. The empty queue at the end shows that every answer was consumed.
TEST_F(DirectoryScreenTest, EditsAnEntryFieldByFieldAndWritesItBack) {
  // Refused answers come before the accepted ones: parity x, data bits 9,
  // stop bits 0 and 1.50, bit rate 115200.
  answer(" 5 ;c; My  Board ;(555) 123-4567;x;s;9;7;0;1.50;1.5;115200;1152;0");
  dialing_directory();
  PhoneEntry e = entry_on_disk(5);
  EXPECT_STREQ(e.name, "My Board");
  EXPECT_STREQ(e.phone, "(555) 123-4567");
  EXPECT_EQ(e.parity, 'S');
  EXPECT_EQ(e.data_bits, 7);
  EXPECT_STREQ(e.stop_bits, "1.5");
  EXPECT_EQ(e.bit_rate, 1152);
  EXPECT_EQ(shared().pending_input[0], 0);
}

// Six blank answers, one for each field, must leave the record the same byte for byte.
TEST_F(DirectoryScreenTest, BlankAnswersKeepEveryField) {
  answer("1;c; ; ; ; ; ; ;0");
  open_phone_directory();
  read_phone_entry(1);
  PhoneEntry before = shared().current_entry;
  close_phone_directory();
  dialing_directory();
  PhoneEntry after = entry_on_disk(1);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(DirectoryScreenTest, EditsEveryFieldFromQueuedAnswers) {
  answer("9;c;Nine;1-555-GETHELP;e;7;1.5;1152;0");
  dialing_directory();
  PhoneEntry e = entry_on_disk(9);
  EXPECT_STREQ(e.name, "Nine");
  EXPECT_STREQ(e.phone, "1-555-GETHELP");
  EXPECT_EQ(e.parity, 'E');
  EXPECT_EQ(e.data_bits, 7);
  EXPECT_STREQ(e.stop_bits, "1.5");
  EXPECT_EQ(e.bit_rate, 1152);
}

// 201 and -3 are refused and the prompt comes back, so those cases need a 0 after them to leave.
TEST_F(DirectoryScreenTest, LeavesOnZeroBlankOrAWordAndRefusesOutOfRange) {
  for (const char* answers : {"0", "Q", "X", "201;0", "q", "-3;0"}) {
    answer(answers);
    dialing_directory();
    EXPECT_EQ(shared().phone_file, -1) << answers;
    EXPECT_EQ(shared().pending_input[0], 0) << answers;
    EXPECT_EQ(modem_->dial_count(), 0);
  }
}

// The first run stores the number and leaves; the second dials it and needs no closing 0, since a
// connected call ends the screen. The 19 characters compared are ATDT, ten digits, ",,22" and the
// carriage return: brackets, blank and dash are dropped, commas stay.
TEST_F(DirectoryScreenTest, DialsTheChosenEntryWithTonesOrPulses) {
  answer("1;c; ;(555) 123-4567,,22; ; ; ; ;0");
  dialing_directory();
  answer("1;d");
  dialing_directory();
  EXPECT_EQ(modem_->written().substr(0, 19), "ATDT5551234567,,22\r");
  EXPECT_EQ(shared().connected, 1);
  EXPECT_EQ(shared().dialing, 0);
  EXPECT_EQ(shared().phone_file, -1);
}

// 10 is accepted, while 9, 256 and "3a" are refused: the old 30 stays and the modem is sent
// nothing. Blanks inside an answer are ignored, so " 1 0" means 10.
TEST_F(DirectoryScreenTest, WaitForCarrierPrompt) {
  struct Case {
    const char* answer;
    int expected;
    bool sent;
  } cases[] = {{"45", 45, true}, {"9", 30, false}, {"256", 30, false},
               {"3a", 30, false}, {"", 30, false}, {" 1 0", 10, true}};
  for (const Case& c : cases) {
    shared().carrier_wait_seconds = 30;
    // The fake modem's record grows over all cases, so each one looks only at what was added since
    // this point.
    std::string before = modem_->written();
    answer(c.answer);
    // An empty string queues nothing, so the prompt turns to the keyboard and would wait there
    // without this Enter.
    if (!*c.answer) keys_.push_text("\r");  // Enter on the empty field
    set_carrier_wait();
    EXPECT_EQ(shared().carrier_wait_seconds, c.expected) << c.answer;
    std::string sent = modem_->written().substr(before.size());
    EXPECT_EQ(sent, c.sent ? "ATS7=" + std::to_string(c.expected) + "\r" : "") << c.answer;
  }
}

}  // namespace
}  // namespace torvane
