// The 'f' protocol against a scripted remote: commands, files sent and
// received byte for byte, the G/R/Q verdicts with their retransmissions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/scripted_line.h"
#include "tests/uucp/uucico_peer.h"
#include "tests/uucp_fy/fy_line.h"
#include "uucp/f_codec.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/transfer.h"

namespace torvane_test {
namespace {

using torvane::uucp::kCommandSize;
using torvane::uucp::kProtocolF;

// Each byte gives one or two characters: 'A' stays "A", while 0x80 becomes "|@".
std::string coded(const std::string& data) {
  std::string out;
  for (unsigned char b : data) {
    uint8_t two[2];
    size_t n = torvane::uucp::f_encode_byte(b, two);
    out.append(reinterpret_cast<const char*>(two), n);
  }
  return out;
}

// Computed here without the program's own checksum function, so the two check each other. The sum
// is rotated left by one bit within 16 bits, then the byte is added and the carry dropped. For
// "abc" it goes 0xFFFF, 0x0060, 0x0122, 0x02A7.
uint16_t checksum_of(const std::string& data) {
  uint16_t c = 0xFFFF;
  for (unsigned char b : data) c = static_cast<uint16_t>(((c << 1) | (c >> 15)) + b);
  return c;
}

// Always 7 characters: two tildes, four lower-case hex digits padded with zeros, and a carriage
// return. 0x02A7 gives "~~02a7\r".
std::string marker(uint16_t checksum) {
  char m[16];
  std::snprintf(m, sizeof m, "~~%04x\r", checksum);
  return m;
}

// The file as the line carries it.
std::string wire_file(const std::string& data) { return coded(data) + marker(checksum_of(data)); }

// Plays a script as the remote: expect() steps are what the program must write, send() steps are
// what it gets to read. SetUp() installs the test clock before it builds the conversation, each
// test puts its script into line_, and TearDown() checks that the script was played to its end
// before it takes both down again.
class FProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&fast_);
    clear_screen_model();
    setup_ = std::make_unique<ConversationSetup>('f');
    ASSERT_FALSE(setup_->workdir.empty());
  }
  void TearDown() override {
    // line_ is null when no script was installed, for example after the assertion in SetUp()
    // failed, since TearDown() runs even then.
    if (line_) {
      std::string why;
      EXPECT_TRUE(line_->finished(&why)) << why;
    }
    setup_.reset();
    // The global clock must let go of fast_ before the fixture and its members are destroyed.
    platform::set_clock(nullptr);
  }
  std::string command() {
    // Zero-filled, so a call that stores nothing gives an empty string.
    char buffer[kCommandSize] = {};
    torvane::uucp::receive_command(buffer);
    return buffer;
  }
  platform::FastClock fast_{200};
  std::unique_ptr<ConversationSetup> setup_;
  std::shared_ptr<ScriptedLine> line_;
};

TEST_F(FProtocol, CommandsEndInACarriageReturn) {
  line_ = install_line({expect("SY\r"), expect("CY\r"), expect("H\r")});
  torvane::uucp::send_command("SY");
  torvane::uucp::send_command("CY\rjunk");  // cut at the carriage return
  torvane::uucp::send_command("H");
}

TEST_F(FProtocol, ReceivedCommandsWholeByteByByteAndSplitAnywhere) {
  // A NUL is dropped, a carriage return before any text is an empty line,
  // and what follows a command stays for the next one.
  const std::string stream = std::string("\rS D.0001 D.remoteN0001 root - D.0001 0666  \r\r") +
                             std::string("C\0Y\r", 4) + "H\r";
  // The blanks at the end of the S command are kept. The carriage return at the front and the
  // doubled one yield no empty commands, and "C", NUL, "Y" comes out as "CY".
  const std::vector<std::string> want = {"S D.0001 D.remoteN0001 root - D.0001 0666  ", "CY", "H"};
  // finished() is checked in every round because line_ is replaced by the next one, and TearDown()
  // sees only the last. line_reset() comes first, so that no round starts with input left from the
  // one before.
  auto run = [&](std::vector<LineStep> script, size_t chunk, const std::string& how) {
    torvane::uucp::line_reset();
    line_ = install_line(std::move(script));
    line_->set_read_chunk(chunk);
    for (const std::string& w : want) EXPECT_EQ(command(), w) << how;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << how << ": " << why;
  };
  run({send(stream)}, 0, "whole");
  run({send(stream)}, 1, "byte by byte");
  // The splits include both ends, where one of the two pieces is empty.
  for (size_t k = 0; k <= stream.size(); ++k)
    run({send(stream.substr(0, k)), send(stream.substr(k))}, 0, "split at " + std::to_string(k));
}

TEST_F(FProtocol, ACarriageReturnFirstIsNotPartOfTheCommand) {
  // The carriage returns arrive in two separate reads, one alone and one right before the text,
  // and both have to be skipped.
  line_ = install_line({send("\r"), send("\rCY\r")});
  EXPECT_EQ(command(), "CY");
  EXPECT_NE(screen_text().find("Received \"CY\""), std::string::npos);
}

// A class of its own, because only a fixture that also derives from WithParamInterface can be used
// with TEST_P.
class FSendSizes : public FProtocol, public ::testing::WithParamInterface<size_t> {};

// Every size around the 128-byte pieces; data through all byte values.
TEST_P(FSendSizes, FileIsCodedAndEndsWithItsChecksum) {
  const std::string data = cycling_bytes(GetParam(), 0xF0);
  std::string path = write_file_in(setup_->workdir, "out", data);
  line_ = install_line({expect(wire_file(data)), send("G\r")});
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FSendSizes, ::testing::Values(0, 1, 63, 64, 65, 127, 128, 129, 256, 300, 1000));

TEST_F(FProtocol, EmptyFileIsTheEndMarkerAlone) {
  std::string path = write_file_in(setup_->workdir, "out", "");
  // With no bytes added the checksum keeps its start value 0xFFFF.
  line_ = install_line({expect("~~ffff\r"), send("G\r")});
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
}

TEST_F(FProtocol, ThreeRetransmitRequestsGiveFourSends) {
  const std::string data = cycling_bytes(200);
  std::string path = write_file_in(setup_->workdir, "out", data);
  const std::string wire = wire_file(data);
  // One first send and three repeats, each with the same bytes from the start of the file. The
  // lower-case "r" has to count as a request too.
  line_ = install_line({expect(wire), send("R\r"), expect(wire), send("r\r"), expect(wire), send("R\r"),
                        expect(wire), send("G\r")});
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
}

TEST_F(FProtocol, VerdictsOtherThanGoodFailTheSend) {
  // A refusal, a command that is no verdict and an unknown letter all have to fail the send, not
  // just "Q".
  for (const char* verdict : {"Q\r", "CN5\r", "X\r"}) {
    std::string path = write_file_in(setup_->workdir, "out", "abc");
    line_ = install_line({expect(wire_file("abc")), send(verdict)});
    EXPECT_NE(torvane::uucp::send_file(path.c_str()), 0) << verdict;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << why;
  }
}

TEST_F(FProtocol, ReceivedFileIsStoredWholeAndListed) {
  const std::string data = cycling_bytes(256, 7);
  // The remote's next command may come in the same read as the file's end.
  const std::string stream = wire_file(data) + "CY\r";
  // command() after the receive proves that bytes read beyond the end marker are kept: "CY" must
  // come out although it may have arrived in the same read as the file.
  auto run = [&](std::vector<LineStep> script, size_t chunk, const std::string& how) {
    torvane::uucp::line_reset();
    line_ = install_line(std::move(script));
    line_->set_read_chunk(chunk);
    std::string contents, listed;
    EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0) << how;
    EXPECT_TRUE(contents == data) << how;
    EXPECT_EQ(command(), "CY") << how;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << how << ": " << why;
  };
  run({send(stream), expect("G\r")}, 0, "whole");
  run({send(stream), expect("G\r")}, 1, "byte by byte");
  // An escape character at the end of one read and its partner in the next.
  for (size_t k = 0; k <= stream.size(); ++k)
    run({send(stream.substr(0, k)), send(stream.substr(k)), expect("G\r")}, 0, "split at " + std::to_string(k));
}

TEST_F(FProtocol, ChecksumMismatchAsksAgainWithAnEmptiedFile) {
  const std::string data = cycling_bytes(300, 0x7A);
  // The marker's checksum does not belong to this text. If the file were not emptied before the
  // second copy, the garbage would stand in front of the data and the comparison below would fail.
  const std::string bad = coded("garbage that will not do") + marker(0x1234);
  line_ = install_line({send(bad), expect("R\r"), send(wire_file(data)), expect("G\r")});
  std::string contents, listed;
  EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0);
  EXPECT_TRUE(contents == data) << contents.size() << " bytes";
  // The listing has to name a file in the work directory whose name begins with '$'.
  EXPECT_NE(listed.find(setup_->workdir + "/$"), std::string::npos) << listed;
}

// A clock whose every sleep lasts a thousand times longer than asked: a
// quiet line reaches the receiver's patience within a few polls.
class SlowSleepClock : public platform::Clock {
 public:
  // Returns at once and only moves the time on: a sleep of 50 ms counts as 50000. Time stands
  // still between sleeps, so a loop that polls without sleeping would never reach its limit.
  void sleep_ms(int ms) override { now_ += static_cast<uint64_t>(ms) * 1000; }
  uint64_t now_ms() override { return now_; }
  // A fixed date, so that whatever is stamped with it is the same in each run.
  platform::TimeOfDay time_of_day() override { return platform::TimeOfDay{2026, 12, 24, 12, 0, 0, 0}; }

 private:
  uint64_t now_ = 1;
};

TEST_F(FProtocol, DamagedEndMarkerIsAskedForAgainWhenTheLineGoesQuiet) {
  SlowSleepClock slow;
  // Takes the place of the clock from SetUp(), so it must come before the receive starts to
  // measure its patience.
  platform::set_clock(&slow);
  const std::string data = cycling_bytes(300, 0x20);
  // The first '~' of the end marker flipped to '^': the decoder never sees
  // the end, and the sender waits for the verdict.
  std::string damaged = wire_file(data);
  // The end marker is the last 7 characters, so size() - 7 is its first tilde. What arrives is
  // "^~", the four digits and the carriage return, which no longer holds two tildes in a row.
  damaged[damaged.size() - 7] = '^';
  line_ = install_line({send(damaged), expect("R\r"), send(wire_file(data)), expect("G\r")});
  std::string contents, listed;
  EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0);
  EXPECT_TRUE(contents == data) << contents.size() << " bytes";
  std::string screen = screen_text();
  EXPECT_NE(screen.find("No end of file from the remote"), std::string::npos) << screen;
}

TEST_F(FProtocol, QuietAfterTheEndMarkerSendsAnotherThatGetsTheFileAgain) {
  SlowSleepClock slow;
  platform::set_clock(&slow);
  const std::string data = cycling_bytes(200);
  std::string path = write_file_in(setup_->workdir, "out", data);
  // After the silence the sender writes marker(0), which is "~~0000\r" and not the file's real
  // marker. It ends the file the remote is still waiting for, and the mismatch makes the remote
  // ask again with "R".
  const std::string wire = wire_file(data);
  // The remote missed the end marker and waits for more of the file.
  line_ = install_line({expect(wire), expect(marker(0)), send("R\r"), expect(wire), send("G\r")});
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
}

TEST_F(FProtocol, VerdictWithADamagedCarriageReturnLeavesTheNextCommand) {
  const std::string data = cycling_bytes(50);
  std::string path = write_file_in(setup_->workdir, "out", data);
  // "G\rCY\r" with its first carriage return flipped into '&'.
  line_ = install_line({expect(wire_file(data)), send("G&CY\r")});
  // The "G" alone decides. Were the verdict read on to the next real carriage return, "CY" would
  // be swallowed with it and the command() below would not find it.
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
  EXPECT_EQ(command(), "CY");
}

// The other two single-bit changes of 0x0D give '-' and 'M', which are printable and cannot be
// told from command text. The literals are cut after each hex escape because a following 'C' would
// be read as another hex digit.
TEST_F(FProtocol, DamagedCarriageReturnStillEndsTheCommand) {
  // CR (0x0D) with one bit flipped: 0x0C, 0x0F, 0x09, 0x05, 0x1D, 0x8D.
  line_ = install_line({send("G\x0c" "CY\x0f" "SY\x09" "HY\x05" "CN\x1d" "HN\x8d" "X\r")});
  EXPECT_EQ(command(), "G");
  EXPECT_EQ(command(), "CY");
  EXPECT_EQ(command(), "SY");
  EXPECT_EQ(command(), "HY");
  EXPECT_EQ(command(), "CN");
  EXPECT_EQ(command(), "HN");
  EXPECT_EQ(command(), "X");
}

TEST_F(FProtocol, ThirdMismatchGivesUpWithQ) {
  // The checksum of "abc" is 0x02A7, so a marker with 0 is a mismatch each time: two are answered
  // with "R", the third with "Q".
  const std::string bad = coded("abc") + marker(0);
  line_ = install_line({send(bad), expect("R\r"), send(bad), expect("R\r"), send(bad), expect("Q\r")});
  std::string contents, listed;
  EXPECT_NE(receive_listed(setup_->workdir, &contents, &listed), 0);
  EXPECT_EQ(listed, "");  // nothing listed in email.in
  std::string screen = screen_text();
  EXPECT_NE(screen.find("Too many tries on file... quitting"), std::string::npos) << screen;
}

TEST_F(FProtocol, MessagesOfAGoodReceive) {
  // substr(2) takes off the marker's tildes, which are written out before it, so the line carries
  // "abc~~02a7\r".
  line_ = install_line({send("abc~~" + std::string(marker(checksum_of("abc"))).substr(2)), expect("G\r")});
  std::string contents, listed;
  EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0);
  std::string screen = screen_text();
  char line[100];
  // The message shows the sums in decimal: 0x02A7 appears as 679 in both places.
  std::snprintf(line, sizeof line, "Comparing calculated cksum of %u w/ rvcd cksum of %u", checksum_of("abc"),
                checksum_of("abc"));
  EXPECT_NE(screen.find(line), std::string::npos) << screen;
  EXPECT_NE(screen.find("File received successfully"), std::string::npos) << screen;
}

TEST_F(FProtocol, LostCarrierEndsTheReceive) {
  // The carrier goes in the middle of the file, before any end marker, so the part already
  // received must not be listed as mail.
  line_ = install_line({send("abc"), drop_carrier()});
  std::string contents, listed;
  EXPECT_NE(receive_listed(setup_->workdir, &contents, &listed), 0);
  EXPECT_EQ(listed, "");
}

TEST_F(FProtocol, LostCarrierEndsTheSend) {
  std::string path = write_file_in(setup_->workdir, "out", cycling_bytes(500));
  // The carrier is gone before the first byte, so the send has to fail without writing any of its
  // 500 bytes.
  line_ = install_line({drop_carrier()});
  EXPECT_NE(torvane::uucp::send_file(path.c_str()), 0);
  EXPECT_EQ(line_->written(), "");
}

TEST_F(FProtocol, RowStartsWithNothingOnTheLine) {
  // With an empty script there is nothing to read and nothing is expected, so start() has to
  // succeed without an exchange with the remote.
  line_ = install_line({});
  EXPECT_EQ(kProtocolF.start(), 0);
}

}  // namespace
}  // namespace torvane_test
