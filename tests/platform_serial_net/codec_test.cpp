// The pieces of the network line that need no peer: device names, the
// RFC 2217 requests and answers, and the COM port option in the telnet
// codec.
#include <gtest/gtest.h>

#include <string>

#include "platform/serial/net_line.h"
#include "platform/serial/rfc2217.h"
#include "platform/serial/telnet_codec.h"

namespace {

using platform::NetAddress;
using platform::NetKind;

// On rows with rc 1 the test stops after the two return values, so their kind, host and port are
// fillers that nothing compares.
struct NameCase {
  const char* device;
  int rc;
  NetKind kind;
  const char* host;
  const char* port;
};

// The accepted rows pin the normal form: the scheme matches in either case, the host keeps its
// case, brackets and a trailing slash go, and a port loses leading zeros, so "065535" gives
// "65535". Ports 0 and 65536 are refused, one step outside the range on each side.
const NameCase kNames[] = {
    {"rfc2217://127.0.0.1:2000", 0, NetKind::kRfc2217, "127.0.0.1", "2000"},
    {"RFC2217://LOCALHOST:2000", 0, NetKind::kRfc2217, "LOCALHOST", "2000"},  // as torvane.dat upper-cases it
    {"telnet://[::1]:23", 0, NetKind::kTelnet, "::1", "23"},
    {"TCP://[FE80::1]:4001/", 0, NetKind::kTcp, "FE80::1", "4001"},
    {"tcp://host:065535", 0, NetKind::kTcp, "host", "65535"},
    {"tcp://::1:23", 1, NetKind::kTcp, "", ""},  // an IPv6 literal needs brackets
    {"tcp://host", 1, NetKind::kTcp, "", ""},
    {"tcp://host:", 1, NetKind::kTcp, "", ""},
    {"tcp://:23", 1, NetKind::kTcp, "", ""},
    {"tcp://host:0", 1, NetKind::kTcp, "", ""},
    {"tcp://host:65536", 1, NetKind::kTcp, "", ""},
    {"tcp://host:2x", 1, NetKind::kTcp, "", ""},
    {"telnet://[::1:23", 1, NetKind::kTcp, "", ""},
    {"ssh://host:22", 1, NetKind::kTcp, "", ""},
    {"COM1", 1, NetKind::kTcp, "", ""},
};

TEST(NetLineName, TableOfDeviceNames) {
  for (const NameCase& c : kNames) {
    NetAddress a;
    EXPECT_EQ(platform::net_parse_device(c.device, &a), c.rc) << c.device;
    EXPECT_EQ(platform::net_is_device(c.device), std::string(c.device).find("://") != std::string::npos &&
                                                     std::string(c.device).rfind("ssh", 0) != 0)
        << c.device;
    if (c.rc != 0) continue;
    EXPECT_EQ(a.kind, c.kind) << c.device;
    EXPECT_EQ(a.host, c.host) << c.device;
    EXPECT_EQ(a.port, c.port) << c.device;
  }
}

TEST(NetLineName, ResolvedAsGivenWithoutPathRules) {
  EXPECT_EQ(platform::serial_resolve_device("RFC2217://127.0.0.1:7000"), "RFC2217://127.0.0.1:7000");
}

// Built byte by byte because the sequences hold zeros, at which a string made from a plain literal
// would end.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

TEST(Rfc2217, RequestsAndAnswers) {
  using namespace platform::net;
  // The rate goes out as four bytes, highest first: 115200 is 0x0001C200. The data size and
  // control requests below carry one byte, and a request without a value is the command byte
  // alone.
  EXPECT_EQ(cpo_request(kCpoSetBaudrate, 115200), bytes({1, 0x00, 0x01, 0xC2, 0x00}));
  EXPECT_EQ(cpo_request(kCpoSetDatasize, 7), bytes({2, 7}));
  EXPECT_EQ(cpo_request(kCpoSetControl, kControlDtrOff), bytes({5, 9}));
  EXPECT_EQ(cpo_request(kCpoFlowSuspend), bytes({8}));
  // An answer carries the request's command plus 100, so 101 comes back as command 1, and 0x2580
  // as 9600. Command 0 means the body was no valid answer.
  struct AnswerCase {
    std::string body;
    uint8_t command;
    uint32_t value;
  };
  const AnswerCase answers[] = {
      {bytes({101, 0x00, 0x00, 0x25, 0x80}), kCpoSetBaudrate, 9600},
      {bytes({101, 0x00, 0x00}), 0, 0},  // a rate of two bytes is no answer
      {bytes({102, 7}), kCpoSetDatasize, 7},
      {bytes({105, 8}), kCpoSetControl, 8},
      {bytes({107, 0xB0}), kCpoNotifyModemstate, 0xB0},
      {bytes({108}), kCpoFlowSuspend, 0},
      {bytes({2, 7}), 0, 0},    // a client's request, not an answer
      {bytes({113, 1}), 0, 0},  // beyond the last command
      {"", 0, 0},
  };
  for (const AnswerCase& a : answers) {
    CpoAnswer got = cpo_parse_answer(a.body);
    EXPECT_EQ(got.command, a.command) << testing::PrintToString(a.body);
    EXPECT_EQ(got.value, a.value) << testing::PrintToString(a.body);
  }
  // One driver number feeds both mappings, so a row joins two unrelated results. Parity is the
  // number plus one up to 4; stop sizes 1 and 2 become 3 and 2. Numbers past either range give 0.
  struct Code {
    uint8_t driver, parity, stop;
  };
  const Code codes[] = {{0, 1, 1}, {1, 2, 3}, {2, 3, 2}, {3, 4, 0}, {4, 5, 0}, {5, 0, 0}};
  for (const Code& c : codes) {
    EXPECT_EQ(cpo_parity_of(c.driver), c.parity) << int(c.driver);
    EXPECT_EQ(cpo_stopsize_of(c.driver), c.stop) << int(c.driver);
  }
}

// The server's side of a COM port negotiation, split at every position.
TEST(TelnetComPort, AgreementAndSubnegotiationsSplitAtEveryPosition) {
  using platform::net::TelnetCodec;
  using platform::net::TelnetSub;
  // DO 44 and WILL 0, then two subnegotiations between the data bytes 'a' and 'b'. In 255, 255,
  // 255, 240 the first pair is an escaped data byte and the second ends the block, so a decoder
  // must pair them from the left.
  const std::string wire = bytes({255, 253, 44, 255, 251, 0, 'a', 255, 250, 44, 107, 255, 255, 255, 240, 'b', 255, 250, 44,
                                  101, 0, 0, 0x25, 0x80, 255, 240});
  // Both ends are included, so one of the two calls gets no bytes at cut 0 and at the full length.
  // Each cut needs a new codec, since the state kept between the calls is what is tested.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    TelnetCodec t(true);
    std::string start = t.start();
    // The opening offers end with WILL 44, which the server's DO 44 on the wire then accepts.
    EXPECT_EQ(start, bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44}));
    std::string data, reply;
    std::vector<TelnetSub> subs;
    const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
    t.decode(p, cut, &data, &reply, &subs);
    t.decode(p + cut, wire.size() - cut, &data, &reply, &subs);
    EXPECT_TRUE(t.com_port_agreed()) << cut;
    EXPECT_EQ(data, "ab") << cut;
    ASSERT_EQ(subs.size(), 2u) << cut;
    EXPECT_EQ(subs[0].data, bytes({107, 255})) << cut;  // IAC IAC inside is one 255
    EXPECT_EQ(subs[1].data, bytes({101, 0, 0, 0x25, 0x80})) << cut;
  }
  TelnetCodec t(true);
  t.start();
  std::string data, reply;
  // DONT 44, the server's other possible reply to the offer made by start().
  const std::string refuse = bytes({255, 254, 44});
  t.decode(reinterpret_cast<const uint8_t*>(refuse.data()), refuse.size(), &data, &reply);
  EXPECT_TRUE(t.com_port_refused());
  EXPECT_FALSE(t.com_port_agreed());
  std::string out;
  // The 255 inside the rate must be doubled on the way out, or the peer would read it and the
  // following 0 as a telnet command.
  t.subnegotiation(44, bytes({1, 0, 0, 0xFF, 0}), &out);
  EXPECT_EQ(out, bytes({255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
}

}  // namespace
