// The relay's look at the files a Zmodem sender offers: the frames it
// reads, the names it lets through, and that everything else on the line
// passes through unchanged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/dlfile/offer_gate.h"
#include "tools/dlfile/received_name.h"
#include "tools/dlfile/zmodem_frames.h"

namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* name;
  bool plain;
};

TEST(ReceivedName, OnlyPlainNamesInTheDirectory) {
  const NameCase cases[] = {{"big.bin", true},   {"READ.ME", true},    {"a b~1", true},   {"../x", false},
                            {"/etc/x", false},   {"a/b", false},       {"a\\b", false},   {"..\\x", false},
                            {".hidden", false},  {".", false},         {"..", false},     {"", false},
                            {"x\x1b[2J", false}, {"del\x7f", false},   {"tab\tx", false}};
  for (const NameCase& c : cases) EXPECT_EQ(received_name::plain(c.name), c.plain) << c.name;
  EXPECT_FALSE(received_name::plain(std::string(256, 'x')));
}

// A data subpacket as a sender writes it: escaped data, the end, the CRC.
std::string subpacket(const std::string& data, uint8_t form) {
  std::string out;
  for (char c : data) zmodem::put_escaped(&out, static_cast<uint8_t>(c));
  out.push_back(static_cast<char>(zmodem::kDle));
  out.push_back(static_cast<char>(zmodem::kCrcW));
  if (form == zmodem::kBin32) {
    uint32_t crc = ~zmodem::crc32_add(zmodem::crc32_of(data), zmodem::kCrcW);
    for (int i = 0; i < 4; ++i) zmodem::put_escaped(&out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = 0;
    for (char c : data) crc = zmodem::crc16_add(crc, static_cast<uint8_t>(c));
    crc = zmodem::crc16_add(crc, zmodem::kCrcW);
    zmodem::put_escaped(&out, static_cast<uint8_t>(crc >> 8));
    zmodem::put_escaped(&out, static_cast<uint8_t>(crc));
  }
  out.push_back(static_cast<char>(zmodem::kXon));
  return out;
}

std::string file_offer(const std::string& name, uint8_t form) {
  zmodem::Header h = zmodem::position_header(zmodem::kFile, 0);
  h.form = form;
  zmodem::flag(h, zmodem::kConversion) = 1;  // binary
  return zmodem::encode(h) + subpacket(name + std::string(1, '\0') + "40000 14717625671 100644 0 1 40000", form);
}

class Forms : public ::testing::TestWithParam<uint8_t> {};

TEST_P(Forms, HeadersReadBackAndABrokenOneIsGivenUp) {
  zmodem::Header h = zmodem::position_header(zmodem::kCrc, 0x1811'9013);  // bytes that need escapes
  h.form = GetParam();
  std::string bytes = zmodem::encode(h);
  zmodem::FrameReader reader;
  zmodem::FrameReader::Step last = zmodem::FrameReader::Step::kIdle;
  for (char c : bytes) {
    last = reader.feed(static_cast<uint8_t>(c));
    if (last == zmodem::FrameReader::Step::kHeader) break;
  }
  ASSERT_EQ(last, zmodem::FrameReader::Step::kHeader);
  EXPECT_EQ(reader.header().type, zmodem::kCrc);
  EXPECT_EQ(zmodem::position(reader.header()), 0x1811'9013u);
  for (size_t at = 4; at < bytes.size() - 3; ++at) {
    std::string broken = bytes;
    broken[at] = static_cast<char>(broken[at] ^ 0x01);
    zmodem::FrameReader r;
    bool header = false;
    for (char c : broken) header = header || r.feed(static_cast<uint8_t>(c)) == zmodem::FrameReader::Step::kHeader;
    EXPECT_FALSE(header) << "byte " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(, Forms, ::testing::Values(zmodem::kHex, zmodem::kBin16, zmodem::kBin32),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == zmodem::kHex ? "Hex" : info.param == zmodem::kBin16 ? "Bin16" : "Bin32");
                         });

class OfferGate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-offer-gate.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    ASSERT_EQ(pipe(port_), 0);
    gate_.port_fd = port_[1];
    gate_.receiving_dir = ".torvane-receiving.test";
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    ::close(port_[0]);
    ::close(port_[1]);
  }
  // Fed in pieces of every size from 1 up, as reads of the line come.
  std::string through(const std::string& line) {
    std::string out;
    size_t at = 0;
    for (size_t piece = 1; at < line.size(); piece = piece % 7 + 1) {
      size_t n = std::min(piece, line.size() - at);
      offer_gate::pass(&gate_, line.data() + at, n, &out);
      at += n;
    }
    return out;
  }
  // What the gate said to the sender.
  std::string said() {
    std::string s;
    char buf[256];
    ::fcntl(port_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(port_[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  fs::path dir_, old_;
  int port_[2] = {-1, -1};
  offer_gate::Gate gate_;
};

// File data with everything a frame is made of, other headers, and a file
// offer whose CRC is wrong (the receiver asks again, it is not ours to
// judge): all of it reaches the receiver as it came, and the sender is
// told nothing.
TEST_F(OfferGate, EverythingButAnOfferPassesUnchanged) {
  std::string line;
  zmodem::Header rinit = zmodem::position_header(1, 0);
  rinit.form = zmodem::kHex;
  line += zmodem::encode(rinit);
  zmodem::Header data = zmodem::position_header(10, 0);
  line += zmodem::encode(data);
  uint32_t x = 5;
  std::string payload;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    const char pieces[] = {'*', '*', '\x18', 'C', 'A', 'B', '\x04', '\x11', static_cast<char>(x >> 24)};
    payload += pieces[(x >> 8) % sizeof pieces];
  }
  line += subpacket(payload, zmodem::kBin32);
  std::string bad = file_offer("bad.bin", zmodem::kBin32);
  bad[bad.size() - 3] = static_cast<char>(bad[bad.size() - 3] ^ 0x20);
  line += bad + "**\x18" "B0800000000022d\r\n" "OO";
  EXPECT_EQ(through(line), line);
  EXPECT_EQ(said(), "");
}

// The start of what might be a header at the end of what came (here a
// CRC byte that happens to be '*', then XON: the end of a subpacket whose
// answer the sender waits for) is held only until the line is quiet.
TEST_F(OfferGate, AHeldStartGoesOnWhenTheLineIsQuiet) {
  std::string out;
  EXPECT_TRUE(offer_gate::pass(&gate_, "data*\x11", 6, &out));
  EXPECT_EQ(out, "data");
  EXPECT_FALSE(offer_gate::pass(&gate_, nullptr, 0, &out));
  EXPECT_EQ(out, "data*\x11");
}

TEST_F(OfferGate, AFreePlainNameGoesOnAsOffered) {
  for (uint8_t form : {zmodem::kHex, zmodem::kBin16, zmodem::kBin32}) {
    std::string offer = file_offer("new.bin", form);
    EXPECT_EQ(through(offer), offer);
  }
  EXPECT_EQ(said(), "");
}

// Refused: the sender is told to skip the file, the receiver never sees it.
TEST_F(OfferGate, OtherNamesAndTakenNamesAreSkipped) {
  fs::create_directories("dir");
  fs::create_symlink("/etc/passwd", "link.bin");
  std::ofstream("same.bin") << std::string(40000, 'x');  // as long as the offer: nothing to resume
  for (const char* name : {"../x", "/etc/x", ".hidden", "dir", "link.bin", "same.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(through(file_offer(name, zmodem::kBin32) + "next"), "\x11" "next");
    std::string answer = said();
    zmodem::FrameReader reader;
    bool skip = false;
    for (char c : answer)
      if (reader.feed(static_cast<uint8_t>(c)) == zmodem::FrameReader::Step::kHeader)
        skip = reader.header().type == zmodem::kSkip;
    EXPECT_TRUE(skip) << answer;
  }
  EXPECT_FALSE(fs::exists(gate_.receiving_dir));
}

}  // namespace
