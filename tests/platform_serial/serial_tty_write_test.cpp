// Long writes of the termios backend on a real pty pair, where the line
// stops taking bytes for a while or for good: what the far end gets, how a
// write waiting in the kernel ends, and that it leaves nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/serial/serial.h"
#include "pty_pair.h"

using namespace platform;

namespace {

// What a thread of this process is asleep in now: the system call number,
// or -1 while it runs.
long asleep_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) ? number : -1;
}

bool asleep_in_write(pid_t tid) { return asleep_in(tid) == SYS_write; }

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Everything the far end has now, without waiting.
std::string read_available(int master) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r <= 0) return got;
    got.append(buf, static_cast<size_t>(r));
  }
}

// Whether a signal meant for a write is still there for the calling
// thread: a wait that no descriptor ends returns early with EINTR then.
bool a_wait_is_interrupted() {
  int r = ::poll(nullptr, 0, 20);
  return r < 0 && errno == EINTR;
}

class TtyWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    open_slave();
  }
  void TearDown() override {
    if (handle) serial_close(handle);
  }
  void open_slave() { ASSERT_EQ(serial_open(pty.slave_path, false, &handle), 0) << serial_last_error(); }
  // A write time-out far longer than any test: only the close can end a
  // write that the line does not take.
  void set_long_write_timeout() {
    DeviceControlBlock dcb{};
    ASSERT_EQ(serial_get_dcb(handle, &dcb), 0);
    dcb.write_timeout = 60000;
    ASSERT_EQ(serial_set_dcb(handle, dcb), 0);
  }

  PtyPair pty;
  uint16_t handle = 0;
};

// The far end takes a little at a time, and only once the writer has had
// to wait for room: the write waits in the kernel rather than in a poll of
// its own, and everything arrives once, in order.
TEST_F(TtyWriteTest, ALongWriteToASlowReaderArrivesWholeAndInOrder) {
  const std::string out = pattern(1 << 20);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> finished{false};
  size_t written = 0;
  int rc = -1;
  std::thread writer([&] {
    tid = current_tid();
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
    finished = true;
  });
  std::string in;
  int waits_in_write = 0;
  while (in.size() < out.size()) {
    ASSERT_TRUE(eventually([&] {
      if (finished) return true;
      if (tid == 0) return false;
      long nr = asleep_in(tid);
      if (nr == SYS_write) ++waits_in_write;
      return nr == SYS_write || nr == SYS_poll || nr == SYS_ppoll;
    }));
    char buf[3000];
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t r = ::read(pty.master, buf, sizeof buf);
    if (r > 0) in.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);
  EXPECT_GT(waits_in_write, 0);
}

// The far end reads a little and then nothing more: the write gives up
// after the stall with what went, and the far end has exactly that.
TEST_F(TtyWriteTest, AFarEndThatStopsReadingEndsTheWriteWithWhatWent) {
  const std::string out = pattern(1 << 20);
  size_t written = 0;
  int rc = -1;
  bool interrupted_after = true;
  std::thread writer([&] {
    rc = serial_write_brief(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written, 300);
    interrupted_after = a_wait_is_interrupted();
  });
  std::string in;
  while (in.size() < 5000) {
    pollfd p{pty.master, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    char buf[1000];
    ssize_t r = ::read(pty.master, buf, sizeof buf);
    if (r > 0) in.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(written, in.size());
  EXPECT_LT(written, out.size());
  EXPECT_FALSE(interrupted_after);
  in += read_available(pty.master);
  EXPECT_EQ(in.size(), written);
  EXPECT_TRUE(in == out.substr(0, written));
}

// A close on another thread ends a write that the line does not take at
// once, with what went; the writer's thread finds no signal left after it.
TEST_F(TtyWriteTest, CloseEndsAWriteWaitingInTheKernel) {
  set_long_write_timeout();
  const std::string out = pattern(1 << 20);
  std::atomic<pid_t> tid{0};
  size_t written = 0;
  int rc = -1;
  bool interrupted_after = true;
  std::thread writer([&] {
    tid = current_tid();
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
    interrupted_after = a_wait_is_interrupted();
  });
  ASSERT_TRUE(eventually([&] { return tid != 0 && asleep_in_write(tid); }));
  ASSERT_EQ(serial_close(handle), 0);
  handle = 0;
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, out.size());
  EXPECT_FALSE(interrupted_after);
  std::string in = read_available(pty.master);
  EXPECT_EQ(in.size(), written);
  EXPECT_TRUE(in == out.substr(0, written));
}

// The close comes at any moment of a write's start, before it waits in the
// kernel as well as after: the write always ends (a lost wake-up would
// leave it to the write time-out, far beyond the test's).
TEST_F(TtyWriteTest, CloseAtAnyMomentOfAWriteEndsIt) {
  const std::string out = pattern(256 * 1024);
  int cut = 0;
  for (int round = 0; round < 60; ++round) {
    if (round > 0) open_slave();
    set_long_write_timeout();
    // Every other round the line is full from the one before, and the
    // write has to wait from its first byte on.
    if (round % 2 == 0) read_available(pty.master);
    size_t written = 0;
    int rc = -1;
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
      tid = current_tid();
      rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written);
    });
    // Later and later in the write's start; the last rounds once it waits.
    while (tid == 0) std::this_thread::yield();
    if (round >= 50) {
      ASSERT_TRUE(eventually([&] { return asleep_in_write(tid); }));
    } else {
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < round * 500) {
      }
    }
    ASSERT_EQ(serial_close(handle), 0);
    handle = 0;
    writer.join();
    EXPECT_TRUE(rc == 0 || rc == kSerialInvalidHandle) << rc;
    EXPECT_LT(written, out.size());
    if (written > 0) ++cut;
  }
  EXPECT_GE(cut, 10);
}

// The stall of one write is no stall of the next: a line that takes the
// bytes again takes all of the next write.
TEST_F(TtyWriteTest, AfterAStallTheNextWriteGoesOutWhole) {
  const std::string out = pattern(1 << 20);
  size_t written = 0;
  ASSERT_EQ(serial_write_brief(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &written, 100), 0);
  ASSERT_LT(written, out.size());
  std::string in = read_available(pty.master);
  EXPECT_EQ(in.size(), written);
  size_t rest = 0;
  int rc = -1;
  std::thread writer([&] {
    rc = serial_write(handle, reinterpret_cast<const uint8_t*>(out.data()) + written, out.size() - written, &rest);
  });
  in += pty.receive(out.size() - in.size(), 60000);
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written + rest, out.size());
  EXPECT_TRUE(in == out);
}

}  // namespace
