// The telnet codec, fed whole, byte by byte and split at every position.
#include "platform/serial/vmodem/vmodem_telnet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::vmodem::Telnet;

// Takes ints so that values above 127 need no cast in the lists, and appends one at a time so that
// a 0 byte stays in the string instead of ending it.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

struct DecodeCase {
  const char* name;
  std::string wire;
  std::string data;
  std::string reply;
};

const std::string kIac = bytes({255});

// Each case meets a codec that has already sent its own requests. So WILL 0 (255 251 0) is the
// answer to our DO 0 and expects no reply, while the unrequested WILL 24 is refused with DONT
// (254) and DO 31 with WONT (252). In the sub-negotiation the doubled 255 is content; only 255 240
// ends it.
std::vector<DecodeCase> decode_cases() {
  return {
      {"plain", "hello", "hello", ""},
      {"escaped IAC", bytes({'a', 255, 255, 'b'}), bytes({'a', 255, 'b'}), ""},
      {"NUL is data in binary", bytes({255, 251, 0, 0, 'x'}), bytes({0, 'x'}), ""},
      {"refuses unknown WILL", bytes({255, 251, 24}), "", bytes({255, 254, 24})},
      {"refuses unknown DO", bytes({255, 253, 31}), "", bytes({255, 252, 31})},
      {"accepts ECHO", bytes({255, 251, 1, 'k'}), "k", bytes({255, 253, 1})},
      {"skips sub-negotiation", bytes({'a', 255, 250, 24, 1, 255, 255, 7, 255, 240, 'b'}), "ab", ""},
      {"consumes NOP and GA", bytes({'a', 255, 241, 255, 249, 'b'}), "ab", ""},
      {"CR NUL is CR outside binary", bytes({'a', '\r', 0, 'b'}), "a\rb", ""},
      {"CR LF stays outside binary", "a\r\nb", "a\r\nb", ""},
  };
}

// One codec takes both pieces, so a command cut in the middle must be remembered between calls,
// and decode must append to data and reply. A cut at 0 or at the end makes one call empty.
void decode_split(const std::string& wire, size_t cut, std::string* data, std::string* reply) {
  Telnet t;
  t.start();
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  t.decode(p, cut, data, reply);
  t.decode(p + cut, wire.size() - cut, data, reply);
}

TEST(Telnet, DecodeTableSplitAtEveryPosition) {
  for (const DecodeCase& c : decode_cases()) {
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      std::string data, reply;
      decode_split(c.wire, cut, &data, &reply);
      EXPECT_EQ(data, c.data) << c.name << " cut " << cut;
      EXPECT_EQ(reply, c.reply) << c.name << " cut " << cut;
    }
    // A single cut leaves the rest of a command together; here 255 251 24 takes three calls, so
    // every intermediate state has to survive.
    Telnet t;
    t.start();
    std::string data, reply;
    for (char ch : c.wire) t.decode(reinterpret_cast<const uint8_t*>(&ch), 1, &data, &reply);
    EXPECT_EQ(data, c.data) << c.name << " byte by byte";
  }
}

TEST(Telnet, StartAsksForBinaryAndSuppressGoAhead) {
  Telnet t;
  EXPECT_EQ(t.start(), bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
}

// The first DO 0 and WILL 0 answer what start() asked for. The repeated DO 0 changes nothing, and
// replying to it could set two ends acknowledging each other forever.
TEST(Telnet, AgreedBinaryIsNotAnsweredAgain) {
  Telnet t;
  t.start();
  std::string data, reply;
  std::string wire = bytes({255, 253, 0, 255, 251, 0, 255, 253, 0});
  t.decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &data, &reply);
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(t.binary_in());
  EXPECT_TRUE(t.binary_out());
}

TEST(Telnet, EncodeDoublesIacAndPadsCrOnlyOutsideBinary) {
  Telnet t;
  t.start();
  std::string in = bytes({'a', 255, 0, '\r', 'b'});
  std::string out;
  t.encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  EXPECT_EQ(out, bytes({'a', 255, 255, 0, '\r', 0, 'b'}));
  out.clear();
  t.encode(reinterpret_cast<const uint8_t*>("x\r\n"), 3, &out);
  EXPECT_EQ(out, "x\r\n");  // a line end stays as it is
  std::string data, reply;
  // DO 0 is the peer's consent to binary from us, the direction encode depends on: the bare CR now
  // goes out without its NUL, while 255 is still doubled.
  std::string agree = bytes({255, 253, 0});
  t.decode(reinterpret_cast<const uint8_t*>(agree.data()), agree.size(), &data, &reply);
  out.clear();
  t.encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  EXPECT_EQ(out, bytes({'a', 255, 255, 0, '\r', 'b'}));
}

// DONT 0 and WONT 0 turn down both requests; silence is the right answer, as the option was not
// yet in force.
TEST(Telnet, RefusedBinaryFallsBackWithoutLooping) {
  Telnet t;
  t.start();
  std::string data, reply;
  std::string wire = bytes({255, 254, 0, 255, 252, 0});
  t.decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &data, &reply);
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(t.binary_in());
  EXPECT_FALSE(t.binary_out());
}

}  // namespace
