// The termios backend on a real pty pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/exit.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_tty.h"
#include "pty_pair.h"

using namespace platform;

namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/torvane-serial-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_there(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string pid_text(pid_t pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
  return buf;
}

// Each test opens the slave through serial_open with its own lock directory.
class TtySerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    lock_dir = make_temp_dir();
    ASSERT_FALSE(lock_dir.empty());
    serial_set_lock_dir(lock_dir);
  }
  void TearDown() override {
    if (handle) serial_close(handle);
    serial_set_lock_dir("");
    std::string cmd = "rm -rf '" + lock_dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << lock_dir;
  }
  void open_slave(bool exclusive = false) { ASSERT_EQ(serial_open(pty.slave_path, exclusive, &handle), 0) << serial_last_error(); }
  termios slave_termios() const {
    termios t{};
    int fd = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    return t;
  }
  void set_read_mode(uint16_t timeout_hundredths, uint8_t mode) {
    DeviceControlBlock dcb{};
    ASSERT_EQ(serial_get_dcb(handle, &dcb), 0);
    dcb.read_timeout = timeout_hundredths;
    dcb.timeout_flags = mode;
    ASSERT_EQ(serial_set_dcb(handle, dcb), 0);
  }

  PtyPair pty;
  std::string lock_dir;
  uint16_t handle = 0;
};

TEST_F(TtySerialTest, OpenPutsTheLineInRawModeWithHangUpOnClose) {
  open_slave();
  EXPECT_NE(handle, 0);
  termios t = slave_termios();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
}

TEST_F(TtySerialTest, SettingsOfThePortReachTheTty) {
  open_slave();
  ASSERT_EQ(serial_set_ext_bit_rate(handle, 115200, 0), 0);
  termios fast = slave_termios();
  EXPECT_EQ(cfgetospeed(&fast), static_cast<speed_t>(B115200));
  ExtBitRate rate{};
  ASSERT_EQ(serial_get_ext_bit_rate(handle, &rate), 0);
  EXPECT_EQ(rate.current, 115200u);

  ASSERT_EQ(serial_set_bit_rate(handle, 2400), 0);
  termios t = slave_termios();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
  EXPECT_NE(serial_set_bit_rate(handle, 12345), 0);  // no such rate

  ASSERT_EQ(serial_set_line_control(handle, LineControlRecord{8, 0, 2, 0}), 0);
  EXPECT_NE(slave_termios().c_cflag & CSTOPB, 0u);
  ASSERT_EQ(serial_set_line_control(handle, LineControlRecord{8, 0, 0, 0}), 0);
  EXPECT_EQ(slave_termios().c_cflag & CSTOPB, 0u);
  EXPECT_NE(serial_set_line_control(handle, LineControlRecord{9, 0, 0, 0}), 0);

  // The program's own block: DTR on with CTS handshake, XON/XOFF both ways.
  // The backend obeys the XON and XOFF it receives itself, so that the
  // line discipline keeps its raw path: the tty has IXOFF but no IXON.
  ASSERT_EQ(serial_set_dcb(handle, DeviceControlBlock{10, 10, 0x09, 0x43, 0x04, 0, 0, 0x11, 0x13}), 0);
  t = slave_termios();
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & IXON, 0u);
  EXPECT_NE(t.c_iflag & IXOFF, 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  DeviceControlBlock back{};
  ASSERT_EQ(serial_get_dcb(handle, &back), 0);
  EXPECT_EQ(back.handshake, 0x09);
  EXPECT_EQ(back.flow, 0x43);

  ASSERT_EQ(serial_set_dcb(handle, DeviceControlBlock{10, 10, 0x01, 0x40, 0x04, 0, 0, 0x11, 0x13}), 0);
  t = slave_termios();
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);

  // A pty has no modem lines; raising DTR and RTS is still a success.
  uint16_t error_word = 0xFFFF;
  EXPECT_EQ(serial_set_modem_control(handle, 0x03, 0xFF, &error_word), 0);
  EXPECT_EQ(error_word, 0);
  EXPECT_EQ(serial_start_transmit(handle), 0);
}

// The remote holds the line with XOFF: a brief write comes back with
// nothing written (a plain write would wait out the stall floor), and the
// byte goes out once when it is written again after XON.
TEST_F(TtySerialTest, BriefWriteOnAHeldLineReturnsWithNothingWritten) {
  open_slave();
  ASSERT_EQ(serial_set_dcb(handle, DeviceControlBlock{10, 10, 0x01, 0x41, 0x04, 0, 0, 0x11, 0x13}), 0);
  pty.send("\x13!");  // the '!' arrives once the XOFF has been taken in
  uint8_t mark = 0;
  size_t got = 0;
  ASSERT_EQ(serial_read(handle, &mark, 1, &got), 0);
  ASSERT_EQ(got, 1u);
  const uint8_t byte = 'x';
  for (int i = 0; i < 3; ++i) {
    size_t written = 1;
    ASSERT_EQ(serial_write_brief(handle, &byte, 1, &written, 20), 0);
    EXPECT_EQ(written, 0u);
  }
  pty.send("\x11");
  size_t written = 0;
  for (int i = 0; i < 500 && written == 0; ++i) ASSERT_EQ(serial_write_brief(handle, &byte, 1, &written, 20), 0);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(pty.receive(2, 300), "x");
}

// The descriptor lent to a child program may come back blocking: the next
// read makes it non-blocking again (a drain of the line would otherwise
// hang), and so does the lender's restore of the control block, after which
// the flags are the backend's own once more.
TEST_F(TtySerialTest, DescriptorLentToAChildIsMadeNonBlockingAgain) {
  open_slave();
  set_read_mode(5, 0x04);
  int fd = serial_backend(handle)->child_fd();
  ASSERT_GE(fd, 0);
  ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);  // as a child would
  uint8_t buf[16];
  size_t got = 1;
  ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  DeviceControlBlock dcb{};
  ASSERT_EQ(serial_get_dcb(handle, &dcb), 0);
  ASSERT_EQ(serial_set_dcb(handle, dcb), 0);  // the lender sets the line back
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  pty.send("ok");
  std::string in;
  ASSERT_TRUE(eventually([&] {
    if (serial_read(handle, buf, sizeof buf, &got) != 0) return true;
    in.append(reinterpret_cast<char*>(buf), got);
    return in.size() >= 2;
  }));
  EXPECT_EQ(in, "ok");
}

// A write larger than the pty takes at once goes out whole, in order, while
// the far end reads slowly.
TEST_F(TtySerialTest, WriteLargerThanTheLineHoldsGoesOutWhole) {
  open_slave();
  std::string out(200000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  size_t written = 0;
  int rc = -1;
  std::thread writer([&] {
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
  });
  std::string in = pty.receive(out.size(), 20000);
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, out.size());
  EXPECT_TRUE(in == out) << in.size();
}

TEST_F(TtySerialTest, BytesTravelBothWays) {
  open_slave();
  const std::string out = "ATZ\r";
  size_t written = 0;
  ASSERT_EQ(serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written), 0);
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(pty.receive(out.size()), out);

  std::string all8(256, '\0');
  for (int i = 0; i < 256; ++i) all8[i] = static_cast<char>(i);
  pty.send(all8);
  set_read_mode(100, 0x04);
  std::string in;
  ASSERT_TRUE(eventually([&] {
    uint8_t buf[300];
    size_t got = 0;
    if (serial_read(handle, buf, sizeof buf, &got) != 0) return true;
    in.append(reinterpret_cast<char*>(buf), got);
    return in.size() >= all8.size();
  }));
  EXPECT_EQ(in, all8);  // raw: no byte is eaten or changed
}

TEST_F(TtySerialTest, WaitingCountAndStickyArrivalBit) {
  open_slave();
  uint16_t events = 0xFFFF;
  ASSERT_EQ(serial_get_event_word(handle, &events), 0);
  EXPECT_EQ(events, 0);
  QueueCount q{};
  ASSERT_EQ(serial_get_receive_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
  EXPECT_GT(q.size, 0);

  pty.send("0123456789");
  ASSERT_TRUE(eventually([&] { return serial_get_receive_queue(handle, &q) == 0 && q.waiting == 10; }));
  ASSERT_EQ(serial_get_event_word(handle, &events), 0);
  EXPECT_EQ(events & kEventCharReceived, kEventCharReceived);
  ASSERT_EQ(serial_get_event_word(handle, &events), 0);
  EXPECT_EQ(events & kEventCharReceived, 0);  // the query cleared it

  uint8_t buf[10];
  size_t got = 0;
  ASSERT_EQ(serial_read(handle, buf, 10, &got), 0);
  EXPECT_EQ(got, 10u);
  ASSERT_EQ(serial_get_receive_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
  ASSERT_EQ(serial_get_event_word(handle, &events), 0);
  EXPECT_EQ(events, 0);

  // A byte read straight away, before any query, still counts as arrived.
  pty.send("x");
  set_read_mode(500, 0x04);
  ASSERT_EQ(serial_read(handle, buf, 10, &got), 0);
  EXPECT_EQ(got, 1u);
  ASSERT_EQ(serial_get_event_word(handle, &events), 0);
  EXPECT_EQ(events, kEventCharReceived);

  ASSERT_EQ(serial_get_transmit_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
}

// Bytes a queue query has moved into the backend's buffer are no longer on
// the descriptor a borrower of the line gets; they are taken from the
// backend instead, once, in order, and the line's next bytes read as ever.
TEST_F(TtySerialTest, BytesReadAheadByAQueryAreTakenFromTheBackend) {
  open_slave();
  auto port = serial_backend(handle);
  ASSERT_NE(port, nullptr);
  pty.send("ABCDE");
  QueueCount q{};
  ASSERT_TRUE(eventually([&] { return serial_get_receive_queue(handle, &q) == 0 && q.waiting == 5; }));
  int on_descriptor = -1;
  ASSERT_EQ(::ioctl(port->child_fd(), FIONREAD, &on_descriptor), 0);
  EXPECT_EQ(on_descriptor, 0);

  std::string taken = "<";
  ASSERT_EQ(port->take_buffered(&taken), 0);
  EXPECT_EQ(taken, "<ABCDE");
  ASSERT_EQ(serial_get_receive_queue(handle, &q), 0);
  EXPECT_EQ(q.waiting, 0);
  std::string again;
  ASSERT_EQ(port->take_buffered(&again), 0);
  EXPECT_EQ(again, "");

  pty.send("FG");
  set_read_mode(500, 0x04);
  uint8_t buf[10];
  size_t got = 0;
  std::string read_back;
  while (read_back.size() < 2) {
    ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
    ASSERT_GT(got, 0u);
    read_back.append(reinterpret_cast<char*>(buf), got);
  }
  EXPECT_EQ(read_back, "FG");

  ASSERT_EQ(serial_close(handle), 0);
  handle = 0;
  EXPECT_NE(port->take_buffered(&again), 0);
}

TEST_F(TtySerialTest, ReadTimesOutWithNothing) {
  open_slave();
  set_read_mode(5, 0x04);
  uint8_t buf[8];
  size_t got = 99;
  ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);

  // The normal mode waits for all it was asked for, then gives what came.
  set_read_mode(20, 0x02);
  pty.send("abc");
  ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "abc");

  // No-wait returns at once.
  set_read_mode(3000, 0x06);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(TtySerialTest, WaitingReadReturnsAsSoonAsAByteComes) {
  open_slave();
  set_read_mode(6000, 0x04);  // a minute: the read must not sit it out
  std::thread far_end([this] {
    ::usleep(50000);
    pty.send("K");
  });
  uint8_t buf[8];
  size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  far_end.join();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 'K');
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Another thread's queue query (the watchdog's, the display thread's) may
// move the bytes from the kernel into the backend's buffer while a reader
// waits in poll for the descriptor, which then stays quiet: the reader must
// still get them at once, not at the end of its time-out: a minute here, so
// that a reader that sleeps through the wake-up never ends the test.
TEST_F(TtySerialTest, ByteTakenInByAnotherThreadsQueryReachesTheWaitingReader) {
  open_slave();
  set_read_mode(6000, 0x04);
  std::atomic<bool> stop{false};
  std::thread querier([&] {
    while (!stop) {
      QueueCount q{};
      serial_get_receive_queue(handle, &q);
    }
  });
  constexpr int kRounds = 100;
  int delivered = 0;
  for (int i = 0; i < kRounds; ++i) {
    size_t got = 0;
    uint8_t b = 0;
    std::thread reader([&] { serial_read(handle, &b, 1, &got); });
    ::usleep(200);  // most rounds: the reader is in its poll by now
    pty.send("x");
    reader.join();
    if (got == 1 && b == 'x') ++delivered;
  }
  stop = true;
  querier.join();
  EXPECT_EQ(delivered, kRounds);
  TrafficCount traffic{};
  ASSERT_EQ(serial_get_traffic(handle, &traffic), 0);
  EXPECT_EQ(traffic.read, static_cast<uint64_t>(delivered));
  EXPECT_EQ(traffic.written, 0u);
}

TEST_F(TtySerialTest, CloseWakesAReaderOnAnotherThread) {
  open_slave();
  set_read_mode(6000, 0x04);
  auto backend = serial_backend(handle);
  ASSERT_TRUE(backend);
  int rc = -1;
  size_t got = 99;
  std::thread reader([&] {
    uint8_t buf[8];
    rc = backend->read(buf, sizeof buf, &got);
  });
  ::usleep(50000);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(serial_close(handle), 0);
  handle = 0;
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(rc != 0 || got == 0);
  size_t n = 0;
  uint8_t b = 0;
  EXPECT_NE(backend->read(&b, 1, &n), 0);  // after close every call fails
}

TEST_F(TtySerialTest, CarrierOnAPtyMeansTheOtherSideIsOpen) {
  open_slave();
  set_read_mode(5, 0x04);
  uint8_t signals = 0;
  ASSERT_EQ(serial_get_modem_input(handle, &signals), 0);
  EXPECT_EQ(signals & kCarrierDetect, kCarrierDetect);
  pty.close_master();
  ASSERT_EQ(serial_get_modem_input(handle, &signals), 0);
  EXPECT_EQ(signals & kCarrierDetect, 0);

  // A read on the hung-up line gives its time-out, not an error loop.
  uint8_t buf[4];
  size_t got = 99;
  EXPECT_EQ(serial_read(handle, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
}

// A USB adapter pulled out, or a pty whose other side closed (the kernel
// hangs the line up and drops what it held): a wait for input gives its
// time-out instead of "input ready" every time (the receive thread spun on
// it at a full core), and the line says why it is gone. Both with the
// kernel obeying XON/XOFF and with the backend doing it.
TEST_F(TtySerialTest, ALineWhoseOtherSideWentWaitsQuietlyAndSaysWhy) {
  for (bool backend_flow : {false, true}) {
    SCOPED_TRACE(backend_flow ? "backend obeys XON/XOFF" : "no XON/XOFF");
    PtyPair far;
    ASSERT_TRUE(far.ok());
    uint16_t line = 0;
    ASSERT_EQ(serial_open(far.slave_path, false, &line), 0) << serial_last_error();
    DeviceControlBlock dcb{};
    ASSERT_EQ(serial_get_dcb(line, &dcb), 0);
    dcb.read_timeout = 5;
    dcb.timeout_flags = 0x04;
    constexpr uint8_t kObeyXonXoff = 0x01;  // the device control block's automatic transmit flow
    dcb.flow = backend_flow ? static_cast<uint8_t>(dcb.flow | kObeyXonXoff) : static_cast<uint8_t>(dcb.flow & ~kObeyXonXoff);
    ASSERT_EQ(serial_set_dcb(line, dcb), 0);
    EXPECT_EQ(serial_connection_lost(line), "");

    far.close_master();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serial_wait_input(line, 30), 1) << "round " << i;
    std::string why = serial_connection_lost(line);
    EXPECT_NE(why.find(far.slave_path), std::string::npos) << why;
    EXPECT_NE(why.find("went away"), std::string::npos) << why;
    serial_close(line);
  }
}

TEST(TtySerialWrap, MasterSideSeesTheSlaveOpenAndClose) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int slave = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto master = serial_wrap_fd(pty.master, true);
  pty.master = -1;  // the backend owns it now
  uint8_t signals = 0;
  ASSERT_EQ(master->get_modem_input(&signals), 0);
  EXPECT_EQ(signals & kCarrierDetect, kCarrierDetect);
  ASSERT_EQ(::write(slave, "hi", 2), 2);
  uint8_t buf[4];
  size_t got = 0;
  ASSERT_TRUE(eventually([&] { return master->read(buf, sizeof buf, &got) == 0 && got > 0; }));
  ::close(slave);
  ASSERT_TRUE(eventually([&] { return master->get_modem_input(&signals) == 0 && (signals & kCarrierDetect) == 0; }));
  master->close();
  EXPECT_EQ(master->child_fd(), -1);
}

// A long stream of every byte value, read the way the protocol code reads
// (queue count, event word, reads of what is waiting, waiting reads of one
// byte), arrives complete and in order; and the same the other way.
TEST(TtySerialWrap, LongStreamsArriveWholeAndInOrder) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int slave = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  auto port = serial_wrap_fd(pty.master, true);
  pty.master = -1;
  ASSERT_EQ(port->set_dcb(DeviceControlBlock{200, 300, 0x09, 0x40, 0x04, 0, 0, 0x11, 0x13}), 0);

  std::string stream;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    stream += static_cast<char>(x >> 16);
  }
  std::thread far_end([&] {
    size_t done = 0;
    while (done < stream.size()) {
      size_t chunk = std::min<size_t>(stream.size() - done, 1 + (done % 997));
      ssize_t w = ::write(slave, stream.data() + done, chunk);
      if (w > 0) done += static_cast<size_t>(w);
    }
  });
  std::string got;
  uint8_t buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int turn = 0;
  while (got.size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
    size_t n = 0;
    QueueCount q{};
    uint16_t events = 0;
    int rc = 0;
    switch (turn++ % 3) {
      case 0:
        rc = port->get_receive_queue(&q);
        if (rc == 0 && q.waiting) rc = port->read(buf, std::min<size_t>(q.waiting, sizeof buf), &n);
        break;
      case 1:
        rc = port->get_event_word(&events);
        if (rc == 0) rc = port->read(buf, 1, &n);
        break;
      default:
        rc = port->read(buf, 1 + turn % 70, &n);
        break;
    }
    if (rc != 0) break;
    got.append(reinterpret_cast<char*>(buf), n);
  }
  far_end.join();
  ASSERT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream);

  // Our writes to a reader that takes its time.
  std::string back;
  std::thread slow_reader([&] {
    char b[512];
    while (back.size() < stream.size()) {
      pollfd p{slave, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t r = ::read(slave, b, sizeof b);
      if (r > 0) back.append(b, static_cast<size_t>(r));
    }
  });
  size_t sent = 0;
  while (sent < stream.size()) {
    size_t w = 0;
    size_t chunk = std::min<size_t>(stream.size() - sent, 7000);
    int rc = port->write(reinterpret_cast<const uint8_t*>(stream.data()) + sent, chunk, &w);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(w, chunk);  // a reader that keeps reading never stalls a write
    if (rc != 0 || w == 0) break;
    sent += w;
  }
  slow_reader.join();
  EXPECT_EQ(back.size(), stream.size());
  EXPECT_TRUE(back == stream);
  port->close();
  ::close(slave);
}

// A test or helper that plays our port on a pty master must not reach
// through it into the program on the slave: what it sets stays its own.
TEST(TtySerialWrap, SettingsOnAMasterNeverReachTheSlave) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int slave = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);  // cooked, with IXON: the default
  auto port = serial_wrap_fd(pty.master, true);
  pty.master = -1;
  DeviceControlBlock dcb{};
  ASSERT_EQ(port->get_dcb(&dcb), 0);
  EXPECT_EQ(dcb.flow & 0x03, 0);  // the master's own line has no XON/XOFF
  ASSERT_EQ(port->set_dcb(DeviceControlBlock{10, 10, 0x09, 0x43, 0x04, 0, 0, 0x11, 0x13}), 0);
  ASSERT_EQ(port->set_ext_bit_rate(115200, 0), 0);
  ASSERT_EQ(port->set_line_control(LineControlRecord{7, 2, 2, 0}), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  LineControlRecord lc{};
  ASSERT_EQ(port->get_line_control(&lc), 0);
  EXPECT_EQ(lc.data_bits, 7);
  EXPECT_EQ(lc.parity, 2);
  EXPECT_EQ(lc.stop_bits, 2);
  ExtBitRate rate{};
  ASSERT_EQ(port->get_ext_bit_rate(&rate), 0);
  EXPECT_EQ(rate.current, 115200u);
  ASSERT_EQ(port->get_dcb(&dcb), 0);
  EXPECT_EQ(dcb.flow, 0x43);
  port->close();
  ::close(slave);
}

TEST(TtySerialWrap, ControlBlockDescribesTheLineAsFound) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int slave = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t.c_iflag |= IXON | IXOFF;
  t.c_cflag |= CRTSCTS;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  auto port = serial_wrap_fd(slave, true);
  DeviceControlBlock dcb{};
  ASSERT_EQ(port->get_dcb(&dcb), 0);
  EXPECT_EQ(dcb.handshake & 0x08, 0x08);
  EXPECT_EQ(dcb.flow & 0x03, 0x03);
  // Setting the block back as read leaves the line as it was.
  ASSERT_EQ(port->set_dcb(dcb), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_iflag, t.c_iflag);
  EXPECT_EQ(after.c_cflag, t.c_cflag);
  port->close();
}

TEST_F(TtySerialTest, ClosingReleasesTheDevice) {
  open_slave();
  ASSERT_EQ(serial_close(handle), 0);
  uint16_t closed = handle;
  handle = 0;
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_TRUE(eventually([&] { return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) != 0; }));
  uint8_t b = 0;
  size_t n = 0;
  EXPECT_EQ(serial_read(closed, &b, 1, &n), kSerialInvalidHandle);
  EXPECT_EQ(serial_close(closed), kSerialInvalidHandle);
}

TEST_F(TtySerialTest, ExclusiveOpenTakesAUucpLockWithThePid) {
  std::string lock = serial_lock_path(pty.slave_path);
  EXPECT_EQ(lock.rfind(lock_dir + "/LCK..", 0), 0u) << lock;
  open_slave(true);
  ASSERT_TRUE(file_there(lock));
  EXPECT_EQ(read_file(lock), pid_text(::getpid()));
  // Held by us: a second exclusive open is refused and says by whom.
  uint16_t second = 0;
  EXPECT_EQ(serial_open(pty.slave_path, true, &second), kSerialBusy);
  EXPECT_NE(serial_last_error().find(std::to_string(::getpid())), std::string::npos) << serial_last_error();
  ASSERT_EQ(serial_close(handle), 0);
  handle = 0;
  EXPECT_FALSE(file_there(lock));
}

// However the process ends, the lock file goes with it.
TEST_F(TtySerialTest, LockIsRemovedWhenTheProcessEnds) {
  std::string lock = serial_lock_path(pty.slave_path);
  for (bool fatal_path : {true, false}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uint16_t h = 0;
      if (serial_open(pty.slave_path, true, &h) != 0) _exit(3);
      if (::access(lock.c_str(), F_OK) != 0) _exit(4);
      if (fatal_path) platform::exit_process(1);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), fatal_path ? 1 : 0);
    EXPECT_FALSE(file_there(lock)) << (fatal_path ? "exit_process" : "exit");
  }
}

TEST_F(TtySerialTest, SharedOpenTakesNoLock) {
  open_slave(false);
  EXPECT_FALSE(file_there(serial_lock_path(pty.slave_path)));
  uint16_t second = 0;
  ASSERT_EQ(serial_open(pty.slave_path, false, &second), 0);  // another opener is welcome
  serial_close(second);
}

TEST_F(TtySerialTest, StaleLockOfADeadProcessIsRemoved) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // that pid is now dead
  std::string lock = serial_lock_path(pty.slave_path);
  {
    std::ofstream out(lock);
    out << pid_text(child);
  }
  open_slave(true);
  EXPECT_EQ(read_file(lock), pid_text(::getpid()));
}

TEST_F(TtySerialTest, LockOfALiveProcessMakesTheDeviceBusy) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  std::string lock = serial_lock_path(pty.slave_path);
  {
    std::ofstream out(lock);
    out << pid_text(child);
  }
  uint16_t h = 0;
  int rc = serial_open(pty.slave_path, true, &h);
  std::string message = serial_last_error();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(rc, kSerialBusy);
  EXPECT_EQ(h, 0);
  EXPECT_NE(message.find("process " + std::to_string(child)), std::string::npos) << message;
  // On a line of its own, so that a long path is not cut off the error line.
  EXPECT_NE(message.find("\nIts lock file: " + lock), std::string::npos) << message;
  EXPECT_EQ(read_file(lock), pid_text(child));  // someone else's lock stays
}

// Without its lock directory an exclusive open would take no lock, and a
// second copy of the program would run on the same port: a missing
// directory is made when it can be, and the port is refused when not.
TEST_F(TtySerialTest, AMissingLockDirectoryIsMadeOrThePortRefused) {
  struct Case {
    std::string dir;
    bool exclusive;
    int rc;
  } cases[] = {
      {lock_dir + "/made", true, 0},
      {lock_dir + "/no/such", true, ENOENT},
      {lock_dir + "/file", true, ENOTDIR},
      {lock_dir + "/no/such", false, 0},  // a shared open takes no lock
  };
  { std::ofstream(lock_dir + "/file") << "x"; }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    serial_set_lock_dir(c.dir);
    uint16_t h = 0;
    int rc = serial_open(pty.slave_path, c.exclusive, &h);
    std::string message = serial_last_error();
    EXPECT_EQ(rc, c.rc) << message;
    if (rc == 0) {
      EXPECT_NE(h, 0);
      EXPECT_EQ(file_there(serial_lock_path(pty.slave_path)), c.exclusive);
      // A second copy finds the lock.
      uint16_t second = 0;
      if (c.exclusive) {
        EXPECT_EQ(serial_open(pty.slave_path, true, &second), kSerialBusy);
      }
      serial_close(h);
    } else {
      EXPECT_EQ(h, 0);
      EXPECT_NE(message.find("Lock directory " + c.dir), std::string::npos) << message;
    }
  }
}

TEST(TtySerialOpen, OnlyExistingDevicesAreOpened) {
  std::string dir = make_temp_dir();
  std::string missing = dir + "/ttyNONE";
  uint16_t h = 0;
  EXPECT_EQ(serial_open(missing, false, &h), ENOENT);
  EXPECT_EQ(h, 0);
  EXPECT_FALSE(file_there(missing));
  EXPECT_FALSE(serial_last_error().empty());
  // A plain file is no serial device.
  std::string plain = dir + "/plain";
  { std::ofstream(plain) << "x"; }
  EXPECT_EQ(serial_open(plain, false, &h), ENOTTY);
  ::unlink(plain.c_str());
  ::rmdir(dir.c_str());
}

// Line control as termios arithmetic (a pty would force 8 bits, no parity).
struct LineCase {
  LineControlRecord lc;
  tcflag_t size;
  bool parenb, parodd, cmspar, cstopb;
};

TEST(TtyLineControl, TableOfFormats) {
  const LineCase cases[] = {
      {{8, 0, 0, 0}, CS8, false, false, false, false},  // 8N1
      {{7, 2, 0, 0}, CS7, true, false, false, false},   // 7E1
      {{7, 1, 0, 0}, CS7, true, true, false, false},    // 7O1
      {{7, 3, 0, 0}, CS7, true, true, true, false},     // mark
      {{7, 4, 0, 0}, CS7, true, false, true, false},    // space
      {{8, 0, 2, 0}, CS8, false, false, false, true},   // 8N2
      {{5, 0, 1, 0}, CS5, false, false, false, true},   // 1.5 stop bits
      {{6, 2, 2, 0}, CS6, true, false, false, true},
  };
  for (const LineCase& c : cases) {
    termios t{};
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD;
    ASSERT_EQ(tty_apply_line_control(&t, c.lc), 0);
    SCOPED_TRACE(testing::Message() << int(c.lc.data_bits) << "/" << int(c.lc.parity) << "/" << int(c.lc.stop_bits));
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.cmspar);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_NE(t.c_cflag & CREAD, 0u);  // other bits untouched
    LineControlRecord back = tty_line_control_of(t);
    EXPECT_EQ(back.data_bits, c.lc.data_bits);
    EXPECT_EQ(back.parity, c.lc.parity);
    EXPECT_EQ(back.stop_bits, c.lc.stop_bits);
  }
  const LineControlRecord rejected[] = {{4, 0, 0, 0}, {9, 0, 0, 0}, {8, 5, 0, 0}, {8, 0, 3, 0}};
  for (const LineControlRecord& lc : rejected) {
    termios t{};
    t.c_cflag = CS8;
    EXPECT_EQ(tty_apply_line_control(&t, lc), EINVAL);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CS8));
  }
}

TEST(TtyBitRates, EveryRateOfTheModemSettings) {
  const uint32_t rates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (uint32_t r : rates) {
    unsigned s = tty_speed_constant(r);
    EXPECT_NE(s, 0u) << r;
    EXPECT_EQ(tty_rate_of_speed(s), r);
  }
  EXPECT_EQ(tty_speed_constant(1152), 0u);  // the caller maps 1152 to 115200
  EXPECT_EQ(tty_speed_constant(0), 0u);
}

}  // namespace
