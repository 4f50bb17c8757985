// The terminal keyboard on a real pty: the test types into the master, the
// keyboard reads the slave as it would read standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/keyboard/keyboard.h"

using namespace platform;

namespace {

class PtyKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
  }
  void TearDown() override {
    ::close(slave);
    ::close(master);
  }
  void type(const std::string& bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  int master = -1, slave = -1;
};

TEST_F(PtyKeyboard, RawModeDeliversEveryKeyAndIsRestored) {
  TerminalKeyboard kb(slave);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);

  type("\x03\x13\r\x1b[A\x1bx");  // Ctrl-C, Ctrl-S, Enter, Up, Alt-X
  const KeyPress expected[] = {{3, 46}, {19, 31}, {13, 28}, {224, 72}, {0, 45}};
  for (const KeyPress& e : expected) {
    KeyPress k;
    ASSERT_TRUE(kb.read_key(&k, true));
    EXPECT_EQ(k, e) << int(k.ch) << "," << int(k.scan);
  }
  kb.leave_raw_mode();
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(PtyKeyboard, NoWaitReadReturnsAtOnceWhenNothingWasTyped) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  KeyPress k;
  EXPECT_FALSE(kb.read_key(&k, false));
  type("z");
  // The byte arrives through the pty a moment later.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool got = false;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    got = kb.read_key(&k, false);
    if (!got) ::usleep(1000);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(k, (KeyPress{'z', 44}));
}

TEST_F(PtyKeyboard, WaitingReadBlocksUntilAKeyAndLoneEscBecomesEsc) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  std::thread typist([this] {
    ::usleep(30000);
    type("\x1b");
  });
  KeyPress k;
  ASSERT_TRUE(kb.read_key(&k, true));  // ESC alone: Esc after the time-out
  typist.join();
  EXPECT_EQ(k, (KeyPress{27, 1}));

  // A sequence split over two writes is still one key.
  std::thread typist2([this] {
    type("\x1b[");
    ::usleep(5000);
    type("5~");
  });
  ASSERT_TRUE(kb.read_key(&k, true));
  typist2.join();
  // Either the whole PgUp, or (on a slow machine that let the ESC time-out
  // pass between the writes) Alt-[ — never '5' or '~' as text.
  if (k == (KeyPress{0, 26})) {
    KeyPress rest;
    ASSERT_TRUE(kb.read_key(&rest, true));
    EXPECT_NE(rest.ch, '5');
  } else {
    EXPECT_EQ(k, (KeyPress{224, 73}));
  }
}

// The dialer looks at the keyboard once a second without waiting: a lone
// ESC that such a look fetches is Esc in that same look, once the ESC
// time-out has passed, and not only in the look a second later.
TEST_F(PtyKeyboard, NoWaitReadThatFetchesALoneEscReturnsEsc) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  type("\x1b");
  pollfd p{slave, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the byte is there to be read
  auto start = std::chrono::steady_clock::now();
  KeyPress k;
  ASSERT_TRUE(kb.read_key(&k, false));
  EXPECT_EQ(k, (KeyPress{27, 1}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kEscTimeoutMs));
  // An escape sequence in one piece is its key, with no wait.
  type("\x1b[A");
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(kb.read_key(&k, false));
  EXPECT_EQ(k, (KeyPress{224, 72}));
  EXPECT_FALSE(kb.read_key(&k, false));
}

// The terminal closes (its far end goes away, as when the window is closed
// while a child has the terminal): the hang-up action runs once, for a
// waiting read and for a no-wait one.
TEST_F(PtyKeyboard, HangUpOfTheTerminalRunsTheHangUpAction) {
  for (bool wait : {false, true}) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    int s = ::open(ptsname(m), O_RDWR | O_NOCTTY);
    ASSERT_GE(s, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(s, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(s, TCSANOW, &raw), 0);
    // A waiting read on a keyboard that is gone stays idle for ever: that
    // keyboard is never destroyed.
    auto* kb = new TerminalKeyboard(s);
    auto hang_ups = std::make_shared<std::atomic<int>>(0);
    kb->set_hang_up_action([hang_ups] { ++*hang_ups; });
    ASSERT_EQ(::write(m, "q", 1), 1);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    KeyPress k;
    ASSERT_TRUE(kb->read_key(&k, false));
    EXPECT_EQ(k.ch, 'q');
    EXPECT_EQ(*hang_ups, 0);
    ::close(m);
    if (wait) {
      [[maybe_unused]] static TerminalKeyboard* kept = nullptr;  // reachable: not a leak
      kept = kb;
      std::thread([kb] {
        KeyPress none;
        kb->read_key(&none, true);
      }).detach();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (*hang_ups == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
      EXPECT_EQ(*hang_ups, 1) << "waiting read";
    } else {
      EXPECT_FALSE(kb->read_key(&k, false));
      EXPECT_FALSE(kb->read_key(&k, false));
      EXPECT_EQ(*hang_ups, 1) << "no-wait read";
      delete kb;
      ::close(s);
    }
  }
}

// The keyboard thread takes a key meant for a dial that began while it
// waited: the key it puts back is the next one read, before any typed later.
TEST_F(PtyKeyboard, KeyPutBackIsReadFirst) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  type("a");
  KeyPress k;
  ASSERT_TRUE(kb.read_key(&k, true));
  kb.put_back(k);
  type("b");
  ASSERT_TRUE(kb.read_key(&k, false));
  EXPECT_EQ(k.ch, 'a');
  ASSERT_TRUE(kb.read_key(&k, true));
  EXPECT_EQ(k.ch, 'b');
  ScriptedKeyboard scripted;
  scripted.push_text("y");
  scripted.put_back(KeyPress{27, 1});
  ASSERT_TRUE(scripted.read_key(&k, false));
  EXPECT_EQ(k, (KeyPress{27, 1}));
}

// Whether the thread sleeps (in its read: nothing else the readers here do
// can block).
bool asleep(const std::atomic<pid_t>& thread) {
  if (thread == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(thread.load()) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Two readers, as when a command runs on another thread than the keyboard
// loop: the one that took a key meant for the other puts it back, and the
// other, already waiting in its read, gets it without a further key typed.
TEST_F(PtyKeyboard, AKeyPutBackReachesAReaderAlreadyWaiting) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  std::atomic<int> got{-1};
  std::atomic<pid_t> reader{0};
  std::thread waiting([&] {
    reader = static_cast<pid_t>(syscall(SYS_gettid));
    KeyPress k;
    if (kb.read_key(&k, true)) got = k.ch;
  });
  while (!asleep(reader)) std::this_thread::yield();
  kb.put_back(KeyPress{'k', 37});
  waiting.join();
  EXPECT_EQ(got.load(), 'k');
}

// The keyboard loop looks for a key without taking it, so that a key meant
// for a command's prompt on another thread stays in its place.
TEST_F(PtyKeyboard, ALookLeavesTheKeyForTheNextRead) {
  TerminalKeyboard kb(slave);
  ASSERT_EQ(kb.enter_raw_mode(), 0);
  type("a");
  ASSERT_TRUE(kb.key_waiting(true));
  ASSERT_TRUE(kb.key_waiting(false));
  KeyPress k;
  ASSERT_TRUE(kb.read_key(&k, false));
  EXPECT_EQ(k.ch, 'a');
  EXPECT_FALSE(kb.key_waiting(false));
}

TEST(TerminalKeyboardWithoutTerminal, NoKeysFromAnEmptyOrClosedInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  ::close(fds[1]);
  TerminalKeyboard kb(fds[0]);
  EXPECT_EQ(kb.enter_raw_mode(), 0);  // not a terminal: nothing to change
  KeyPress k;
  ASSERT_TRUE(kb.read_key(&k, true));
  EXPECT_EQ(k.ch, 'a');
  ASSERT_TRUE(kb.read_key(&k, false));
  EXPECT_EQ(k.ch, 'b');
  EXPECT_FALSE(kb.read_key(&k, false));  // at its end
  EXPECT_FALSE(kb.read_key(&k, false));
  ::close(fds[0]);
  EXPECT_FALSE(kb.read_key(&k, false));  // closed under it
}

TEST(ScriptedKeyboard, WaitingReadBlocksUntilAKeyIsPushed) {
  ScriptedKeyboard kb;
  KeyPress k;
  EXPECT_FALSE(kb.read_key(&k, false));
  std::thread pusher([&] {
    ::usleep(20000);
    kb.push(KeyPress{0, 59});
  });
  ASSERT_TRUE(kb.read_key(&k, true));
  pusher.join();
  EXPECT_EQ(k, (KeyPress{0, 59}));
  kb.push_text("ab");
  EXPECT_EQ(kb.queued(), 2u);
  ASSERT_TRUE(kb.read_key(&k, true));
  EXPECT_EQ(k.ch, 'a');
}

}  // namespace
