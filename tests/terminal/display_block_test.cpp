/*
 * Checks what becomes of received bytes, block by block: they are stored in the scrollback ring,
 * appended to the received line, turned into display text and searched for the Zmodem start
 * sequence. Most tests push a string through feed() and then look at the shared state, while a few
 * call the text conversion or the line append directly. The matcher remembers its progress between
 * blocks and the results are global, so the fixture resets both before each test. The final test
 * compares the received line with a simple string model over random lengths.
 */
#include "terminal/display_thread.h"

#include <gtest/gtest.h>

#include <random>

#include <cstring>
#include <string>
#include <vector>

#include "core/shared_state.h"

namespace torvane {
namespace {

class DisplayBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    reset_display_match_state();
    display_.assign(kDisplayBufferSize, 0);
  }
  // Runs one block through the pipeline; true when it completed the trigger.
  bool feed(const std::string& bytes) {
    std::vector<uint8_t> block(bytes.begin(), bytes.end());
    // The buffer has one zero byte more than the length passed on.
    block.resize(bytes.size() + 1);
    return display_process_block(block.data(), bytes.size(), display_.data());
  }
  std::string scrollback(size_t n) const {
    return std::string(reinterpret_cast<const char*>(shared().scrollback), n);
  }
  std::vector<uint8_t> display_;
};

const std::string kTrigger = std::string("rz\r**\x18", 6);

TEST_F(DisplayBlockTest, ZmodemTriggerEndsTheBlockUnstored) {
  EXPECT_TRUE(feed("ab" + kTrigger + "cd"));
  EXPECT_EQ(shared().auto_zmodem_pending, 1);
  // The bytes before the trigger's last one are stored, nothing after it.
  EXPECT_EQ(shared().scrollback_pos, 2 + 5);
}

TEST_F(DisplayBlockTest, ZmodemTriggerInCapitals) {
  EXPECT_TRUE(feed(std::string("RZ\r**\x18", 6)));
  EXPECT_EQ(shared().auto_zmodem_pending, 1);
}

TEST_F(DisplayBlockTest, ZmodemTriggerSplitAtEveryPosition) {
  // Cuts after 1 to 5 bytes, so neither part is ever empty. The matcher is reset each round so
  // that no progress is carried over from the previous cut.
  for (size_t cut = 1; cut < kTrigger.size(); ++cut) {
    SCOPED_TRACE(cut);
    reset_display_match_state();
    shared().auto_zmodem_pending = 0;
    EXPECT_FALSE(feed(kTrigger.substr(0, cut)));
    EXPECT_TRUE(feed(kTrigger.substr(cut)));
    EXPECT_EQ(shared().auto_zmodem_pending, 1);
  }
}

TEST_F(DisplayBlockTest, ZmodemTriggerFedByteByByte) {
  for (size_t i = 0; i + 1 < kTrigger.size(); ++i) EXPECT_FALSE(feed(kTrigger.substr(i, 1)));
  EXPECT_TRUE(feed(kTrigger.substr(kTrigger.size() - 1)));
}

TEST_F(DisplayBlockTest, RepeatedFirstByteIsNotRetried) {
  // The second r breaks the match that the first one began and is not itself tried as a new
  // beginning, so the full sequence right behind the first r goes unnoticed.
  EXPECT_FALSE(feed("r" + kTrigger));
  EXPECT_EQ(shared().auto_zmodem_pending, 0);
}

TEST_F(DisplayBlockTest, NulAndTabBecomeSpacesStoredAndShown) {
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  EXPECT_FALSE(feed(std::string("a\0b\tc", 5)));
  EXPECT_EQ(scrollback(5), "a b c");
  EXPECT_STREQ(shared().received_line, "a b c");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(display_.data()), 5), "a b c");
}

TEST_F(DisplayBlockTest, LoneCanIsStoredButNotShown) {
  uint8_t out[16];
  const uint8_t block[] = {'x', 24, 'y'};
  EXPECT_EQ(display_text_of(block, 3, out), 2u);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out[1], 'y');
  EXPECT_FALSE(feed("x\x18y"));
  EXPECT_EQ(scrollback(3), "x\x18y");
}

TEST_F(DisplayBlockTest, FormFeedBecomesClearScreen) {
  uint8_t out[16];
  const uint8_t block[] = {'a', 12, 'b'};
  // One form feed grows into four bytes, so the output can be longer than the input: 3 bytes
  // become 6 here.
  size_t len = display_text_of(block, 3, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a\x1b[2Jb");
}

TEST_F(DisplayBlockTest, ControlBytesOfTheIdentificationRequestAreNotShown) {
  uint8_t out[16];
  const uint8_t block[] = {16, 'a', 5, 24};
  size_t len = display_text_of(block, 4, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a");
}

TEST_F(DisplayBlockTest, RingWrapsToZeroAfter16384Bytes) {
  std::string chunk(4096, 'q');
  // 3 x 4096 + 4095 = 16383 bytes leave exactly one free slot, so the next byte fills index 16383
  // and the position returns to 0.
  for (int i = 0; i < 3; ++i) feed(chunk);
  feed(std::string(4095, 'q'));
  EXPECT_EQ(shared().scrollback_pos, 16383);
  feed("Z");
  EXPECT_EQ(shared().scrollback_pos, 0);
  EXPECT_EQ(shared().scrollback[16383], 'Z');
  feed("A");
  EXPECT_EQ(shared().scrollback[0], 'A');  // the oldest byte was overwritten
  EXPECT_EQ(shared().scrollback_pos, 1);
}

TEST_F(DisplayBlockTest, ReceivedLineTrimmedOncePerBlock) {
  std::string start(990, 'a');
  // 990 + 20 = 1010 characters pass the limit of 1000, so the oldest 200 go and 810 remain, 790 of
  // them from the start text.
  snprintf(shared().received_line, kReceivedLineSize, "%s", start.c_str());
  feed(std::string(20, 'b'));
  std::string line = shared().received_line;
  EXPECT_EQ(line.size(), 810u);
  EXPECT_EQ(line, std::string(790, 'a') + std::string(20, 'b'));
}

TEST_F(DisplayBlockTest, ReceivedLineNeverPassesItsCapacity) {
  // An unbroken stream: each 4096-byte block adds far more than the trim.
  std::string block(kDisplayBlockLimit, 'x');
  for (int i = 0; i < 20; ++i) {
    // A different first letter per round lets the last check tell the newest block from the ones
    // before it.
    block[0] = static_cast<char>('A' + i);
    append_received_line(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    ASSERT_LT(strlen(shared().received_line), static_cast<size_t>(kReceivedLineSize));
  }
  std::string line = shared().received_line;
  // The newest block is whole at the end.
  EXPECT_EQ(line.substr(line.size() - block.size()), block);
}

// The text as the two steps give it: the oldest characters dropped so that
// the block fits, the block appended, then 200 characters trimmed when the
// text is longer than 1000.
std::string two_steps(std::string line, std::string block) {
  // One byte of the capacity is kept for the terminating zero.
  const size_t room = kReceivedLineSize - 1;
  if (block.size() > room) block.erase(0, block.size() - room);
  if (line.size() + block.size() > room) line.erase(0, line.size() + block.size() - room);
  line += block;
  if (line.size() > kReceivedLineTrimAt) line.erase(0, kReceivedLineTrimBy);
  return line;
}

TEST_F(DisplayBlockTest, ReceivedLineFollowsTheTwoStepsForEveryLength) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(7);
  std::string expected;
  shared().received_line[0] = 0;
  for (int i = 0; i < 3000; ++i) {
    // About a third of the blocks range up to 19999 bytes and the rest stay below 1500, so short
    // appends, trims and large overflows all mix.
    size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 1500;
    std::string block(n, static_cast<char>('a' + i % 26));
    // Marks where a block begins, so that a cut at the wrong place shows up within a run of equal
    // letters.
    if (n > 0) block[0] = '#';
    expected = two_steps(expected, block);
    append_received_line(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    ASSERT_EQ(std::string(shared().received_line), expected) << "block " << i << " of " << n;
    if (rng() % 50 == 0) {
      shared().received_line[0] = 0;  // the matcher emptied it
      expected.clear();
    }
  }
}

}  // namespace
}  // namespace torvane
