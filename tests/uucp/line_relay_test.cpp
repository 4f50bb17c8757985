// The damaging line of the long calls: what it does to 'g' data is damage
// a 'g' receiver can see, or the calls would fail on the protocol's blind
// spots rather than on the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/uucp/line_relay.h"
#include "uucp/g_packet.h"

namespace torvane_test {
namespace {

using namespace torvane::uucp;

constexpr size_t kPacket = kGHeaderSize + kGSendFieldSize;

TEST(LineRelay, EveryFlipInAGDataFieldChangesItsChecksum) {
  // A flip in the first byte of a field is one the checksum mostly misses:
  // with nothing spared, a flip about every packet reaches it dozens of
  // times in these packets, and a few changes elsewhere are missed too.
  LineFaults damage;
  damage.flip_one_in = 64;
  damage.spare_g_field_start = false;
  damage.redraw_unseen_g_flips = true;
  damage.seed = 5;
  LineRelay relay(damage, LineFaults{});
  ASSERT_TRUE(relay.start());
  const int program = ::open(relay.program_path().c_str(), O_RDWR | O_NOCTTY);
  const int remote = ::open(relay.remote_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(program, 0);
  ASSERT_GE(remote, 0);

  const size_t packets = 3000;
  std::string sent;
  std::mt19937 random(7);
  for (size_t i = 0; i < packets; ++i) {
    uint8_t field[kGSendFieldSize];
    for (uint8_t& b : field) b = static_cast<uint8_t>(random());
    uint8_t packet[kPacket];
    g_build_data(packet, kGTtLongData, static_cast<uint8_t>(i % 8), 0, field, sizeof field);
    sent.append(reinterpret_cast<const char*>(packet), sizeof packet);
  }
  std::thread writer([&] {
    for (size_t done = 0; done < sent.size();) {
      const ssize_t n = ::write(program, sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::string received;
  char piece[4096];
  while (received.size() < sent.size()) {
    const ssize_t n = ::read(remote, piece, sizeof piece);
    if (n <= 0) break;
    received.append(piece, static_cast<size_t>(n));
  }
  writer.join();
  ASSERT_EQ(received.size(), sent.size());

  int damaged = 0, unseen = 0;
  for (size_t at = 0; at < sent.size(); at += kPacket) {
    const auto* s = reinterpret_cast<const uint8_t*>(sent.data() + at);
    const auto* r = reinterpret_cast<const uint8_t*>(received.data() + at);
    if (std::equal(s + kGHeaderSize, s + kPacket, r + kGHeaderSize)) continue;
    ++damaged;
    if (g_checksum(s + kGHeaderSize, kGSendFieldSize) == g_checksum(r + kGHeaderSize, kGSendFieldSize)) ++unseen;
  }
  EXPECT_GT(damaged, 1000);
  EXPECT_EQ(unseen, 0);
  EXPECT_GT(relay.to_remote().redrawn, 10u);
  relay.stop();
  ::close(program);
  ::close(remote);
}

}  // namespace
}  // namespace torvane_test
