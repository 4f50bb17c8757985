// The 'y' protocol against a scripted remote: the packet header and its
// checksum, the synchronisation exchange, commands as data packets, files
// with their zero-length end and EOF_ACK, and the errors that end the
// process, with and without -Y.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/scripted_line.h"
#include "tests/uucp/uucico_peer.h"
#include "tests/uucp_fy/fy_line.h"
#include "uucp/call_summary.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/transfer.h"
#include "uucp/y_link.h"
#include "uucp/y_packet.h"

namespace torvane_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using torvane::uucp::kCommandSize;
using namespace torvane::uucp;

// Low byte first, whatever the host's byte order: 0x0102 becomes the bytes 02 01.
std::string word(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The checksum written out independently of the code under test.
uint16_t sum(const std::string& data) {
  // An empty packet has checksum 0, not the 0xFFFF the loop starts from.
  if (data.empty()) return 0;
  uint16_t c = 0xFFFF;
  // Rotates left by one bit, then adds the byte; the cast drops any carry above 16 bits. For "H"
  // and its NUL: 0xFFFF rotates to itself, adding 0x48 leaves 0x0047, and the NUL step doubles
  // that to 0x008E.
  for (unsigned char b : data) c = static_cast<uint16_t>(((c << 1) | (c >> 15)) + b);
  return c;
}

// The length is signed because control packets put a negative code in that field; the cast keeps
// its bits, so -2 goes out as FE FF.
std::string header(uint16_t seq, int16_t length, uint16_t checksum) {
  return word(seq) + word(static_cast<uint16_t>(length)) + word(checksum);
}
std::string packet(uint16_t seq, const std::string& data) {
  return header(seq, static_cast<int16_t>(data.size()), sum(data)) + data;
}
// The NUL is part of the data, so it counts in both length and checksum: "SY" has length 3 and
// checksum 0x01FA.
std::string cmd(uint16_t seq, const char* text) { return packet(seq, std::string(text) + '\0'); }

// Ours: sequence 0, length 4, checksum 4, version 1, size 1 (256 bytes).
const std::string kOurSync("\x00\x00\x04\x00\x04\x00\x01\x01\x00\x00", 10);
// What Taylor uucico sends: size 4 (1024 bytes).
const std::string kTaylorSync("\x00\x00\x04\x00\x10\x00\x01\x04\x00\x00", 10);
// Our sync's checksum stays in the header's field until a data packet.
constexpr uint16_t kSyncChecksum = 0x0004;

// Each test gets a fresh link, work directory and fast clock, then installs a scripted line and
// starts the protocol. TearDown checks that the script was used up, but only if the test set
// line_; the death tests keep their line in a local variable, so that check passes them by.
class YProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&fast_);
    clear_screen_model();
    setup_ = std::make_unique<ConversationSetup>('y');
    ASSERT_FALSE(setup_->workdir.empty());
    y_reset_link();
  }
  void TearDown() override {
    if (line_) {
      std::string why;
      EXPECT_TRUE(line_->finished(&why)) << why;
    }
    setup_.reset();
    // The clock is a member of the fixture, so the platform must let go of it before the fixture
    // is destroyed.
    platform::set_clock(nullptr);
  }
  // The synchronisation exchange with Taylor's packet, then the script.
  void started(std::vector<LineStep> rest, size_t chunk = 0) {
    std::vector<LineStep> script = {expect(kOurSync), send(kTaylorSync)};
    script.insert(script.end(), rest.begin(), rest.end());
    line_ = install_line(std::move(script));
    // Set before start, so that the synchronisation reply is already read in pieces of this size.
    line_->set_read_chunk(chunk);
    ASSERT_EQ(kProtocolY.start(), 0);
  }
  std::string command() {
    // Zeroed so that a call that stores nothing gives an empty string instead of stray bytes.
    char buffer[kCommandSize] = {};
    torvane::uucp::receive_command(buffer);
    return buffer;
  }
  platform::FastClock fast_{200};
  std::unique_ptr<ConversationSetup> setup_;
  std::shared_ptr<ScriptedLine> line_;
};

TEST(YPacket, HeaderWordsAreLowByteFirst) {
  uint8_t out[kYHeaderSize];
  y_encode_header({0x0102, YPKT_EOF_ACK, 0xBEEF}, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), std::string("\x02\x01\xFE\xFF\xEF\xBE", 6));
  YPacketHeader h = y_decode_header(out);
  EXPECT_EQ(h.sequence, 0x0102);
  // The bytes FE FF must come back as -2, not 65534, or a control packet would look like a very
  // long data packet.
  EXPECT_EQ(h.length, -2);
  EXPECT_EQ(h.checksum, 0xBEEF);
}

TEST(YPacket, ChecksumMatchesWhatTaylorSends) {
  struct Case {
    std::string data;
    uint16_t checksum;
  } const cases[] = {
      {"", 0},
      {std::string("\x01\x04\x00\x00", 4), 0x0010},
      {std::string("\x01\x01\x00\x00", 4), 0x0004},
      {std::string("SY\0", 3), 0x01FA},
      {std::string("CY\0", 3), 0x01BA},
      {std::string("HY\0", 3), 0x01CE},
      {std::string("H\0", 2), 0x008E},
      {"U alice caller\nF D.callerB0001\nI D.callerB0001\nC rmail bob@remote\n", 0x9802},
  };
  // The test's own sum is held to the same constants as y_checksum, since the packets built in the
  // other tests depend on it.
  for (const Case& c : cases) {
    EXPECT_EQ(y_checksum(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.checksum);
    EXPECT_EQ(sum(c.data), c.checksum);
  }
}

TEST_F(YProtocol, SynchronisationPacketsAndPacketSize) {
  started({});
  // The remote offered 1024 bytes, but this side announced 256, and 256 stays in force.
  EXPECT_EQ(y_link().y_packet_size, 256);
  EXPECT_NE(screen_text().find("Using datapacket length of 256"), std::string::npos) << screen_text();
}

TEST_F(YProtocol, DebugModeShowsEveryHeader) {
  // Must be set before start, because the headers looked for are those of the synchronisation
  // itself.
  torvane::shared().debug_mode = 1;
  started({});
  std::string screen = screen_text();
  EXPECT_NE(screen.find("Sending 'y' packet: seq=0, len=4, checksum=0004"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Received 'y' packet: seq=0, len=4, checksum=0010"), std::string::npos) << screen;
}

TEST_F(YProtocol, RemoteSizeZeroKeepsOurs) {
  // The data is version 1 and size 0; packet() gives it a correct checksum, so only the size is
  // unusual.
  line_ = install_line({expect(kOurSync), send(packet(0, std::string("\x01\x00\x00\x00", 4)))});
  ASSERT_EQ(kProtocolY.start(), 0);
  EXPECT_EQ(y_link().y_packet_size, 256);
}

TEST_F(YProtocol, CommandIsOneDataPacketWithItsNul) {
  // Byte for byte what Taylor uucico sends for the same commands.
  started({expect(std::string("\x01\x00\x03\x00\xFA\x01SY\x00", 9)), expect(std::string("\x02\x00\x02\x00\x8E\x00H\x00", 8)),
           expect(cmd(3, "CY"))});
  torvane::uucp::send_command("SY");
  // The line end is not sent: the wire carries just "H" and its NUL, with length 2.
  torvane::uucp::send_command("H\r\n");
  torvane::uucp::send_command("CY");
}

TEST_F(YProtocol, ReceivedCommandsWholeByteByByteAndSplitAnywhere) {
  const std::string s_command = "S D.0001 D.remoteN0001 root - D.0001 0666  ";
  // A control packet and an empty packet carry no command; a command may
  // span two packets up to its NUL.
  const std::string stream = kTaylorSync + header(1, YPKT_EOF_ACK, 0) + packet(2, "") +
                             packet(3, s_command.substr(0, 10)) + packet(4, s_command.substr(10) + '\0') +
                             cmd(5, "H");
  auto run = [&](std::vector<LineStep> script, size_t chunk, const std::string& how) {
    // Both the line's and the link's state must go back to the start before each run, since the
    // new script begins again with sequence number 0.
    torvane::uucp::line_reset();
    y_reset_link();
    script.insert(script.begin(), expect(kOurSync));
    line_ = install_line(std::move(script));
    line_->set_read_chunk(chunk);
    ASSERT_EQ(kProtocolY.start(), 0) << how;
    EXPECT_EQ(command(), s_command) << how;
    EXPECT_EQ(command(), "H") << how;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << how << ": " << why;
  };
  run({send(stream)}, 0, "whole");
  run({send(stream)}, 1, "byte by byte");
  // Both end offsets are included, where one piece is empty. In between, the cut falls inside
  // headers, inside data and on packet boundaries, the synchronisation packet included.
  for (size_t k = 0; k <= stream.size(); ++k)
    run({send(stream.substr(0, k)), send(stream.substr(k))}, 0, "split at " + std::to_string(k));
}

struct SendCase {
  size_t size;
  std::vector<size_t> packets;  // data packet lengths before the two empty ones
};

class YSendSizes : public YProtocol, public ::testing::WithParamInterface<SendCase> {};

// Packets of at most 256 bytes, then two of length 0; the remote's EOF_ACK
// ends the send.
TEST_P(YSendSizes, FileGoesInPacketsEndedByEmptyOnes) {
  const SendCase& c = GetParam();
  const std::string data = cycling_bytes(c.size, 3);
  std::string path = write_file_in(setup_->workdir, "out", data);
  std::vector<LineStep> script;
  uint16_t seq = 1;
  size_t at = 0;
  for (size_t n : c.packets) {
    script.push_back(expect(packet(seq++, data.substr(at, n))));
    at += n;
  }
  script.push_back(expect(packet(seq++, "")));
  script.push_back(expect(packet(seq++, "")));
  // The remote's number is 1 however many packets we sent: each direction counts for itself, and
  // the remote has used only 0 so far.
  script.push_back(send(header(1, YPKT_EOF_ACK, 0)));
  started(script);
  EXPECT_EQ(torvane::uucp::send_file(path.c_str()), 0);
  // The link holds the next number to use. For 257 bytes, data takes 1 and 2 and the empty packets
  // 3 and 4, which leaves 5.
  EXPECT_EQ(y_link().out.sequence, seq);
}

// The sizes lie around the 256-byte limit. Exact multiples must not gain a short data packet, and
// size 0 sends the two empty packets alone.
INSTANTIATE_TEST_SUITE_P(Sizes, YSendSizes,
                         ::testing::Values(SendCase{0, {}}, SendCase{1, {1}}, SendCase{255, {255}},
                                           SendCase{256, {256}}, SendCase{257, {256, 1}},
                                           SendCase{300, {256, 44}}, SendCase{1024, {256, 256, 256, 256}}));

TEST_F(YProtocol, ReceivedFileWholeByteByByteAndSplitAnywhere) {
  // 300 bytes make one full packet and one of 44. The control packet between them uses up number
  // 2, so the data continues at 3.
  const std::string data = cycling_bytes(256 + 44, 9);
  // A control packet other than the errors is passed over.
  const std::string stream = kTaylorSync + packet(1, data.substr(0, 256)) + header(2, -7, 0) +
                             packet(3, data.substr(256)) + packet(4, "") + cmd(5, "CY");
  // Our EOF_ACK: the next sequence number, and the checksum field as the
  // last packet we sent left it.
  const std::string ack = header(1, YPKT_EOF_ACK, kSyncChecksum);
  auto run = [&](std::vector<LineStep> script, size_t chunk, const std::string& how) {
    torvane::uucp::line_reset();
    y_reset_link();
    script.insert(script.begin(), expect(kOurSync));
    // The acknowledgement is expected last, since the script sends the whole stream, the following
    // command included, before it looks for our answer.
    script.push_back(expect(ack));
    line_ = install_line(std::move(script));
    line_->set_read_chunk(chunk);
    ASSERT_EQ(kProtocolY.start(), 0) << how;
    std::string contents, listed;
    // email.in is emptied on each call, so the listing holds this run's entry alone and the path
    // can be cut from it.
    EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0) << how;
    EXPECT_TRUE(contents == data) << how << ": " << contents.size() << " bytes";
    // The command may have been read together with the end of the file; receiving the file must
    // leave it for this call.
    EXPECT_EQ(command(), "CY") << how;
    std::string why;
    EXPECT_TRUE(line_->finished(&why)) << how << ": " << why;
  };
  run({send(stream)}, 0, "whole");
  run({send(stream)}, 1, "byte by byte");
  for (size_t k = 0; k <= stream.size(); ++k)
    run({send(stream.substr(0, k)), send(stream.substr(k))}, 0, "split at " + std::to_string(k));
}

TEST_F(YProtocol, EmptyFileIsTheZeroPacketAlone) {
  started({send(packet(1, "")), expect(header(1, YPKT_EOF_ACK, kSyncChecksum))});
  std::string contents, listed;
  EXPECT_EQ(receive_listed(setup_->workdir, &contents, &listed), 0);
  EXPECT_EQ(contents, "");
  // Empty contents would also result if nothing had been listed, so the listing itself must name a
  // file in the work directory.
  EXPECT_NE(listed.find(setup_->workdir + "/$"), std::string::npos) << listed;
}

// The first packet has number 9 where 1 is due and a checksum changed from 0x01BA to 0x01EF; the
// second has number 3. Both commands must still be delivered.
TEST_F(YProtocol, LenientAcceptsWrongSequenceNumbersAndChecksums) {
  torvane::shared().y_lenient = 1;
  std::string bad = cmd(9, "CY");
  bad[4] ^= 0x55;  // the checksum
  started({send(bad), send(cmd(3, "HY"))});
  EXPECT_EQ(command(), "CY");
  EXPECT_EQ(command(), "HY");
}

// --- errors that end the process

// The call's summary is all that stays on the screen once the process has
// ended: it must say why.
void summary_at_exit() {
  torvane::uucp::call_summary_begin("remote");
  // The text is fetched inside the handler, when the process ends, so it includes the reason
  // recorded on the way out.
  platform::at_exit_process([] {
    std::string text = torvane::uucp::call_summary_text();
    if (::write(2, text.data(), text.size()) < 0) return;
  });
}

struct ErrorCase {
  const char* name;
  bool lenient;
  bool after_sync;        // the bad packet follows a good synchronisation
  std::string bad;        // what the remote sends
  // Must begin with "Terminating: ", because the test cuts off that many characters and looks for
  // the rest in the call's summary.
  std::string message;    // shown
  std::string reply;      // written to the line after our sync (empty: nothing)
};

// Lets the test framework print a case by its name instead of dumping the bytes of the structure.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.size << " bytes"; }

std::string bad_checksum_packet() {
  std::string p = cmd(1, "CY");
  // Bytes 4 and 5 are the checksum field, low byte first, so the receiver reads 0x1234 while the
  // data gives 0x01BA.
  p[4] = 0x34;
  p[5] = 0x12;
  return p;
}

std::vector<ErrorCase> error_cases() {
  char mismatch[80];
  std::snprintf(mismatch, sizeof mismatch, "Terminating: Checksum Mismatch (calc: %04x, recv: 1234)",
                sum(std::string("CY\0", 3)));
  // Lenient mode does not excuse a wrong first number, a received error packet or a packet larger
  // than the buffer. Error packets from the remote get no answer, so their reply is empty.
  return {
      {"WrongSequence", false, true, cmd(2, "CY"), "Terminating: Bad Sequence Number 2 (should be 1)",
       header(1, YPKT_BAD, kSyncChecksum)},
      {"RepeatedSequence", false, true, cmd(0, "CY"), "Terminating: Bad Sequence Number 0 (should be 1)",
       header(1, YPKT_BAD, kSyncChecksum)},
      {"FirstPacketNotZero", false, false, packet(1, std::string("\x01\x04\x00\x00", 4)),
       "Terminating: Bad Sequence Number 1 (should be 0)", header(1, YPKT_BAD, kSyncChecksum)},
      {"FirstPacketNotZeroLenient", true, false, packet(1, std::string("\x01\x04\x00\x00", 4)),
       "Terminating: Bad Sequence Number 1 (should be 0)", header(1, YPKT_BAD, kSyncChecksum)},
      {"ChecksumMismatch", false, true, bad_checksum_packet(), mismatch, header(1, YPKT_ERR, kSyncChecksum)},
      {"ReceivedBad", false, true, header(1, YPKT_BAD, 0), "Terminating: received YPKT_BAD", ""},
      {"ReceivedBadLenient", true, true, header(1, YPKT_BAD, 0), "Terminating: received YPKT_BAD", ""},
      {"ReceivedErr", false, true, header(1, YPKT_ERR, 0), "Terminating: received YPKT_ERR", ""},
      {"TooLong", true, true, header(1, 2000, 0) + std::string(2000, 'x'),
       "Terminating: packet of 2000 bytes is larger than the buffer of 1024", header(1, YPKT_ERR, kSyncChecksum)},
  };
}

class YErrors : public YProtocol, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(YErrors, TellTheRemoteAndEndTheProcess) {
  const ErrorCase& c = GetParam();
  torvane::shared().y_lenient = c.lenient ? 1 : 0;
  // The block runs in a child process. Without a good synchronisation start has to end it,
  // otherwise receive_command does; reaching exit(0) fails the test. on_wire includes the closing
  // bracket, so the match also shows that nothing was written after the reply.
  EXPECT_EXIT(
      {
        std::vector<LineStep> script = {expect(kOurSync)};
        if (c.after_sync) script.push_back(send(kTaylorSync));
        script.push_back(send(c.bad));
        if (!c.reply.empty()) script.push_back(expect(c.reply));
        auto line = install_line(script);
        report_at_exit(line);
        summary_at_exit();
        kProtocolY.start();
        char buffer[kCommandSize];
        kProtocolY.receive_command(buffer, sizeof buffer);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr(c.message), HasSubstr(on_wire(kOurSync + c.reply)),
            HasSubstr("The 'y' link ended: " + c.message.substr(std::strlen("Terminating: ")))));
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, YErrors, ::testing::ValuesIn(error_cases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST_F(YProtocol, SendWithoutEofAckEndsTheProcess) {
  std::string path = write_file_in(setup_->workdir, "out", "abc");
  // The remote answers the end of the file with a command whose number and checksum are right, so
  // the missing EOF_ACK is the only fault. The expected wire text stops at the second empty
  // packet: no error packet goes out.
  EXPECT_EXIT(
      {
        auto line = install_line({expect(kOurSync), send(kTaylorSync), expect(packet(1, "abc")),
                                  expect(packet(2, "")), expect(packet(3, "")), send(cmd(1, "CY"))});
        report_at_exit(line);
        summary_at_exit();
        kProtocolY.start();
        torvane::uucp::send_file(path.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr(on_wire(kOurSync + packet(1, "abc") + packet(2, "") + packet(3, ""))),
            HasSubstr("The 'y' link ended: no acknowledgement of the end of the file from the remote")));
}

}  // namespace
}  // namespace torvane_test
