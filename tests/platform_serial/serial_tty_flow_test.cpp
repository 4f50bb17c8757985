// Automatic transmit XON/XOFF on the termios backend, on a real pty pair:
// the far end (the test, on the master) holds and frees our output, and the
// flow characters never reach the program's reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/serial/xon_xoff.h"
#include "pty_pair.h"

using namespace platform;

namespace {

constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
// The program's own block with XON/XOFF obeyed on transmit, RTS on, reads
// that do not wait; and the same without XON/XOFF.
constexpr DeviceControlBlock kObeyed{10, 10, 0x01, 0x41, 0x06, 0, 0, 0x11, 0x13};
constexpr DeviceControlBlock kNotObeyed{10, 10, 0x01, 0x40, 0x06, 0, 0, 0x11, 0x13};

// Whether a thread of this process sleeps in poll now.
bool waits_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_poll || number == SYS_ppoll);
}

const char* signal_name(FlowSignal s) { return s == FlowSignal::xon ? "xon" : s == FlowSignal::xoff ? "xoff" : "none"; }

TEST(TakeOutFlowCharacters, KeepsTheRestInOrderAndTellsTheLast) {
  struct Case {
    std::string in;
    uint8_t xon, xoff;
    std::string kept;
    FlowSignal last;
  };
  const std::vector<Case> cases = {
      {"", 0x11, 0x13, "", FlowSignal::none},
      {"plain text", 0x11, 0x13, "plain text", FlowSignal::none},
      {"\x13", 0x11, 0x13, "", FlowSignal::xoff},
      {"\x11", 0x11, 0x13, "", FlowSignal::xon},
      {"ab\x13" "cd\x11" "ef", 0x11, 0x13, "abcdef", FlowSignal::xon},
      {"\x11\x13", 0x11, 0x13, "", FlowSignal::xoff},
      {"a\x13\x13\x13" "b", 0x11, 0x13, "ab", FlowSignal::xoff},
      {"\x91\x93\x01\x03", 0x11, 0x13, "\x91\x93\x01\x03", FlowSignal::none},  // only the characters themselves
      {"xSyQz", 'Q', 'S', "xyz", FlowSignal::xon},                           // the block's own characters
      {"a\x13" "b", 0x13, 0x13, "ab", FlowSignal::xon},                       // one character for both: XON
  };
  for (const Case& c : cases) {
    std::string data = c.in;
    FlowSignal last = FlowSignal::xoff;
    size_t kept = take_out_flow_characters(reinterpret_cast<uint8_t*>(data.data()), data.size(), c.xon, c.xoff, &last);
    EXPECT_EQ(data.substr(0, kept), c.kept) << c.in;
    EXPECT_EQ(last, c.last) << c.in << ": " << signal_name(last);
  }
}

class TtyFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(serial_open(pty.slave_path, false, &handle), 0) << serial_last_error();
    ASSERT_EQ(serial_set_dcb(handle, kObeyed), 0);
    // A second descriptor on the same tty shows what its line discipline
    // holds without taking anything from the port.
    probe = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
  }
  void TearDown() override {
    if (handle) serial_close(handle);
    if (probe >= 0) ::close(probe);
  }

  int waiting_in_kernel() const {
    int n = -1;
    return ::ioctl(probe, FIONREAD, &n) == 0 ? n : -1;
  }
  // Sends bytes from the far end and waits until all of them are in the
  // line discipline, where nobody has read them yet.
  void arrive(const std::string& bytes) {
    int before = waiting_in_kernel();
    pty.send(bytes);
    ASSERT_TRUE(eventually([&] { return waiting_in_kernel() >= before + static_cast<int>(bytes.size()); }));
  }
  // Everything the port has to give now (the reads do not wait).
  std::string read_all() {
    std::string in;
    for (;;) {
      uint8_t buf[256];
      size_t got = 0;
      EXPECT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
      if (got == 0) return in;
      in.append(reinterpret_cast<char*>(buf), got);
    }
  }
  // Whether our output is held: a write that does not wait goes out at
  // once on a free line (and is taken off the far end again), and not at
  // all on a held one.
  bool output_held() {
    const uint8_t probe_byte = '.';
    size_t written = 9;
    EXPECT_EQ(serial_write_brief(handle, &probe_byte, 1, &written, 0), 0);
    if (written == 1) {
      EXPECT_EQ(pty.receive(1), ".");
    }
    return written == 0;
  }
  termios line_settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(probe, &t), 0);
    return t;
  }

  PtyPair pty;
  uint16_t handle = 0;
  int probe = -1;
};

// The far end's flow characters among its data, whole, one byte at a time
// and split at every position: the reader gets the data alone, in order,
// and our output is held exactly when the last flow character was an XOFF.
TEST_F(TtyFlowTest, FlowCharactersAreObeyedAndNeverReachTheReader) {
  const std::string stream = "ab\x13" "cd\x11" "ef\x13\x13" "gh\x11\x11" "ij\x13";
  const std::string data = "abcdefghij";
  auto check = [&](const std::vector<std::string>& pieces, const std::string& how) {
    std::string in;
    bool held = false;
    for (const std::string& piece : pieces) {
      arrive(piece);
      in += read_all();
      for (char c : piece) {
        if (c == kXon) held = false;
        if (c == kXoff) held = true;
      }
      ASSERT_EQ(output_held(), held) << how << " after \"" << piece << "\"";
    }
    EXPECT_EQ(in, data) << how;
    arrive(std::string(1, kXon));  // free for the next way
    EXPECT_EQ(read_all(), "");
    ASSERT_FALSE(output_held());
  };
  check({stream}, "whole");
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  check(bytes, "byte by byte");
  for (size_t at = 1; at < stream.size(); ++at) check({stream.substr(0, at), stream.substr(at)}, "split");
}

// Nobody reads the line while the far end holds it: the next write obeys
// the XOFF all the same, a plain write waits for the XON (which it takes in
// itself), and then goes out whole, once.
TEST_F(TtyFlowTest, AnXoffNobodyReadHoldsTheNextWriteUntilTheXon) {
  arrive(std::string("x") + kXoff);
  EXPECT_TRUE(output_held());
  const std::string out = "hello";
  size_t written = 0;
  int rc = -1;
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
  });
  // The XON comes once the write waits for the line, so that the write
  // itself has to see it come in.
  ASSERT_TRUE(eventually([&] { return writer_tid != 0 && waits_in_poll(writer_tid); }));
  std::string early;
  char buf[16];
  ssize_t n = ::read(pty.master, buf, sizeof buf);
  if (n > 0) early.assign(buf, static_cast<size_t>(n));
  pty.send(std::string(1, kXon) + "y");
  writer.join();
  EXPECT_EQ(early, "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(pty.receive(out.size()), out);
  // The data that came meanwhile waits for the reader, without the flow
  // characters.
  std::string in;
  ASSERT_TRUE(eventually([&] {
    in += read_all();
    return in.size() >= 2;
  }));
  EXPECT_EQ(in, "xy");
}

// A long write waits in the kernel for room while XON/XOFF is not obeyed;
// once the block says it is, the rest of that write obeys it too: an XOFF
// holds it, nothing goes out meanwhile, and the XON lets all of it out,
// whole and in order.
TEST_F(TtyFlowTest, AWriteUnderWayObeysAnXoffOnceTheBlockSaysSo) {
  ASSERT_EQ(serial_set_dcb(handle, kNotObeyed), 0);
  std::string out(512 * 1024, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);  // no flow character
  size_t written = 0;
  int rc = -1;
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] {
    if (writer_tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(writer_tid.load()) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_write;
  }));
  ASSERT_EQ(serial_set_dcb(handle, kObeyed), 0);
  // The XOFF is taken in (by whichever thread reads first) before the mark
  // behind it reaches the port's buffer.
  pty.send(std::string(1, kXoff) + "m");
  ASSERT_TRUE(eventually([&] {
    QueueCount q{};
    return serial_get_receive_queue(handle, &q) == 0 && q.waiting >= 1;
  }));
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::read(pty.master, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ASSERT_TRUE(eventually([&] { return finished || waits_in_poll(writer_tid); }));
  EXPECT_FALSE(finished);
  EXPECT_LT(::read(pty.master, buf, sizeof buf), 1);  // held: nothing came after the XOFF was obeyed
  pty.send(std::string(1, kXon));
  in += pty.receive(out.size() - in.size(), 60000);
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);
  EXPECT_EQ(read_all(), "m");
}

// A wait for input is not ended by flow characters alone.
TEST_F(TtyFlowTest, FlowCharactersAloneAreNoInputToWaitFor) {
  arrive(std::string(1, kXoff));
  EXPECT_EQ(serial_wait_input(handle, 0), 1);
  EXPECT_TRUE(output_held());
  arrive(std::string(1, kXon) + "a");
  EXPECT_EQ(serial_wait_input(handle, 0), 0);
  EXPECT_EQ(read_all(), "a");
  EXPECT_FALSE(output_held());
}

// Without XON/XOFF in the block the characters are data like any other,
// and hold nothing.
TEST_F(TtyFlowTest, WithoutTheFlowFlagTheCharactersAreData) {
  ASSERT_EQ(serial_set_dcb(handle, kNotObeyed), 0);
  const std::string stream = std::string("a") + kXoff + "b" + kXon + "c" + kXoff;
  arrive(stream);
  EXPECT_EQ(read_all(), stream);
  EXPECT_FALSE(output_held());
}

// What the rest of the program and a child see stays as the block says:
// read back, the block still has XON/XOFF; the start-transmit control frees
// a held line; switching the flag off frees it too; and a child handed the
// descriptor finds IXON in the tty, whose line discipline obeys it then,
// until the lender sets the block back.
TEST_F(TtyFlowTest, TheBlockTheStartControlAndALentLineStayAsBefore) {
  DeviceControlBlock back{};
  ASSERT_EQ(serial_get_dcb(handle, &back), 0);
  EXPECT_EQ(back.flow, kObeyed.flow);
  EXPECT_EQ(line_settings().c_iflag & IXON, 0u);  // obeyed by the backend
  EXPECT_EQ(line_settings().c_cc[VSTOP], kXoff);

  arrive(std::string(1, kXoff));
  ASSERT_TRUE(output_held());
  ASSERT_EQ(serial_start_transmit(handle), 0);
  EXPECT_FALSE(output_held());

  arrive(std::string(1, kXoff));
  ASSERT_TRUE(output_held());
  ASSERT_EQ(serial_set_dcb(handle, kNotObeyed), 0);
  EXPECT_FALSE(output_held());
  ASSERT_EQ(serial_set_dcb(handle, kObeyed), 0);

  int fd = serial_backend(handle)->child_fd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(line_settings().c_iflag & IXON, 0u);
  pty.send(std::string(1, kXoff) + "!");
  char mark = 0;
  ASSERT_TRUE(eventually([&] { return ::read(fd, &mark, 1) == 1; }));
  EXPECT_EQ(mark, '!');  // the XOFF went to the line discipline
  EXPECT_LT(::write(fd, "c", 1), 1);
  pty.send(std::string(1, kXon));
  ASSERT_TRUE(eventually([&] { return ::write(fd, "c", 1) == 1; }));
  EXPECT_EQ(pty.receive(1), "c");

  ASSERT_EQ(serial_set_dcb(handle, kObeyed), 0);  // the lender sets the line back
  EXPECT_EQ(line_settings().c_iflag & IXON, 0u);
  arrive(std::string(1, kXoff));
  EXPECT_TRUE(output_held());
}

// Closed, the device keeps the program's settings for the next opener:
// XON/XOFF in the tty, and no output left held.
TEST_F(TtyFlowTest, ClosingLeavesTheSettingsWithXonXoff) {
  arrive(std::string(1, kXoff));
  ASSERT_TRUE(output_held());
  ASSERT_EQ(serial_close(handle), 0);
  handle = 0;
  EXPECT_NE(line_settings().c_iflag & IXON, 0u);
  EXPECT_EQ(::write(probe, "z", 1), 1);
  EXPECT_EQ(pty.receive(1), "z");
}

}  // namespace
