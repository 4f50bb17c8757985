// 'g' link against a scripted peer: start-up, commands, files, checksums
// and RJ, retransmission, duplicates, gaps, the window, the queue of packets
// that arrive while sending, CLOSE and the error budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/output.h"
#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "tests/uucp_g/scripted_peer.h"
#include "uucp/g_flow.h"
#include "uucp/protocol.h"

using namespace torvane::uucp;
using gtest_peer::Bytes;
using gtest_peer::expect;
using gtest_peer::hex;
using gtest_peer::send;
using gtest_peer::Step;

namespace {

Bytes control(uint8_t type, uint8_t arg) {
  uint8_t h[kGHeaderSize];
  g_build_control(h, type, arg);
  return Bytes(reinterpret_cast<char*>(h), sizeof h);
}
Bytes rr(uint8_t n) { return control(kGRr, n); }
Bytes rj(uint8_t n) { return control(kGRj, n); }

// A data packet of any size code, as a remote may send it.
Bytes packet(uint8_t k, uint8_t tt, uint8_t xxx, uint8_t yyy, const Bytes& payload) {
  const size_t size = g_field_size(k);
  Bytes field(size, '\0');
  if (tt == kGTtLongData) {
    field.replace(0, payload.size(), payload);
  } else {
    const size_t empty = size - payload.size();
    size_t start = 1;
    if (empty < 128) {
      field[0] = static_cast<char>(empty);
    } else {
      field[0] = static_cast<char>(kGShortCountTwoBytes | (empty & kGShortCountLowMask));
      field[1] = static_cast<char>(empty / kGShortCountHighFactor);
      start = 2;
    }
    field.replace(start, payload.size(), payload);
  }
  const uint8_t c = g_control_byte(tt, xxx, yyy);
  const uint16_t check =
      g_data_check_field(reinterpret_cast<const uint8_t*>(field.data()), size, c);
  Bytes h(6, '\0');
  h[0] = kGDle;
  h[1] = static_cast<char>(k);
  h[2] = static_cast<char>(check & 0xFF);
  h[3] = static_cast<char>(check >> 8);
  h[4] = static_cast<char>(c);
  h[5] = static_cast<char>(h[1] ^ h[2] ^ h[3] ^ h[4]);
  return h + field;
}
// The 64-byte packets this side writes.
Bytes long64(uint8_t seq, uint8_t ack, const Bytes& payload) {
  return packet(kGSendK, kGTtLongData, seq, ack, payload);
}
Bytes short64(uint8_t seq, uint8_t ack, const Bytes& payload) {
  return packet(kGSendK, kGTtShortData, seq, ack, payload);
}
uint8_t seq_after(uint8_t s, int n) { return static_cast<uint8_t>((s + n) % 8); }

std::vector<Step> init_steps(uint8_t remote_window = 7) {
  return {expect(control(kGInitA, 7), "INITA"), send(control(kGInitA, remote_window)),
          expect(control(kGInitB, 1), "INITB"), send(control(kGInitB, 1)),
          expect(control(kGInitC, 7), "INITC"), send(control(kGInitC, remote_window))};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes all_byte_values(size_t n) {
  Bytes b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return b;
}

std::string temp_path(const char* tag) {
  return std::string(::testing::TempDir()) + "/uucp_g_" + tag + "_" + std::to_string(getpid());
}

Bytes read_file(const std::string& path) {
  Bytes out;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return out;
}

int file_with(const std::string& path, const Bytes& content) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!content.empty() && write(fd, content.data(), content.size()) < 0) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

class GFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    torvane::reset_shared_state_for_tests();
    g_reset_link();
    platform::set_clock(&fast_);
    g_link().timeout_ms = 150;
    g_link().init_timeout_ms = 60;
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    g_reset_link();
  }
  void start(const std::vector<Step>& script, uint8_t remote_window = 7) {
    peer_ = gtest_peer::install_peer(init_steps(remote_window) + script);
    ASSERT_EQ(kProtocolG.start(), 0);
  }
  void expect_finished() {
    std::string why;
    EXPECT_TRUE(peer_->finished(&why)) << why;
  }

  platform::FastClock fast_{100};
  std::shared_ptr<gtest_peer::ScriptedPeer> peer_;
};

TEST_F(GFlow, StartExchangesTheThreeInitPacketsAndAllocatesTheBuffers) {
  start({});
  const GLinkState& g = g_link();
  EXPECT_TRUE(g.g_active);
  EXPECT_EQ(g.remote_window, 7);
  EXPECT_EQ(g.remote_size_code, 1);
  EXPECT_EQ(g.datapacket_in_size, 512u);
  EXPECT_EQ(g.datapacket_out_size, 512u);
  expect_finished();
}

TEST_F(GFlow, InitcWindowSizesTheIncomingBuffer) {
  start({}, 3);
  EXPECT_EQ(g_link().datapacket_in_size, 256u);  // 64 x (3 + 1)
  EXPECT_EQ(g_link().datapacket_out_size, 512u);
  expect_finished();
}

TEST_F(GFlow, RepeatedInitaWhileWaitingForInitbIsHarmless) {
  peer_ = gtest_peer::install_peer({expect(control(kGInitA, 7)), send(control(kGInitA, 7)),
                                    expect(control(kGInitB, 1)),
                                    send(control(kGInitA, 7) + control(kGInitB, 1)),
                                    expect(control(kGInitC, 7)), send(control(kGInitC, 7))});
  EXPECT_EQ(kProtocolG.start(), 0);
  expect_finished();
}

TEST_F(GFlow, MissingInitcIsSentAgainThenStartFailsWithoutBuffers) {
  std::vector<Step> script = {expect(control(kGInitA, 7)), send(control(kGInitA, 7)),
                              expect(control(kGInitB, 1)), send(control(kGInitB, 1))};
  for (int i = 0; i < kGInitTries; ++i) script.push_back(expect(control(kGInitC, 7), "INITC"));
  peer_ = gtest_peer::install_peer(script);
  torvane::capture_stdout();
  EXPECT_EQ(kProtocolG.start(), 1);
  const std::string out = torvane::captured_stdout();
  EXPECT_NE(out.find("no INITC from remote"), std::string::npos) << out;
  EXPECT_FALSE(g_link().g_active);
  EXPECT_EQ(g_link().datapacket_in, nullptr);
  expect_finished();
}

TEST_F(GFlow, SendCommandSyIsOneLongPacketWithNulPadding) {
  start({expect(long64(1, 0, Bytes("SY", 2)), "SY"), send(rr(1))});
  kProtocolG.send_command("SY");
  expect_finished();
}

TEST_F(GFlow, CommandsOfSixtyFourCharactersEndWithAPacketOfNuls) {
  const Bytes text(64, 'S');
  start({expect(long64(1, 0, text)), expect(long64(2, 0, "")), send(rr(2))});
  kProtocolG.send_command(text.c_str());
  expect_finished();
}

TEST_F(GFlow, ReceiveCommandAcknowledgesAndPrintsTheLine) {
  const Bytes text = "S D.remoteN0001 D.remoteN0001 root - D.remoteN0001 0666  ";
  const Bytes whole = text + Bytes(1, '\0') + "more";  // bytes behind the NUL are not used
  start({send(long64(1, 0, whole.substr(0, 64))), expect(rr(1), "RR 1")});
  char buffer[512];
  torvane::capture_stdout();
  kProtocolG.receive_command(buffer, sizeof buffer);
  const std::string out = torvane::captured_stdout();
  EXPECT_EQ(Bytes(buffer), text);
  EXPECT_EQ(out, "Received \"" + text + "\"\r\n");
  expect_finished();
}

TEST_F(GFlow, CommandSpreadOverPacketsAndShortPackets) {
  const Bytes text(100, 'x');
  start({send(long64(1, 0, text.substr(0, 64))), expect(rr(1)),
         send(short64(2, 0, "")), expect(rr(2)),  // no valid byte: adds nothing
         send(short64(3, 0, text.substr(64) + Bytes(1, '\0'))), expect(rr(3))});
  char buffer[512];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), text);
  expect_finished();
}

TEST_F(GFlow, BadChecksumIsAnsweredWithRjAndNotDelivered) {
  Bytes bad = long64(1, 0, Bytes("SY", 2));
  bad[8] = 'X';
  start({send(bad), expect(rj(0), "RJ 0"), send(long64(1, 0, Bytes("CY", 2))), expect(rr(1))});
  char buffer[512];
  torvane::capture_stdout();
  kProtocolG.receive_command(buffer, sizeof buffer);
  const std::string out = torvane::captured_stdout();
  EXPECT_EQ(Bytes(buffer), "CY");
  EXPECT_NE(out.find("... Bad Checksum (rcvd="), std::string::npos) << out;
  expect_finished();
}

TEST_F(GFlow, RetransmittedPacketIsAcknowledgedAgainButDeliveredOnce) {
  const std::string path = temp_path("dup");
  start({send(short64(1, 0, "abc")), expect(rr(1)), send(short64(1, 0, "abc")), expect(rr(1)),
         send(short64(2, 0, "def")), expect(rr(2)), send(short64(3, 0, "")), expect(rr(3))});
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(read_file(path), "abcdef");
  unlink(path.c_str());
  expect_finished();
}

TEST_F(GFlow, PacketAfterAGapIsDroppedAndOneRjAsksForTheRest) {
  const std::string path = temp_path("gap");
  start({send(short64(1, 0, "a")), expect(rr(1)),
         send(short64(3, 0, "c")), expect(rj(1), "one RJ for the gap"),
         send(short64(4, 0, "d")),  // still behind the gap: no second RJ
         send(short64(2, 0, "b")), expect(rr(2)),
         send(short64(3, 0, "c")), expect(rr(3)),
         send(short64(4, 0, "d")), expect(rr(4)),
         send(short64(5, 0, "")), expect(rr(5))});
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(read_file(path), "abcd");
  unlink(path.c_str());
  expect_finished();
}

// The remote sent its window again (after an RJ, or a time-out of its own)
// while the first copies were on the way: those were taken in sequence, and
// the copies that follow show no gap. uucico does this; an RJ for them had
// it send the window once more, whose copies asked for another RJ, round
// after round until it gave the call up for too many errors.
TEST_F(GFlow, CopiesOfDeliveredPacketsAfterThemAskForNoRj) {
  const std::string path = temp_path("copies");
  std::vector<Step> script;
  const char* parts[] = {"a", "b", "c", "d"};
  for (uint8_t seq = 1; seq <= 4; ++seq) {
    script.push_back(send(short64(seq, 0, parts[seq - 1])));
    script.push_back(expect(rr(seq)));
  }
  for (uint8_t seq = 2; seq <= 3; ++seq) script.push_back(send(short64(seq, 0, parts[seq - 1])));  // dropped, no RJ
  script.push_back(send(short64(4, 0, "d")));
  script.push_back(expect(rr(4), "the last one again: acknowledged again"));
  script.push_back(send(short64(5, 0, "e")));
  script.push_back(expect(rr(5)));
  // A packet not seen before, behind a gap, still gets its RJ.
  script.push_back(send(short64(7, 0, "g")));
  script.push_back(expect(rj(5), "RJ for the gap"));
  script.push_back(send(short64(6, 0, "f")));
  script.push_back(expect(rr(6)));
  script.push_back(send(short64(7, 0, "")));
  script.push_back(expect(rr(7)));
  start(script);
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(read_file(path), "abcdef");
  unlink(path.c_str());
  expect_finished();
}

TEST_F(GFlow, RjResendsEveryUnacknowledgedPacketAfterTheOneItNames) {
  // The three packets of the command go out in one write; the RJ names
  // packet 1, so 2 and 3 go out again.
  const Bytes text(150, 'r');
  start({expect(long64(1, 0, text.substr(0, 64))), expect(long64(2, 0, text.substr(64, 64))),
         expect(long64(3, 0, text.substr(128))), send(rj(1)),
         expect(long64(2, 0, text.substr(64, 64)), "resent 2"),
         expect(long64(3, 0, text.substr(128)), "resent 3"), send(rr(3))});
  torvane::capture_stdout();
  kProtocolG.send_command(text.c_str());
  const std::string out = torvane::captured_stdout();
  EXPECT_EQ(out.find("resending packet 1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("resending packet 2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("resending packet 3\r\n"), std::string::npos) << out;
  expect_finished();
}

// An RJ halves the packets this side keeps in flight (the remote throws
// away, and counts as errors, all that follow a damaged one); every four
// windows' worth acknowledged gives one back.
TEST_F(GFlow, RjHalvesThePacketsInFlightAndAcknowledgementsGrowThemAgain) {
  const Bytes text(17 * 64, 'w');  // seventeen packets and one of NULs
  auto packet = [&](int n) {  // the n-th packet of the command, from 0
    const uint8_t seq = seq_after(1, n);
    return n < 17 ? long64(seq, 0, text.substr(static_cast<size_t>(n) * 64, 64)) : long64(seq, 0, Bytes(64, '\0'));
  };
  auto ack = [&](int n) { return send(rr(seq_after(1, n))); };  // up to the n-th
  std::vector<Step> script;
  for (int n = 0; n < 7; ++n) script.push_back(expect(packet(n)));
  script.push_back(send(rj(0), "the first packet was damaged"));
  for (int n = 0; n < 7; ++n) script.push_back(expect(packet(n), "resent"));
  script.push_back(ack(6));  // seven acknowledged: three in flight
  for (int n = 7; n < 10; ++n) script.push_back(expect(packet(n), "three in flight"));
  script.push_back(ack(9));
  for (int n = 10; n < 13; ++n) script.push_back(expect(packet(n), "three in flight"));
  script.push_back(ack(12));  // thirteen, four windows of three: four in flight
  for (int n = 13; n < 17; ++n) script.push_back(expect(packet(n), "four in flight"));
  script.push_back(ack(16));
  script.push_back(expect(packet(17)));
  script.push_back(ack(17));
  start(script);
  torvane::capture_stdout();
  kProtocolG.send_command(text.c_str());
  torvane::captured_stdout();
  expect_finished();
}

TEST_F(GFlow, PacketsThatFitTheWindowGoOutInOneWrite) {
  // Window 3 and a command of five packets: three in one write, then, once
  // the remote has acknowledged them, the other two in one write.
  const Bytes text(5 * 64 - 1, 'p');
  std::vector<Step> script;
  for (int i = 0; i < 5; ++i) {
    script.push_back(expect(long64(seq_after(1, i), 0, text.substr(static_cast<size_t>(i) * 64, 64))));
    if (i == 2) script.push_back(send(rr(3)));
  }
  script.push_back(send(rr(5)));
  start(script, 3);
  const int before = peer_->writes();
  kProtocolG.send_command(text.c_str());
  EXPECT_EQ(peer_->writes() - before, 2);
  expect_finished();
}

TEST_F(GFlow, AcknowledgementsReadTogetherRefillTheWindowInOneWrite) {
  // Window 3 and a command of six packets: the three acknowledgements that
  // arrive together free the whole window, and the next three packets go
  // out in one write rather than one write per acknowledgement.
  const Bytes text(6 * 64 - 1, 'q');
  std::vector<Step> script;
  for (int i = 0; i < 6; ++i) {
    script.push_back(expect(long64(seq_after(1, i), 0, text.substr(static_cast<size_t>(i) * 64, 64))));
    if (i == 2) script.push_back(send(rr(1) + rr(2) + rr(3), "three acknowledgements in one burst"));
  }
  script.push_back(send(rr(6)));
  start(script, 3);
  const int before = peer_->writes();
  kProtocolG.send_command(text.c_str());
  EXPECT_EQ(peer_->writes() - before, 2);
  expect_finished();
}

TEST_F(GFlow, AcknowledgementsOfPacketsReadTogetherGoOutInOneWrite) {
  // Two bursts of a file: the acknowledgements of each burst leave in one
  // write once its packets are taken, before the next burst is waited for.
  const std::string path = temp_path("acks");
  start({send(short64(1, 0, "a") + short64(2, 0, "b"), "first burst"), expect(rr(1)), expect(rr(2)),
         send(short64(3, 0, "c") + short64(4, 0, ""), "second burst"), expect(rr(3)), expect(rr(4))});
  const int before = peer_->writes();
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(peer_->writes() - before, 2);
  EXPECT_EQ(read_file(path), "abc");
  unlink(path.c_str());
  expect_finished();
}

TEST_F(GFlow, RjForWhatWasAcknowledgedResendsNothing) {
  // An RJ naming the newest packet only says "nothing new arrived": a stale
  // slot must not go out again under a sequence number the remote expects.
  start({expect(long64(1, 0, "A")), send(rr(1)), expect(long64(2, 0, "B")), send(rj(2))});
  kProtocolG.send_command("A");
  kProtocolG.send_command("B");
  expect_finished();
}

TEST_F(GFlow, SequenceNumbersWrapAndRjSevenResendsPacketZero) {
  // Nine packets: numbers 1..7, 0, 1. The remote acknowledges up to 7 and
  // rejects after 7, so packets 0 and 1 go out again.
  const Bytes text(9 * 64 - 1, 'w');
  std::vector<Step> script;
  for (int i = 0; i < 9; ++i) {
    const uint8_t seq = seq_after(1, i);
    script.push_back(expect(long64(seq, 0, text.substr(static_cast<size_t>(i) * 64, 64)),
                            "packet " + std::to_string(i)));
    if (i < 7) script.push_back(send(rr(seq)));
  }
  script.push_back(send(rj(7)));
  script.push_back(expect(long64(0, 0, text.substr(7 * 64, 64)), "packet 0 resent"));
  script.push_back(expect(long64(1, 0, text.substr(8 * 64, 64)), "packet 1 resent"));
  script.push_back(send(rr(1)));
  start(script);
  kProtocolG.send_command(text.c_str());
  expect_finished();
}

TEST_F(GFlow, SenderWaitsForTheWindowAndResendsAfterSilence) {
  // Window 3: three packets go out, then the remote stays silent; they are
  // sent again, and the fourth leaves only after an acknowledgement.
  const Bytes text(4 * 64 - 1, 'v');
  std::vector<Step> script;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i)
      script.push_back(expect(long64(seq_after(1, i), 0, text.substr(i * 64, 64)),
                              "round " + std::to_string(round) + " packet " + std::to_string(i)));
  script.push_back(send(rr(3)));
  script.push_back(expect(long64(4, 0, text.substr(192))));
  script.push_back(send(rr(4)));
  start(script, 3);
  torvane::capture_stdout();
  kProtocolG.send_command(text.c_str());
  torvane::captured_stdout();
  expect_finished();
}

TEST_F(GFlow, PacketsArrivingWhileSendingAreDeliveredAfterwardsInOrder) {
  const Bytes first = Bytes(64, 'f') + " command";
  start({expect(long64(1, 0, "H")),
         send(long64(1, 1, "HY") + long64(2, 1, first.substr(0, 64))),
         expect(long64(2, 0, "X")),
         send(long64(3, 1, first.substr(64))),
         expect(rr(1)), expect(rr(2)), expect(rr(3))});
  kProtocolG.send_command("H");
  kProtocolG.send_command("X");
  EXPECT_EQ(g_link().queued_count, 3u);
  EXPECT_EQ(g_link().last_acked_seq, 1);  // carried by the queued packets
  char buffer[512];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), "HY");
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), first);
  expect_finished();
}

TEST_F(GFlow, MoreThanTheQueueHoldsWhileSendingLosesNothing) {
  // Window 1: after its one packet this side must wait for an
  // acknowledgement, and the remote sends 20 packets of a command before
  // it. Nineteen are kept; the twentieth is left unacknowledged and comes
  // again after the RJ that asks for it.
  Bytes text;
  std::vector<Bytes> parts;
  for (int i = 0; i < 19; ++i) parts.push_back(Bytes(64, static_cast<char>('a' + i)));
  parts.push_back(Bytes("end", 3));
  for (const Bytes& p : parts) text += p;
  Bytes burst;
  for (int i = 0; i < 20; ++i) burst += long64(seq_after(1, i), 0, parts[static_cast<size_t>(i)]);
  std::vector<Step> script = {expect(long64(1, 0, "H")), send(burst + rr(1)),
                              expect(long64(2, 0, "X")), send(rr(2))};
  for (int i = 0; i < 19; ++i) script.push_back(expect(rr(seq_after(1, i)), "RR " + std::to_string(i)));
  const uint8_t last = seq_after(1, 18);
  script.push_back(expect(rj(last), "asks for the twentieth"));
  script.push_back(send(long64(seq_after(1, 19), 0, parts[19])));
  script.push_back(expect(rr(seq_after(1, 19))));
  start(script, 1);
  kProtocolG.send_command("H");
  kProtocolG.send_command("X");
  char buffer[2048];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), text.substr(0, 511));  // the command area holds 511 characters
  expect_finished();
}

TEST_F(GFlow, FailedFileWriteIsReportedAndTheFileStillReadToItsEnd) {
  start({send(short64(1, 0, "abc")), expect(rr(1)), send(short64(2, 0, "")), expect(rr(2))});
  EXPECT_NE(kProtocolG.receive_file(open("/dev/full", O_WRONLY)), 0);
  expect_finished();
}

TEST_F(GFlow, FailedFileReadIsReportedAndTheFileEnded) {
  start({expect(short64(1, 0, ""), "nothing was read: the end of the file at once"), send(rr(1))});
  EXPECT_NE(kProtocolG.send_file(open(::testing::TempDir().c_str(), O_RDONLY), 0), 0);
  expect_finished();
}

TEST_F(GFlow, RrWhileWaitingForDataIsNotAnswered) {
  // uucico takes an RR that acknowledges nothing new as an RJ.
  start({expect(long64(1, 0, Bytes("SY", 2))), send(rr(1) + rr(1) + long64(1, 1, Bytes("CY", 2))),
         expect(rr(1))});
  kProtocolG.send_command("SY");
  char buffer[512];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), "CY");
  expect_finished();
}

TEST_F(GFlow, SilenceWhileWaitingForDataSendsRj) {
  start({expect(rj(0), "after the time-out"), send(long64(1, 0, Bytes("CY", 2))),
         expect(rr(1))});
  char buffer[512];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), "CY");
  expect_finished();
}

TEST_F(GFlow, GarbageAndHeadersStartingMidFieldAreSkipped) {
  const Bytes cy = long64(1, 0, Bytes("CY", 2));
  start({send(Bytes("\x7F\x10junk", 6) + cy.substr(20) + cy), expect(rr(1))});
  peer_->set_read_chunk(5);
  char buffer[512];
  kProtocolG.receive_command(buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer), "CY");
  expect_finished();
}

// The remote waits for the hang-up message after its CLOSE (uucico for 10 s
// with the line held): it goes out, twice, before the process ends.
TEST_F(GFlow, CloseEndsTheProcessWithExitCodeOne) {
  EXPECT_EXIT(
      {
        const Bytes hang_up("\x10OOOOOO\0", 8);
        start({send(control(kGClose, 0)), expect(hang_up), expect(hang_up)});
        platform::at_exit_process([this] {
          std::string why;
          const std::string verdict = peer_->finished(&why) ? "script finished" : "script: " + why;
          if (write(2, verdict.data(), verdict.size()) < 0) return;
        });
        char buffer[512];
        kProtocolG.receive_command(buffer, sizeof buffer);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "script finished");
}

TEST_F(GFlow, CloseWhileSendingEndsTheProcess) {
  EXPECT_EXIT(
      {
        start({expect(long64(1, 0, Bytes("SY", 2))), send(control(kGClose, 0))});
        kProtocolG.send_command("SY");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// The end of a call: the remote's last HY and its CLOSE come in one burst,
// read while this side still sends its own HY. The HY is taken first (and
// acknowledged, as it would be had it come alone); the CLOSE only when the
// link next looks at the line.
TEST_F(GFlow, CloseBehindQueuedPacketsIsTakenAfterThem) {
  EXPECT_EXIT(
      {
        const Bytes hang_up("\x10OOOOOO\0", 8);
        start({expect(long64(1, 0, Bytes("HY", 2))),
               send(long64(1, 1, Bytes("HY", 2)) + control(kGClose, 0)),
               expect(rr(1), "the remote's HY acknowledged"),
               expect(long64(2, 1, Bytes("HY", 2)), "our last HY"),
               expect(hang_up), expect(hang_up)});
        platform::at_exit_process([this] {
          std::string why;
          const std::string verdict = peer_->finished(&why) ? "script finished" : "script: " + why;
          if (write(2, verdict.data(), verdict.size()) < 0) return;
        });
        kProtocolG.send_command("HY");
        char buffer[512];
        kProtocolG.receive_command(buffer, sizeof buffer);
        if (Bytes(buffer) != "HY") std::exit(2);
        kProtocolG.send_command("HY");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "script finished");
}

TEST_F(GFlow, ALineThatStaysBadEndsTheConversation) {
  EXPECT_EXIT(
      {
        // The message goes to standard output; hand it to the death test's
        // check on standard error as the process ends.
        torvane::capture_stdout();
        platform::at_exit_process([] {
          const std::string out = torvane::captured_stdout();
          if (write(2, out.data(), out.size()) < 0) return;
        });
        std::vector<Step> script;
        for (int i = 0; i <= kGErrorBudget; ++i) script.push_back(send(short64(3, 0, "x")));
        script.push_back(expect(rj(0)));
        start(script);
        char buffer[512];
        kProtocolG.receive_command(buffer, sizeof buffer);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "too many 'g' protocol errors");
}

// A bad line that still moves data is never given up, however many faults
// it has in all: here every good packet is followed by a damaged one, many
// more faults than the budget, and the file arrives whole.
TEST_F(GFlow, ALineThatIsBadButMakesProgressIsNeverGivenUp) {
  const std::string path = temp_path("bad_but_moving");
  std::vector<Step> script;
  uint8_t seq = 1;
  Bytes want;
  for (int i = 0; i < 2 * kGErrorBudget; ++i) {
    script.push_back(send(short64(seq, 0, "x")));
    script.push_back(expect(rr(seq)));
    Bytes damaged = short64(seq_after(seq, 1), 0, "y");
    damaged[8] ^= 0x40;
    script.push_back(send(damaged));
    script.push_back(expect(rj(seq), "RJ for the damaged packet"));
    want += "x";
    seq = seq_after(seq, 1);
  }
  script.push_back(send(short64(seq, 0, "")));
  script.push_back(expect(rr(seq)));
  torvane::capture_stdout();
  start(script);
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  torvane::captured_stdout();
  EXPECT_TRUE(read_file(path) == want) << read_file(path).size() << " bytes";
  unlink(path.c_str());
  expect_finished();
}

// Packets this side sends for a file of n bytes: long packets while 64
// bytes come, then a short one with the rest when there is a rest, then
// the one empty packet that ends the file.
std::vector<Bytes> file_packets(const Bytes& content) {
  std::vector<Bytes> out;
  size_t at = 0;
  uint8_t seq = 1;
  while (content.size() - at >= 64) {
    out.push_back(long64(seq, 0, content.substr(at, 64)));
    seq = seq_after(seq, 1);
    at += 64;
  }
  if (at < content.size()) {
    out.push_back(short64(seq, 0, content.substr(at)));
    seq = seq_after(seq, 1);
  }
  out.push_back(short64(seq, 0, ""));
  return out;
}

// A remote that expects each of a file's packets and acknowledges it.
std::vector<Step> file_acknowledged(const Bytes& content) {
  std::vector<Step> script;
  uint8_t seq = 1;
  for (const Bytes& p : file_packets(content)) {
    script.push_back(expect(p));
    script.push_back(send(rr(seq)));
    seq = seq_after(seq, 1);
  }
  return script;
}

// What a file's packets are, by its size, counted from what was written: a
// file whose size is a multiple of 64 has no short packet with data, and
// every file ends with exactly one empty packet (a second one would reach
// the remote as part of its next command).
TEST_F(GFlow, AFileEndsWithOneEmptyPacket) {
  struct Case {
    size_t size;
    int long_packets;
    int short_with_data;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {63, 0, 1}, {64, 1, 0}, {65, 1, 1}, {128, 2, 0}, {129, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
    g_reset_link();
    g_link().timeout_ms = 150;
    g_link().init_timeout_ms = 60;
    const Bytes content = all_byte_values(c.size);
    start(file_acknowledged(content));
    const size_t init_bytes = peer_->all_written().size();
    const std::string path = temp_path("ends");
    EXPECT_EQ(kProtocolG.send_file(file_with(path, content), static_cast<uint32_t>(c.size)), 0);
    unlink(path.c_str());
    const Bytes written = peer_->all_written().substr(init_bytes);
    ASSERT_EQ(written.size() % (kGHeaderSize + kGSendFieldSize), 0u) << hex(written);
    int longs = 0, shorts_with_data = 0, empties = 0;
    for (size_t at = 0; at < written.size(); at += kGHeaderSize + kGSendFieldSize) {
      const GPacketHeader h = g_decode_header(reinterpret_cast<const uint8_t*>(written.data() + at));
      const uint8_t* field = reinterpret_cast<const uint8_t*>(written.data() + at + kGHeaderSize);
      size_t offset = 0, length = 0;
      g_payload(h.tt, field, kGSendFieldSize, &offset, &length);
      if (h.tt == kGTtLongData) ++longs;
      else if (length > 0) ++shorts_with_data;
      else ++empties;
      const bool last = at + kGHeaderSize + kGSendFieldSize == written.size();
      EXPECT_EQ(h.tt == kGTtShortData && length == 0, last) << "packet at byte " << at;
    }
    EXPECT_EQ(longs, c.long_packets);
    EXPECT_EQ(shorts_with_data, c.short_with_data);
    EXPECT_EQ(empties, 1);
    expect_finished();
  }
}

class GFileSizes : public GFlow, public ::testing::WithParamInterface<size_t> {};

TEST_P(GFileSizes, SendFile) {
  const Bytes content = all_byte_values(GetParam());
  const std::string path = temp_path("send");
  start(file_acknowledged(content));
  EXPECT_EQ(kProtocolG.send_file(file_with(path, content), static_cast<uint32_t>(content.size())),
            0);
  unlink(path.c_str());
  expect_finished();
}

TEST_P(GFileSizes, ReceiveFileAsUucicoSendsIt) {
  const Bytes content = all_byte_values(GetParam());
  const std::string path = temp_path("recv");
  std::vector<Step> script;
  size_t at = 0;
  uint8_t seq = 1;
  for (;;) {
    const size_t n = content.size() - at < 64 ? content.size() - at : 64;
    script.push_back(send(n == 64 ? long64(seq, 0, content.substr(at, 64))
                                  : short64(seq, 0, content.substr(at, n))));
    script.push_back(expect(rr(seq)));
    seq = seq_after(seq, 1);
    at += n;
    if (n == 0) break;
    if (at == content.size()) {
      script.push_back(send(short64(seq, 0, "")));
      script.push_back(expect(rr(seq)));
      break;
    }
  }
  start(script);
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(read_file(path), content);
  unlink(path.c_str());
  expect_finished();
}

INSTANTIATE_TEST_SUITE_P(Sizes, GFileSizes, ::testing::Values(0, 1, 63, 64, 65, 100, 128, 300));

TEST_F(GFlow, ReceivesPacketsLargerThanAnnounced) {
  // The remote announced 64-byte packets but sends 128- and 4096-byte ones
  // (two-byte count): nothing is cut.
  const Bytes a = all_byte_values(128);
  const Bytes b = all_byte_values(3000);
  const std::string path = temp_path("large");
  start({send(packet(3, kGTtLongData, 1, 0, a)), expect(rr(1)),
         send(packet(8, kGTtShortData, 2, 0, b)), expect(rr(2)),
         send(packet(3, kGTtShortData, 3, 0, "")), expect(rr(3))});
  EXPECT_EQ(kProtocolG.receive_file(file_with(path, "")), 0);
  EXPECT_EQ(read_file(path), a + b);
  unlink(path.c_str());
  expect_finished();
}

}  // namespace
