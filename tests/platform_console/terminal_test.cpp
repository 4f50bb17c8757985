// The console attached to a real pty: the renderer's thread draws the model
// on it, and libvterm on the other side shows what a person would see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "tests/platform_console/reference_terminal.h"

namespace {

using console_test::ReferenceTerminal;
using platform::Console;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    con_.mute_stderr(true);
  }
  void TearDown() override {
    con_.restore_terminal();
    close(master_);
    close(slave_);
  }

  // Reads what the renderer sent into the reference terminal until done()
  // holds or a generous deadline passes.
  bool wait_for(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      drain(0);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      drain(50);
    }
  }
  void drain(int timeout_ms) {
    struct pollfd p {};
    p.fd = master_;
    p.events = POLLIN;
    while (poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      std::string bytes(buf, static_cast<size_t>(n));
      raw_ += bytes;
      term_.feed(bytes);
      timeout_ms = 0;
    }
  }
  bool shows_model() {
    for (int r = 0; r < term_.rows() && r < con_.rows(); ++r)
      for (int c = 0; c < term_.cols() && c < platform::kScreenColumns; ++c)
        if (!term_.shows(r, c, con_.read_cell(r, c))) return false;
    int row = 0, col = 0;
    con_.get_cursor(&row, &col);
    return term_.cursor().row == row && term_.cursor().col == col;
  }

  int master_ = -1;
  int slave_ = -1;
  Console con_;
  ReferenceTerminal term_{25, 80};
  std::string raw_;
};

TEST_F(TerminalTest, DrawsOnTheAlternateScreenAndGivesTheTerminalBack) {
  con_.attach_terminal(slave_);
  ASSERT_TRUE(con_.attached());
  con_.write_out("\x1b[2J\x1b[1;33;44m\xc9\xcd\xcd\xbb\x1b[0m hello \x03\x1b[5;10H\x1b[5;31mblink");
  // No flush: the renderer's timer draws it.
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  EXPECT_TRUE(term_.alternate_screen());
  EXPECT_NE(raw_.find("\x1b[?7l"), std::string::npos);  // autowrap off
  EXPECT_EQ(term_.code_point(0, 0), 0x2554u);
  EXPECT_EQ(term_.code_point(0, 11), 0x2665u);

  con_.restore_terminal();
  EXPECT_FALSE(con_.attached());
  EXPECT_TRUE(wait_for([this] { return !term_.alternate_screen(); }));
  EXPECT_TRUE(term_.cursor_visible());
  EXPECT_NE(raw_.rfind("\x1b[?7h"), std::string::npos);
  // The model still works after the terminal is gone.
  con_.write_out("x");
  EXPECT_EQ(con_.read_cell(4, 14).ch, 'x');
}

TEST_F(TerminalTest, NotATerminalMeansHeadless) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  con_.attach_terminal(fds[1]);
  EXPECT_FALSE(con_.attached());
  con_.write_out("still works");
  EXPECT_EQ(con_.row_text(0).substr(0, 11), "still works");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TerminalTest, FlushDrawsAtOnceAndLaterChangesFollow) {
  con_.attach_terminal(slave_);
  for (int i = 0; i < 200; ++i) con_.write_out("line " + std::to_string(i) + "\r\n");
  con_.flush();
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  con_.write_cells(3, 3, platform::Cell{0xDB, 0x4E}, 10);
  con_.set_cursor(20, 40);
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
}

TEST_F(TerminalTest, BellReachesTheTerminal) {
  con_.attach_terminal(slave_);
  con_.write_out("ring\a");
  EXPECT_TRUE(wait_for([this] { return term_.bells() == 1; }));
  EXPECT_EQ(con_.row_text(0).substr(0, 5), "ring ");
}

TEST_F(TerminalTest, ReleaseAndReclaimRedrawEverything) {
  con_.attach_terminal(slave_);
  con_.write_out("\x1b[44m\x1b[2Jblue screen");
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  con_.release_terminal();
  EXPECT_TRUE(wait_for([this] { return !term_.alternate_screen() && term_.cursor_visible(); }));
  con_.write_out("\r\nwritten while away");  // kept for later
  term_.feed("$ a shell prints here\r\n");
  con_.reclaim_terminal();
  EXPECT_TRUE(wait_for([this] { return term_.alternate_screen() && shows_model(); }));
}

TEST_F(TerminalTest, WindowSizeChangeRedraws) {
  con_.attach_terminal(slave_);
  con_.write_out("\x1b[2J\x1b[1;1Htop\x1b[25;1Hbottom");
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  struct winsize ws {};
  ws.ws_row = 30;
  ws.ws_col = 100;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  term_.resize(30, 100);
  term_.feed("\x1b[2J");  // what the terminal might show after the resize
  raise(SIGWINCH);
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
}

TEST_F(TerminalTest, TallerModelThanWindowFollowsTheCursor) {
  con_.attach_terminal(slave_);
  ASSERT_EQ(con_.set_rows(50), 0);
  con_.write_out("\x1b[45;1Hdeep down");
  ReferenceTerminal& term = term_;
  EXPECT_TRUE(wait_for([&term] { return term.cursor().row == 24 && term.code_point(24, 0) == 'd'; }));
}

// Alt-P 50 in a 25-row window: the terminal is asked to take 50 rows; when
// it does, the whole model shows; at the end it is asked back to 25.
TEST_F(TerminalTest, MoreRowsThanTheWindowAsksTheTerminalToGrow) {
  con_.attach_terminal(slave_);
  con_.write_out("top");
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  ASSERT_EQ(con_.set_rows(50), 0);
  EXPECT_TRUE(wait_for([this] { return raw_.find("\x1b[8;50;80t") != std::string::npos; }));
  struct winsize ws {};
  ws.ws_row = 50;
  ws.ws_col = 80;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  term_.resize(50, 80);
  raise(SIGWINCH);
  con_.write_out("\x1b[50;1Hbottom\x1b[1;4H");
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  // Fewer rows again: the window goes back as far as the size it had.
  ASSERT_EQ(con_.set_rows(15), 0);
  EXPECT_TRUE(wait_for([this] { return raw_.find("\x1b[8;25;80t") != std::string::npos; }));
  ws.ws_row = 25;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  term_.resize(25, 80);
  raise(SIGWINCH);
  raw_.clear();
  ASSERT_EQ(con_.set_rows(43), 0);
  EXPECT_TRUE(wait_for([this] { return raw_.find("\x1b[8;43;80t") != std::string::npos; }));
  raw_.clear();
  con_.restore_terminal();
  drain(50);
  EXPECT_NE(raw_.find("\x1b[8;25;80t"), std::string::npos);
}

// A model of 25 rows in a taller window leaves the window as the user has it.
TEST_F(TerminalTest, FewerRowsThanTheWindowAsksNothing) {
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = 80;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  term_.resize(40, 80);
  con_.attach_terminal(slave_);
  ASSERT_EQ(con_.set_rows(25), 0);
  con_.write_out("x");
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  con_.restore_terminal();
  drain(50);
  EXPECT_EQ(raw_.find(";80t"), std::string::npos);
}

TEST_F(TerminalTest, ErrorLinesShowOnScreenAndAgainAfterRestore) {
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(slave_, 2), 2);
  con_.mute_stderr(false);
  con_.attach_terminal(slave_);
  std::string line = "Cannot open COM1";
  line.resize(79, ' ');
  con_.write_err(line.data(), line.size());
  EXPECT_EQ(con_.row_text(0).substr(0, 16), "Cannot open COM1");  // in the picture
  EXPECT_TRUE(wait_for([this] { return shows_model(); }));
  size_t before = raw_.size();
  con_.restore_terminal();
  dup2(saved, 2);
  close(saved);
  // After the main screen is back, as a line of its own (the pty makes the
  // line feed CR LF).
  auto repeated = [this, before] {
    size_t leave = raw_.find("\x1b[?1049l", before);
    return leave != std::string::npos && raw_.find("Cannot open COM1\r\n", leave) != std::string::npos;
  };
  EXPECT_TRUE(wait_for(repeated));
}

}  // namespace

namespace {

// The process console in a child process on a pty of its own: however the
// child ends, the terminal comes back to the main screen.
std::string run_child_on_pty(const std::function<void()>& body) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    platform::console().mute_stderr(true);
    platform::console().attach_terminal(slave);
    if (!platform::console().attached()) _exit(3);
    body();
    _exit(4);  // the body ends the process itself
  }
  close(slave);
  std::string raw;
  char buf[4096];
  while (true) {
    ssize_t n = read(master, buf, sizeof buf);  // EIO once the child is gone
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return raw + "|exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST(ProcessConsoleTest, ExitProcessRestoresTheTerminal) {
  std::string raw = run_child_on_pty([] {
    platform::console().write_out("\x1b[2Jfatal trouble");
    platform::console().flush();
    platform::exit_process(1);
  });
  // The blank between the words may be skipped with a cursor move when the
  // renderer's thread drew the cleared screen first.
  size_t drawn = raw.find("trouble");
  ASSERT_NE(raw.find("fatal"), std::string::npos) << raw;
  size_t left = raw.rfind("\x1b[?1049l");
  ASSERT_NE(drawn, std::string::npos) << raw;
  ASSERT_NE(left, std::string::npos) << raw;
  EXPECT_GT(left, drawn);
  EXPECT_NE(raw.find("\x1b[?25h", drawn), std::string::npos);
  EXPECT_NE(raw.find("\x1b[?7h", drawn), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - 7), "|exit 1");
}

TEST(ProcessConsoleTest, OrdinaryExitRestoresTheTerminalToo) {
  std::string raw = run_child_on_pty([] {
    platform::console().write_out("bye");
    std::exit(0);
  });
  EXPECT_NE(raw.rfind("\x1b[?1049l"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 7), "|exit 0");
}

TEST(ProcessConsoleTest, ToneRingsTheTerminalBell) {
  std::string raw = run_child_on_pty([] {
    platform::sound_tone(440, 1);
    platform::console().flush();
    platform::exit_process(0);
  });
  EXPECT_NE(raw.find('\a'), std::string::npos) << raw;
}

}  // namespace
