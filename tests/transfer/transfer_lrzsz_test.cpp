// Transfers end to end on a real pty pair: the program's side lends the
// port to ulfile/dlfile (which run lrzsz), the far side runs lrzsz on the
// other end of the pty in a directory of its own.
#include <fcntl.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>
#include <vector>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/keyboard/keyboard.h"
#include "platform/serial/serial.h"
#include "transfer/cancel_sequence.h"
#include "transfer/transfer.h"
#include "transfer/transfer_progress.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Every byte value, the Zmodem and flow-control bytes in runs, and a
// pseudo-random stretch: 40 KB.
std::string test_data() {
  std::string d;
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 256; ++i) d += static_cast<char>(i);
  d += std::string("**\x18" "B00", 6) + std::string(300, '\x18') + std::string(300, '\x11') + std::string(300, '\x13');
  uint32_t x = 12345;
  while (d.size() < 40000) {
    x = x * 1103515245u + 12345u;
    d += static_cast<char>(x >> 23);
  }
  return d;
}

// A real clock whose time of day names the shared segment after the test
// process, so that tests running side by side in one second do not take
// each other's segment.
class PerProcessClock : public platform::Clock {
 public:
  void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  uint64_t now_ms() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  platform::TimeOfDay time_of_day() override {
    int id = static_cast<int>(getpid());
    return platform::TimeOfDay{2026, 12, 22, 12, id % 11, (id / 11) % 60, 0};
  }
};

int open_master(std::string* slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  *slave = ptsname(m);
  return m;
}

// Two pty pairs joined master to master, like a null-modem cable between
// two serial ports: each end has a tty of its own, so that the line
// settings one side's program makes (and restores when it ends) never
// reach the other side's.
class NullModem {
 public:
  bool open() {
    a_ = open_master(&a_slave_);
    b_ = open_master(&b_slave_);
    if (a_ < 0 || b_ < 0) return false;
    // The far end's tty stays open here, so that the cable carries bytes
    // before its program opens it and after it closed it.
    b_hold_ = ::open(b_slave_.c_str(), O_RDWR | O_NOCTTY);
    // Raw from the start: a cooked far end would echo what our side sends
    // before its program has set the line up.
    termios t{};
    if (b_hold_ < 0 || tcgetattr(b_hold_, &t) != 0) return false;
    cfmakeraw(&t);
    tcsetattr(b_hold_, TCSANOW, &t);
    pump_ = std::thread([this] { run(); });
    return b_hold_ >= 0;
  }
  ~NullModem() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    for (int fd : {a_, b_, b_hold_})
      if (fd >= 0) ::close(fd);
  }
  const std::string& ours() const { return a_slave_; }
  // Bytes the far end has sent so far.
  size_t from_far() const { return from_far_; }
  void set_paced(bool paced) { paced_ = paced; }
  // From now on the far end's bytes after the first n never arrive: the
  // line is cut there.
  void cut_far_after(size_t n) { cut_at_ = n; }
  // Our end's line is gone, as when the carrier drops.
  void hang_up() { hang_up_ = true; }
  const std::string& far() const { return b_slave_; }
  // What reached the far end after the last call (the pump keeps it).
  std::string far_received() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string r = tail_;
    tail_.clear();
    return r;
  }

 private:
  void run() {
    while (!stop_) {
      if (hang_up_) {
        ::close(a_);
        a_ = -1;
        return;
      }
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      char buf[4096];
      if (p[0].revents & POLLIN) {
        ssize_t r = ::read(a_, buf, sizeof buf);
        if (r > 0) {
          write_all(b_, buf, static_cast<size_t>(r));
          std::lock_guard<std::mutex> lock(mu_);
          tail_.append(buf, static_cast<size_t>(r));
          if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t r = ::read(b_, buf, sizeof buf);
        size_t cut = cut_at_;
        if (r > 0 && from_far_ + static_cast<size_t>(r) > cut) r = static_cast<ssize_t>(cut > from_far_ ? cut - from_far_ : 0);
        if (r > 0) {
          write_all(a_, buf, static_cast<size_t>(r));
          from_far_ += static_cast<size_t>(r);
          // A slow line, for a test that cuts a transfer off in the middle.
          if (paced_) usleep(1000);
        }
      }
      if ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) usleep(2000);
    }
  }
  static void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w <= 0) return;
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  int a_ = -1, b_ = -1, b_hold_ = -1;
  std::string a_slave_, b_slave_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> from_far_{0};
  std::atomic<bool> paced_{false};
  std::atomic<size_t> cut_at_{SIZE_MAX};
  std::atomic<bool> hang_up_{false};
  std::mutex mu_;
  std::string tail_;
};

class LrzszTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    char tmpl[] = "/tmp/tv-transfer.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "ours");
    fs::create_directories(root_ / "far");
    fs::current_path(root_ / "ours");
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    std::string tools = TORVANE_TOOLS_DIR;
    setenv("PATH", (tools + "/ulfile:" + tools + "/dlfile:" + old_path_).c_str(), 1);

    platform::set_clock(&clock_);
    platform::set_keyboard(&keys_);
    connect();
  }

  // A new connection on a new cable: nothing of an earlier session is on
  // the line any more, as after a hang-up and a new call.
  void connect() {
    if (handle_ != 0) platform::serial_close(handle_);
    handle_ = 0;
    cable_ = std::make_unique<NullModem>();
    ASSERT_TRUE(cable_->open());
    uint16_t handle = 0;
    ASSERT_EQ(platform::serial_open(cable_->ours(), false, &handle), 0);
    handle_ = handle;
    shared().com_handle = handle;
  }

  void TearDown() override {
    if (far_pid_ > 0) {
      kill(far_pid_, SIGKILL);
      waitpid(far_pid_, nullptr, 0);
    }
    if (handle_ != 0) platform::serial_close(handle_);
    shared().com_handle = 0;
    platform::set_clock(nullptr);
    platform::set_keyboard(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    fs::current_path("/");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts an lrzsz program on the master end in root_/far.
  void start_far(const std::vector<std::string>& args) {
    far_pid_ = fork();
    ASSERT_GE(far_pid_, 0);
    if (far_pid_ == 0) {
      if (chdir((root_ / "far").c_str()) != 0) _exit(126);
      int line = open(cable_->far().c_str(), O_RDWR | O_NOCTTY);
      if (line < 0) _exit(126);
      termios t{};
      tcgetattr(line, &t);
      cfmakeraw(&t);
      tcsetattr(line, TCSANOW, &t);
      // What an earlier program left unread (a cancel's CANs) was the board
      // shell's to read, not this program's.
      tcflush(line, TCIFLUSH);
      dup2(line, 0);
      dup2(line, 1);
      int devnull = open(getenv("TRANSFER_TEST_FAR_LOG") ? getenv("TRANSFER_TEST_FAR_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(devnull, 2);
      // An Xmodem receiver's last word, the ACK of the sender's EOT, is
      // one the sender waits for, and rx flushes its line right after
      // writing it: on the pty that ACK is now and then thrown away before the
      // cable has it. The relay gives rx a socket, where the flush is
      // harmless, and copies it to the line.
      std::vector<char*> argv;
      static char relay[] = TORVANE_FAR_RELAY;
      if (!args.empty() && args[0] == "rx") argv.push_back(relay);
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  // Waits until the bytes our side sends when it takes the line back
  // (XON, CR, LF) have crossed the cable: whatever the transfer sent before
  // them (a cancel) is then waiting at the far end, where the next far
  // program's start drops it as the board's shell would have read it.
  bool wait_for_line_given_back() {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      seen += cable_->far_received();
      if (seen.size() >= 3 && seen.compare(seen.size() - 3, 3, "\x11\r\n") == 0) return true;
      usleep(2000);
    }
    return false;
  }

  // The far side's exit code (or -1 when it had to be stopped).
  int far_result() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(far_pid_, &status, WNOHANG);
      if (r == far_pid_) {
        far_pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    return -1;
  }

  PerProcessClock clock_;
  platform::ScriptedKeyboard keys_;
  std::unique_ptr<NullModem> cable_ = std::make_unique<NullModem>();
  fs::path root_;
  std::string old_path_;
  uint16_t handle_ = 0;
  pid_t far_pid_ = -1;
};

bool wait_until_ms(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    usleep(2000);
  }
  return condition();
}

// The parent pid of a process, from /proc; -1 when it is gone.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// True when the process sits in a read of its standard input.
bool reading_stdin(int pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  syscall >> number >> fd;
  return number == "0" && fd == "0x0";
}

// Waits until a grandchild of this process, the lrzsz program that the
// transfer program started, waits for the line.
bool wait_for_grandchild(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int self = getpid();
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int parent = parent_of(std::stoi(name));
      if (parent > 0 && parent != self && parent_of(parent) == self && reading_stdin(std::stoi(name))) return true;
    }
    usleep(2000);
  }
  return false;
}

// Which side a user starts first: the board's program (told to send or to
// receive, then PgDn or PgUp), or ours (the board is told afterwards).
enum class Order { far_first, ours_first };

struct LineCase {
  char protocol;
  std::vector<std::string> far;  // the board's lrzsz program
  Order order;
};

std::string case_name(const LineCase& c) {
  std::string letter = c.protocol == '1' ? std::string("X1K") : std::string(1, c.protocol);
  return letter + (c.order == Order::far_first ? "_BoardFirst" : "_OursFirst");
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<LineCase> both_orders(std::vector<LineCase> cases) {
  std::vector<LineCase> out;
  for (LineCase c : cases) {
    c.order = Order::far_first;
    out.push_back(c);
    c.order = Order::ours_first;
    out.push_back(c);
  }
  return out;
}

// Xmodem pads the last block (with Ctrl-Z): the data, then only padding.
bool same_data(const std::string& got, const std::string& data, char protocol) {
  if (protocol != 'X' && protocol != 'C' && protocol != '1') return got == data;
  if (got.size() < data.size() || got.compare(0, data.size(), data) != 0) return false;
  return got.find_first_not_of('\x1a', data.size()) == std::string::npos;
}

class LrzszUpload : public LrzszTransfer, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LrzszUpload, SendsEveryByte) {
  const LineCase& c = GetParam();
  std::string data = test_data();
  fs::create_directories("up");
  write_file("up/sent.bin", data);
  shared().transfer_protocol = c.protocol;
  int result = -1;
  capture_stdout();
  if (c.order == Order::far_first) start_far(c.far);
  // The name as a user types it: a backslash separates directories.
  std::thread ours([&result] { result = upload_files("up\\sent.bin"); });
  if (c.order == Order::ours_first) {
    EXPECT_TRUE(wait_for_grandchild(5000));
    start_far(c.far);
  }
  ours.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(far_result(), 0);
  std::string got = read_file(root_ / "far" / (c.far[0] == "rx" ? "got.bin" : "sent.bin"));
  EXPECT_TRUE(same_data(got, data, c.protocol)) << "received " << got.size() << " bytes";
  EXPECT_EQ(shared().display_suspended, 0);
  // What the user saw, whatever the protocol (Xmodem's sender names no
  // file, and every sender but Zmodem's counts padded blocks): the file,
  // its figures, the last of them the file's whole size, and the outcome.
  std::string screen = captured_stdout();
  EXPECT_NE(screen.find(" Sending sent.bin\r\n"), std::string::npos) << screen;
  const size_t outcome = screen.find("\r\n Transfer complete\r\n Sent sent.bin, 40000 bytes\r\n");
  ASSERT_NE(outcome, std::string::npos) << screen;
  const size_t last_status = screen.rfind('\r', outcome - 1);
  ASSERT_NE(last_status, std::string::npos) << screen;
  const std::string whole = "\r 40000/40000 bytes 100% ";
  EXPECT_EQ(screen.compare(last_status, whole.size(), whole), 0)
      << "the last status line: " << screen.substr(last_status, outcome - last_status);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LrzszUpload,
                         ::testing::ValuesIn(both_orders({
                             {'Z', {"rz", "-b", "-q"}, Order::far_first},
                             {'Y', {"rb", "-b", "-q"}, Order::far_first},
                             {'G', {"rb", "-b", "-q"}, Order::far_first},
                             {'1', {"rx", "-b", "-q", "-c", "got.bin"}, Order::far_first},
                             {'X', {"rx", "-b", "-q", "got.bin"}, Order::far_first},
                             {'C', {"rx", "-b", "-q", "-c", "got.bin"}, Order::far_first},
                         })),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return case_name(info.param); });

class LrzszDownload : public LrzszTransfer, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LrzszDownload, ReceivesEveryByte) {
  const LineCase& c = GetParam();
  std::string data = test_data();
  write_file(root_ / "far" / "one.bin", data);
  shared().transfer_protocol = c.protocol;
  bool xmodem = c.protocol == 'X' || c.protocol == 'C' || c.protocol == '1';
  const char* name = xmodem ? "mine.bin" : "dummynam.";
  int result = -1;
  capture_stdout();
  if (c.order == Order::far_first) start_far(c.far);
  std::thread ours([&result, name] { result = download_files(name); });
  if (c.order == Order::ours_first) {
    EXPECT_TRUE(wait_for_grandchild(5000));
    start_far(c.far);
  }
  ours.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(far_result(), 0);
  std::string landed = xmodem ? "mine.bin" : "one.bin";
  std::string got = read_file(root_ / "ours" / landed);
  EXPECT_TRUE(same_data(got, data, c.protocol)) << "received " << got.size() << " bytes";
  EXPECT_EQ(shared().display_suspended, 0);
  // What the user saw: the protocol, the file with its figures, the outcome.
  std::string screen = captured_stdout();
  EXPECT_NE(screen.find(std::string(" ") + transfer_protocol_name(c.protocol) + " download"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" Receiving " + landed), std::string::npos) << screen;
  EXPECT_NE(screen.find("elapsed "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Transfer complete\r\n Received " + landed + ", " + std::to_string(got.size()) + " bytes"),
            std::string::npos)
      << screen;
}

INSTANTIATE_TEST_SUITE_P(Protocols, LrzszDownload,
                         ::testing::ValuesIn(both_orders({
                             {'R', {"sz", "-b", "-q", "one.bin"}, Order::far_first},
                             {'Z', {"sz", "-b", "-q", "one.bin"}, Order::far_first},
                             {'Y', {"sb", "-b", "-q", "-k", "one.bin"}, Order::far_first},
                             {'G', {"sb", "-b", "-q", "-k", "one.bin"}, Order::far_first},
                             {'1', {"sx", "-b", "-q", "-k", "one.bin"}, Order::far_first},
                             {'X', {"sx", "-b", "-q", "one.bin"}, Order::far_first},
                             {'C', {"sx", "-b", "-q", "one.bin"}, Order::far_first},
                         })),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return case_name(info.param); });

// The receiver's 'C' has come before the upload starts and a queue query
// has read it into the port's buffer, off the descriptor that is lent:
// the sender gets it all the same. The receiver says it once in a minute,
// so the upload would wait that long without it.
TEST_F(LrzszTransfer, AnUploadGetsTheReceiversFirstWordReadAheadByTheProgram) {
  std::string data = test_data();
  fs::create_directories("up");
  write_file("up/sent.bin", data);
  shared().transfer_protocol = 'C';
  start_far({"rx", "-b", "-q", "-c", "-t", "600", "got.bin"});
  platform::QueueCount q{};
  ASSERT_TRUE(wait_until_ms([&] { return platform::serial_get_receive_queue(handle_, &q) == 0 && q.waiting > 0; },
                            10000));
  auto port = platform::serial_backend(handle_);
  ASSERT_NE(port, nullptr);
  int on_descriptor = -1;
  ASSERT_EQ(ioctl(port->child_fd(), FIONREAD, &on_descriptor), 0);
  EXPECT_EQ(on_descriptor, 0);  // the 'C' waits in the port's buffer only
  EXPECT_EQ(upload_files("up\\sent.bin"), 0);
  EXPECT_EQ(far_result(), 0);
  std::string got = read_file(root_ / "far" / "got.bin");
  EXPECT_TRUE(same_data(got, data, 'C')) << "received " << got.size() << " bytes";
  EXPECT_EQ(shared().display_suspended, 0);
}

TEST_F(LrzszTransfer, DownloadsIntoTheDownloadDirectoryWithZAndR) {
  std::string data = test_data();
  write_file(root_ / "far" / "batch.bin", data);
  for (char protocol : {'Z', 'R'}) {
    SCOPED_TRACE(protocol);
    std::string dldir = (root_ / "ours" / "in" / "new" / std::string(1, protocol)).string();
    std::snprintf(shared().dldir, sizeof shared().dldir, "%s", dldir.c_str());
    start_far({"sz", "-b", "-q", "batch.bin"});
    shared().transfer_protocol = protocol;
    EXPECT_EQ(download_files("dummynam."), 0);
    EXPECT_EQ(far_result(), 0);
    // The setting is kept upper-cased, and so are the directories it made.
    fs::path landed = root_ / "ours" / "IN" / "NEW" / std::string(1, protocol) / "batch.bin";
    EXPECT_TRUE(read_file(landed) == data);
    EXPECT_EQ(fs::current_path(), root_ / "ours");
  }
}

// rz says "ackbibi:" before it writes its answer to the sender's ZFIN, and
// dlfile ends it once the session is over: not before that answer has gone
// to the line, or the sender waits for it (a minute) and fails. Here a
// stand-in for rz takes its time between the two, as a loaded machine may.
TEST_F(LrzszTransfer, TheReceiversAnswerToZfinReachesTheLineBeforeItIsEnded) {
  const std::string zfin("**\x18" "B0800000000022d\r\x8a", 20);
  fs::create_directories(root_ / "bin");
  const fs::path fake = root_ / "bin" / "rz";
  write_file(fake, "#!/bin/sh\nprintf 'ackbibi:\\n' >&2\nsleep 0.5\nprintf '**\\030B0800000000022d\\r\\212'\n"
                   "exec sleep 20\n");
  fs::permissions(fake, fs::perms::owner_all);
  setenv("PATH", ((root_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
  shared().transfer_protocol = 'Z';
  capture_stdout();
  EXPECT_EQ(download_files("dummynam."), 0) << captured_stdout();
  std::string seen;
  ASSERT_TRUE(wait_until_ms(
      [&] {
        seen += cable_->far_received();
        return seen.size() >= 3 && seen.compare(seen.size() - 3, 3, "\x11\r\n") == 0;
      },
      10000));
  EXPECT_EQ(seen, zfin + "\x11\r\n") << "what reached the sender";
}

// A board speaks right after its lrzsz program has ended: its prompt
// follows the transfer's last answer at once. Our side's lrzsz program may
// still be on its way out then (rx looks up the user's name and the time
// zone after its last ACK, and a loaded machine takes its time): here a
// stand-in runs the real one and then stays until the line has brought
// the prompt, the way such a slow end does. The user sees the prompt after
// the outcome, and a script waiting for it finds it.
struct PromptCase {
  const char* name;
  bool upload;
  char protocol;
  const char* ours;   // our side's lrzsz program
  const char* board;  // what the board runs, its prompt after
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptAfterTransfer : public LrzszTransfer, public ::testing::WithParamInterface<PromptCase> {
 protected:
  // The program on PATH as it was before the test put its own first.
  std::string real_program(const std::string& name) {
    std::stringstream dirs(old_path_);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      fs::path candidate = fs::path(dir) / name;
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return name;
  }
};

TEST_P(PromptAfterTransfer, IsShownAfterTheOutcome) {
  const PromptCase& c = GetParam();
  std::string data = test_data();
  write_file(root_ / "far" / "one.bin", data);
  write_file(root_ / "ours" / "sent.bin", data);
  fs::create_directories(root_ / "bin");
  const fs::path stand_in = root_ / "bin" / c.ours;
  // It waits for the line's next bytes to reach its standard input (our
  // side's relay) without taking them.
  write_file(stand_in, "#!/bin/sh\n" + real_program(c.ours) +
                           " \"$@\"\nrc=$?\nperl -e 'vec($r, 0, 1) = 1; select($r, undef, undef, 20)'\nexit $rc\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  setenv("PATH", ((root_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
  start_far({"sh", "-c", std::string(c.board) + "; printf 'Board> ready\\r\\n'"});
  shared().transfer_protocol = c.protocol;
  capture_stdout();
  bool xmodem = c.protocol == 'X' || c.protocol == 'C' || c.protocol == '1';
  int result = c.upload ? upload_files("sent.bin") : download_files(xmodem ? "mine.bin" : "dummynam.");
  std::string screen = captured_stdout();
  EXPECT_EQ(result, 0) << screen;
  EXPECT_EQ(far_result(), 0);
  EXPECT_NE(screen.find(" Transfer complete\r\n"), std::string::npos) << screen;
  // What was shown and matched (the script's window), then what the line
  // still holds: the prompt is among them, whole.
  std::string seen = shared().received_line;
  const std::string prompt = "Board> ready\r\n";
  EXPECT_TRUE(wait_until_ms(
      [&] {
        uint8_t buffer[256];
        size_t got = 0;
        platform::QueueCount q{};
        if (platform::serial_get_receive_queue(handle_, &q) == 0 && q.waiting > 0 &&
            platform::serial_read(handle_, buffer, sizeof buffer, &got) == 0)
          seen.append(reinterpret_cast<char*>(buffer), got);
        return seen.find(prompt) != std::string::npos;
      },
      10000))
      << "seen: " << seen;
  EXPECT_EQ(shared().display_suspended, 0);
}

INSTANTIATE_TEST_SUITE_P(, PromptAfterTransfer,
                         ::testing::Values(PromptCase{"XmodemDownload", false, 'X', "rx", "sx -b -q one.bin"},
                                           PromptCase{"YmodemDownload", false, 'Y', "rb", "sb -b -q -k one.bin"},
                                           PromptCase{"ZmodemUpload", true, 'Z', "sz", "rz -b -q"}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) {
                           return std::string(info.param.name);
                         });

// Ctrl-X during a download: lrzsz's own cancel goes to the sender, which
// gives up; the user is told, and the line works for the next transfer.
TEST_F(LrzszTransfer, CtrlXCancelsAndTheLineWorksAgain) {
  std::string data = test_data();
  write_file(root_ / "far" / "one.bin", data);
    start_far({"sz", "-b", "-q", "one.bin"});
  keys_.push({24, 0});  // pressed as the transfer starts
  capture_stdout();
  shared().transfer_protocol = 'Z';
  EXPECT_NE(download_files("dummynam."), 0);
  EXPECT_NE(far_result(), 0);  // the sender saw the cancel
  EXPECT_NE(captured_stdout().find(" Transfer failed: cancelled"), std::string::npos) << captured_stdout();
  EXPECT_EQ(shared().display_suspended, 0);
  EXPECT_TRUE(wait_for_line_given_back());
  connect();
  write_file(root_ / "far" / "two.bin", data);
  start_far({"sz", "-b", "-q", "two.bin"});
  capture_stdout();
  EXPECT_EQ(download_files("dummynam."), 0) << captured_stdout();
  EXPECT_EQ(far_result(), 0);
  EXPECT_TRUE(read_file(root_ / "ours" / "two.bin") == data);
}

std::string big_test_data() {
  std::string data;
  uint32_t x = 99;
  while (data.size() < 4u << 20) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 23);
  }
  return data;
}

// The disk fills up in the middle of a download (a small file system of
// its own, where the test may mount one): the user is told that the disk
// is full, and what is kept is what the disk holds.
TEST_F(LrzszTransfer, ADiskThatFillsUpIsReportedAndItsPartKept) {
  fs::path small = root_ / "ours" / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small file system";
  struct Unmount {
    fs::path path;
    ~Unmount() {
      fs::current_path("/");
      umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{small};
  fs::current_path(small);
  std::string data = big_test_data();
  write_file(root_ / "far" / "big.bin", data);
  start_far({"sz", "-b", "-q", "big.bin"});
  capture_stdout();
  shared().transfer_protocol = 'Z';
  EXPECT_NE(download_files("dummynam."), 0);
  far_result();
  std::string said = captured_stdout();
  EXPECT_NE(said.find(" Transfer failed: rz: no space left on the disk\r\n"), std::string::npos) << said;
  std::error_code error;
  auto kept = fs::file_size(small / "big.bin", error);
  ASSERT_FALSE(error) << said;
  EXPECT_LT(kept, data.size());
  EXPECT_NE(said.find(" big.bin is incomplete: " + std::to_string(kept) + " bytes kept\r\n"), std::string::npos) << said;
  fs::current_path(root_ / "ours");
}

// The board sends a file that is in the download directory already: it is
// refused and left as it is, and the user is told so, not that a file
// named like the placeholder of the batch protocols arrived.
TEST_F(LrzszTransfer, ARefusedFileIsReportedAsRefused) {
  write_file(root_ / "ours" / "one.bin", "mine");
  write_file(root_ / "far" / "one.bin", test_data());
  start_far({"sz", "-b", "-q", "one.bin"});
  capture_stdout();
  shared().transfer_protocol = 'Z';
  download_files("dummynam.");
  far_result();
  std::string said = captured_stdout();
  EXPECT_EQ(read_file(root_ / "ours" / "one.bin"), "mine");
  EXPECT_EQ(said.find("dummynam."), std::string::npos) << said;
  EXPECT_EQ(said.find(" Received "), std::string::npos) << said;
  EXPECT_NE(said.find(" Refused one.bin: exists\r\n"), std::string::npos) << said;
}

// The same for Xmodem, whose file the user names, and Ymodem, whose
// receiver refuses a name that is taken itself: the user's own file is not
// reported as a part of the download that this one left incomplete, nor
// are its bytes counted as received.
class RefusedByTheReceiver : public LrzszTransfer, public ::testing::WithParamInterface<char> {};

TEST_P(RefusedByTheReceiver, TheUsersFileIsNotCountedAsReceived) {
  const char letter = GetParam();
  const std::string mine(12345, 'm');
  write_file(root_ / "ours" / "one.bin", mine);
  write_file(root_ / "far" / "one.bin", test_data());
  if (letter == 'X')
    start_far({"sx", "-b", "-q", "one.bin"});
  else
    start_far({"sb", "-b", "-q", "one.bin"});
  capture_stdout();
  shared().transfer_protocol = letter;
  EXPECT_NE(download_files(letter == 'X' ? "one.bin" : "dummynam."), 0);
  kill(far_pid_, SIGKILL);
  far_result();
  std::string said = captured_stdout();
  EXPECT_EQ(read_file(root_ / "ours" / "one.bin"), mine);
  EXPECT_NE(said.find(" Transfer failed: "), std::string::npos) << said;
  EXPECT_EQ(said.find("incomplete"), std::string::npos) << said;
  EXPECT_EQ(said.find("12345"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(, RefusedByTheReceiver, ::testing::Values('X', 'Y'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });

// Ctrl-X in the middle of a download: the sender goes on until it has read
// the cancel, and what it sent until then is file data, not for the
// screen, where it scrolled the outcome away. None of its frames is shown
// after the outcome, and none waits on the line for the terminal.
TEST_F(LrzszTransfer, ACancelledDownloadLeavesNoneOfTheSendersDataForTheScreen) {
  std::string data = big_test_data();
  write_file(root_ / "far" / "big.bin", data);
  cable_->set_paced(true);
  start_far({"sz", "-b", "-q", "big.bin"});
  capture_stdout();
  shared().transfer_protocol = 'Z';
  int result = 0;
  std::thread ours([&result] { result = download_files("dummynam."); });
  ASSERT_TRUE(wait_until_ms([&] { return cable_->from_far() >= data.size() / 4; }, 60000));
  keys_.push({24, 0});
  ours.join();
  EXPECT_NE(result, 0);
  EXPECT_NE(far_result(), 0);  // the sender saw the cancel
  std::string said = captured_stdout();
  size_t outcome = said.find(" Transfer failed: cancelled\r\n");
  ASSERT_NE(outcome, std::string::npos) << said;
  EXPECT_EQ(said.find('\x18', outcome), std::string::npos) << said.size() - outcome << " bytes after the outcome";
  std::string left;
  for (;;) {
    uint8_t buffer[4096];
    size_t got = 0;
    if (platform::serial_read(handle_, buffer, sizeof buffer, &got) != 0 || got == 0) break;
    left.append(reinterpret_cast<char*>(buffer), got);
  }
  EXPECT_EQ(left.find('\x18'), std::string::npos) << left.size() << " bytes left on the line";
}

// How a download is cut off in the middle: the sender is killed and the
// user gives the stalled transfer up, or our line hangs up (the carrier
// drops) and the transfer ends by itself.
struct Cut {
  const char* name;
  bool hang_up;
  char first;  // the protocol of the download that is cut
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class CutDownload : public LrzszTransfer, public ::testing::WithParamInterface<Cut> {};

// A download cut off in the middle: the user is told that the file is
// incomplete and how much of it is kept. Called again, R takes up the
// partial file where it ends: the file is whole and the sender sent only
// about what was missing.
TEST_P(CutDownload, IsReportedItsPartKeptAndRResumesIt) {
  std::string data = big_test_data();
  write_file(root_ / "far" / "big.bin", data);
  const size_t cut = data.size() / 2;
  cable_->cut_far_after(cut);
  start_far({"sz", "-b", "-q", "big.bin"});
  capture_stdout();
  shared().transfer_protocol = GetParam().first;
  int result = 0;
  std::thread ours([&result] { result = download_files("dummynam."); });
  ASSERT_TRUE(wait_until_ms([&] { return cable_->from_far() >= cut; }, 60000));
  if (GetParam().hang_up) cable_->hang_up();
  kill(far_pid_, SIGKILL);  // the remote side is gone in mid-file
  far_result();
  if (!GetParam().hang_up) keys_.push({27, 0});  // the user gives the stalled transfer up
  ours.join();
  EXPECT_NE(result, 0);
  size_t kept = fs::file_size(root_ / "ours" / "big.bin");
  ASSERT_LT(kept, data.size());
  ASSERT_GT(kept, cut / 2);
  std::string said = captured_stdout();
  EXPECT_NE(said.find(" Transfer failed: "), std::string::npos) << said;
  if (!GetParam().hang_up) {
    EXPECT_NE(said.find(" Transfer failed: cancelled\r\n"), std::string::npos) << said;
  }
  EXPECT_NE(said.find(" big.bin is incomplete: " + std::to_string(kept) + " bytes kept"), std::string::npos) << said;
  EXPECT_TRUE(read_file(root_ / "ours" / "big.bin") == data.substr(0, kept));
  // Marked as a part of an offer of the whole size.
  char mark[32] = {};
  EXPECT_GT(getxattr((root_ / "ours" / "big.bin").c_str(), "user.torvane.partial", mark, sizeof mark - 1), 0);
  EXPECT_EQ(std::string(mark), std::to_string(data.size()));
  if (!GetParam().hang_up) {
    EXPECT_TRUE(wait_for_line_given_back());
  }

  connect();  // called again
  start_far({"sz", "-b", "-q", "big.bin"});
  capture_stdout();
  shared().transfer_protocol = 'R';
  EXPECT_EQ(download_files("dummynam."), 0) << captured_stdout();
  EXPECT_EQ(far_result(), 0);
  EXPECT_TRUE(read_file(root_ / "ours" / "big.bin") == data);
  EXPECT_LT(getxattr((root_ / "ours" / "big.bin").c_str(), "user.torvane.partial", mark, sizeof mark), 0);
  // What is missing, with the protocol's escapes and frames (a few per
  // cent on random data), not the whole file again.
  size_t missing = data.size() - kept;
  std::printf("resumed: %zu of %zu bytes were missing, the sender sent %zu\n", missing, data.size(),
              cable_->from_far());
  EXPECT_LT(cable_->from_far(), missing + missing / 10 + 4096);
  EXPECT_NE(captured_stdout().find(" Received big.bin, " + std::to_string(data.size()) + " bytes"), std::string::npos)
      << captured_stdout();
  for (const auto& e : fs::directory_iterator(root_ / "ours"))
    EXPECT_EQ(e.path().filename().string().rfind(".torvane", 0), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(, CutDownload,
                         ::testing::Values(Cut{"SenderKilledAndGivenUp", false, 'R'}, Cut{"LineHungUp", true, 'R'},
                                           Cut{"ZmodemCutThenR", false, 'Z'}),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// The directory of a receiver whose dlfile was killed (its lock is gone):
// what it held comes out at the next Zmodem download, beside the new file.
TEST_F(LrzszTransfer, WhatAKilledReceiverLeftBehindComesOutAtTheNextDownload) {
  fs::create_directories(root_ / "ours" / ".torvane-receiving.Ab12Cd");
  write_file(root_ / "ours" / ".torvane-receiving.Ab12Cd" / "left.bin", "half a file");
  write_file(root_ / "far" / "one.bin", "the next file");
  start_far({"sz", "-b", "-q", "one.bin"});
  shared().transfer_protocol = 'Z';
  EXPECT_EQ(download_files("dummynam."), 0);
  EXPECT_EQ(far_result(), 0);
  EXPECT_EQ(read_file(root_ / "ours" / "left.bin"), "half a file");
  EXPECT_EQ(read_file(root_ / "ours" / "one.bin"), "the next file");
  for (const auto& e : fs::directory_iterator(root_ / "ours"))
    EXPECT_EQ(e.path().filename().string().rfind(".torvane", 0), std::string::npos) << e.path();
}

// With crash recovery a name that is taken is resumed only when a download
// left it incomplete and it is a part of the offered file; names that are
// not plain names in the download directory never land. A hostile batch that also asks to replace
// existing files (sz -y): a path up and out, an absolute path, a hidden
// name, the name of a symbolic link in the download directory that points
// to a file outside whose bytes start the offered file (so that its
// content alone would pass for a part), a file of the user's that is no
// part of the offered one, the user's own copy of the start of the
// offered file, and one plain new file. Only the new file
// lands; everything else is as it was.
TEST_F(LrzszTransfer, WithCrashRecoveryASendersNamesStayInsideAndNothingIsReplaced) {
  std::string data = test_data();
  fs::create_directories(root_ / "far" / "sub");
  fs::create_directories(root_ / "outside");
  write_file(root_ / "far" / "up.bin", "up and out");
  write_file(root_ / "far" / "abs.bin", "absolute");
  write_file(root_ / "far" / ".hidden", "hidden");
  write_file(root_ / "far" / "link.bin", data);
  write_file(root_ / "far" / "mine.bin", data);
  write_file(root_ / "far" / "fine.bin", "a new file");
  const std::string victim = data.substr(0, 10000);
  write_file(root_ / "outside" / "victim.bin", victim);
  fs::create_symlink(root_ / "outside" / "victim.bin", root_ / "ours" / "link.bin");
  const std::string users = "the user's own file";
  write_file(root_ / "ours" / "mine.bin", users);
  // The user's own copy of the start of the offered file: no download left
  // it incomplete, so it is not added to.
  write_file(root_ / "far" / "start.bin", data);
  write_file(root_ / "ours" / "start.bin", victim);
  start_far({"sz", "-b", "-q", "-y", "-f", "../far/up.bin", (root_ / "far" / "abs.bin").string(), ".hidden",
             "link.bin", "mine.bin", "start.bin", "fine.bin"});
  shared().transfer_protocol = 'R';
  capture_stdout();
  EXPECT_EQ(download_files("dummynam."), 0) << captured_stdout();
  if (far_pid_ > 0) kill(far_pid_, SIGKILL);
  far_result();
  EXPECT_EQ(read_file(root_ / "ours" / "fine.bin"), "a new file");
  EXPECT_EQ(read_file(root_ / "outside" / "victim.bin"), victim);
  EXPECT_TRUE(fs::is_symlink(root_ / "ours" / "link.bin"));
  EXPECT_EQ(read_file(root_ / "ours" / "mine.bin"), users);
  EXPECT_EQ(read_file(root_ / "ours" / "start.bin"), victim);
  std::vector<std::string> landed;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    std::string rel = e.path().lexically_relative(root_).string();
    if (rel.rfind("far", 0) == 0 || rel.rfind("outside", 0) == 0) continue;
    landed.push_back(rel);
  }
  std::sort(landed.begin(), landed.end());
  EXPECT_EQ(landed,
            (std::vector<std::string>{"ours", "ours/fine.bin", "ours/link.bin", "ours/mine.bin", "ours/start.bin"}));
}

// A transfer program that is killed before its lrzsz could say anything:
// the user is told how it ended, the remote's sender (real sz, waiting) is
// told to stop, and the line is given back.
TEST_F(LrzszTransfer, AKilledProgramIsReportedAndTheLineGivenBack) {
  write_file(root_ / "far" / "offered.bin", "data nobody takes");
  start_far({"sz", "-b", "offered.bin"});
  ASSERT_TRUE(wait_until_ms([&] { return cable_->from_far() > 0; }, 10000));
  fs::create_directories(root_ / "bin");
  write_file(root_ / "bin" / "dlfile", "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(root_ / "bin" / "dlfile", fs::perms::owner_all);
  setenv("PATH", (root_ / "bin").c_str(), 1);
  capture_stdout();
  shared().transfer_protocol = 'Z';
  EXPECT_NE(download_files("dummynam."), 0);
  EXPECT_NE(captured_stdout().find(" Transfer failed: dlfile.exe ended by signal 9"), std::string::npos)
      << captured_stdout();
  EXPECT_EQ(shared().display_suspended, 0);
  const std::string expected = std::string(kCancelSequence) + "\x11\r\n";
  std::string got;
  wait_until_ms([&] { got += cable_->far_received(); return got.size() >= expected.size(); }, 5000);
  EXPECT_EQ(got, expected);
  int far = far_result();
  EXPECT_NE(far, -1) << "the remote's sz still waits";
  EXPECT_NE(far, 0);
}

TEST_F(LrzszTransfer, ASendersPathStaysInsideTheDownloadDirectory) {
  fs::create_directories(root_ / "far" / "deep");
  write_file(root_ / "far" / "deep" / "evil.bin", "payload");
  std::string dldir = (root_ / "ours" / "dl").string();
  std::snprintf(shared().dldir, sizeof shared().dldir, "%s", dldir.c_str());
  // -f sends the full path as given.
  start_far({"sz", "-b", "-q", "-f", (root_ / "far" / "deep" / "evil.bin").string()});
  shared().transfer_protocol = 'Z';
  download_files("dummynam.");
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.path().filename() != "evil.bin") continue;
    std::string p = e.path().string();
    bool inside = p.rfind((root_ / "ours" / "DL").string() + "/", 0) == 0 || e.path() == root_ / "far" / "deep" / "evil.bin";
    EXPECT_TRUE(inside) << p;
  }
}

// The remote's side of the transfer is told to stop (the cancel sequence)
// before the line goes back with XON, CR, LF.
TEST_F(LrzszTransfer, WithoutTheProgramThePortComesBackAndXonCrLfAreSent) {
  setenv("PATH", "/nonexistent", 1);
  DeviceControlBlock before{};
  ASSERT_EQ(platform::serial_get_dcb(handle_, &before), 0);
  shared().transfer_protocol = 'Z';
  capture_stdout();
  EXPECT_NE(upload_files("nothing.bin"), 0);
  EXPECT_NE(captured_stdout().find(" Transfer failed: ulfile.exe not found"), std::string::npos);
  DeviceControlBlock after{};
  ASSERT_EQ(platform::serial_get_dcb(handle_, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(shared().display_suspended, 0);
  const std::string expected = std::string(kCancelSequence) + "\x11\r\n";
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    got += cable_->far_received();
    usleep(2000);
  }
  EXPECT_EQ(got, expected);
}

// A transfer that cannot run, because its program or the lrzsz program it
// starts is nowhere on PATH: the remote's real sender or receiver, waiting
// already, hears the cancel and ends instead of waiting out its retries.
struct MissingProgramCase {
  const char* what;
  bool upload;
  bool tools_on_path;  // the transfer programs are found, lrzsz is not
  std::vector<std::string> far;
  const char* message;
};

void PrintTo(const MissingProgramCase& c, std::ostream* os) { *os << c.what; }

class MissingProgram : public LrzszTransfer, public ::testing::WithParamInterface<MissingProgramCase> {};

TEST_P(MissingProgram, TheRemotesSideIsCancelled) {
  const MissingProgramCase& c = GetParam();
  fs::create_directories("up");
  write_file("up/sent.bin", "data for nobody");
  write_file(root_ / "far" / "offered.bin", "data nobody takes");
  start_far(c.far);
  // It has spoken (its ZRINIT or ZRQINIT) once it is past the flush of its
  // start, which would throw away a cancel that came before.
  ASSERT_TRUE(wait_until_ms([&] { return cable_->from_far() > 0; }, 10000));
  // The far side has its PATH already; ours loses what the case takes.
  std::string tools = TORVANE_TOOLS_DIR;
  setenv("PATH", c.tools_on_path ? (tools + "/ulfile:" + tools + "/dlfile").c_str() : "/nonexistent", 1);
  shared().transfer_protocol = 'Z';
  capture_stdout();
  EXPECT_NE(c.upload ? upload_files("up\\sent.bin") : download_files("dummynam."), 0);
  std::string screen = captured_stdout();
  EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
  EXPECT_EQ(shared().display_suspended, 0);
  // Ended by the cancel (lrzsz's code for it), not still waiting.
  int far = far_result();
  EXPECT_NE(far, -1) << "the remote's " << c.far[0] << " still waits";
  EXPECT_NE(far, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingProgram,
    ::testing::Values(
        MissingProgramCase{"UploadProgram", true, false, {"rz", "-b"}, " Transfer failed: ulfile.exe not found"},
        MissingProgramCase{"DownloadProgram", false, false, {"sz", "-b", "offered.bin"},
                           " Transfer failed: dlfile.exe not found"},
        MissingProgramCase{"Sender", true, true, {"rz", "-b"}, " Transfer failed"},
        MissingProgramCase{"Receiver", false, true, {"sz", "-b", "offered.bin"}, " Transfer failed"}),
    [](const ::testing::TestParamInfo<MissingProgramCase>& info) { return std::string(info.param.what); });

TEST_F(LrzszTransfer, AnUnlistedLetterRunsNothingAndDebugNamesTheProgram) {
  shared().transfer_protocol = 'R';  // downloads only
  EXPECT_NE(upload_files("x.bin"), 0);
  capture_stdout();
  shared().debug_mode = 1;
  setenv("PATH", "/nonexistent", 1);
  shared().transfer_protocol = 'Z';
  EXPECT_NE(download_files("dummynam."), 0);
  EXPECT_NE(captured_stdout().find("\r\n<< about to call \"dlfile.exe\" >>\r\n"), std::string::npos);
}

// A hostile sender: files named like the transfer programs, executable and
// set-uid at its end. What lands is data only: no execute or set-id bit,
// whatever the Zmodem header says. Into the current directory (no dldir)
// and into the download directory, one transfer per case.
class HostileSender : public LrzszTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileSender, ReceivedFilesNeverKeepExecuteOrSetIdBits) {
  struct Sent {
    const char* name;
    mode_t mode;
  } sent[] = {{"dlfile", 0755}, {"ulfile", 0755}, {"setuid", 04755}, {"setgid", 02775}, {"open", 0666}, {"mine", 0600}};
  std::vector<std::string> args = {"sz", "-b", "-q"};
  for (const Sent& f : sent) {
    write_file(root_ / "far" / f.name, "#!/bin/sh\ntouch " + (root_ / "ran").string() + "\n");
    ASSERT_EQ(chmod((root_ / "far" / f.name).c_str(), f.mode), 0);
    args.push_back(f.name);
  }
  fs::path landing = root_ / "ours";
  if (GetParam()) {
    std::snprintf(shared().dldir, sizeof shared().dldir, "%s", (root_ / "ours" / "dl").string().c_str());
    landing = root_ / "ours" / "DL";
  }
  start_far(args);
  shared().transfer_protocol = 'R';  // as the automatic download
  EXPECT_EQ(download_files("dummynam."), 0);
  if (far_pid_ > 0) kill(far_pid_, SIGKILL);
  far_result();
  for (const Sent& f : sent) {
    struct stat st{};
    ASSERT_EQ(stat((landing / f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 07777 & ~0644, 0u) << f.name << " has mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_mode & 0600, 0600u) << f.name;
  }
}

INSTANTIATE_TEST_SUITE_P(, HostileSender, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithDldir" : "WithoutDldir");
                         });

// A received file has the mode any new file of the user's gets (the umask
// decides, within rw-r--r--), whatever the protocol: a download is served
// or read by the mail system as the user's other files are.
struct ReceivedModeCase {
  const char* what;
  char protocol;
  std::vector<std::string> far;
  const char* name;  // as the user names it (Xmodem) or the sender does
  mode_t umask;
};

void PrintTo(const ReceivedModeCase& c, std::ostream* os) { *os << c.what; }

class ReceivedMode : public LrzszTransfer, public ::testing::WithParamInterface<ReceivedModeCase> {};

TEST_P(ReceivedMode, IsThatOfANewFileUnderTheUsersUmask) {
  const ReceivedModeCase& c = GetParam();
  write_file(root_ / "far" / "sent.bin", test_data());
  ASSERT_EQ(chmod((root_ / "far" / "sent.bin").c_str(), 0644), 0);
  const mode_t old_umask = umask(c.umask);
  start_far(c.far);
  shared().transfer_protocol = c.protocol;
  capture_stdout();
  int result = download_files(c.name);
  std::string screen = captured_stdout();
  umask(old_umask);
  EXPECT_EQ(result, 0) << screen;
  far_result();
  struct stat st{};
  ASSERT_EQ(stat((root_ / "ours" / c.name).c_str(), &st), 0) << screen;
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~c.umask & 0644) << "mode " << std::oct << (st.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedMode,
    ::testing::Values(ReceivedModeCase{"ZmodemUmask022", 'Z', {"sz", "-b", "-q", "sent.bin"}, "sent.bin", 022},
                      ReceivedModeCase{"ZmodemUmask027", 'Z', {"sz", "-b", "-q", "sent.bin"}, "sent.bin", 027},
                      ReceivedModeCase{"RecoveryUmask002", 'R', {"sz", "-b", "-q", "sent.bin"}, "sent.bin", 002},
                      ReceivedModeCase{"YmodemUmask022", 'Y', {"sb", "-b", "-q", "-k", "sent.bin"}, "sent.bin", 022},
                      ReceivedModeCase{"XmodemUmask022", 'C', {"sx", "-b", "-q", "sent.bin"}, "got.bin", 022},
                      ReceivedModeCase{"ZmodemUmask077", 'Z', {"sz", "-b", "-q", "sent.bin"}, "sent.bin", 077}),
    [](const ::testing::TestParamInfo<ReceivedModeCase>& info) { return std::string(info.param.what); });

// A file named dlfile or ulfile that came from a remote, executable, in the
// current directory (where downloads land without dldir) and in the
// download directory, with "." on PATH: the next transfer, the automatic
// download included, runs the installed program, never the remote's file.
struct NextTransfer {
  const char* name;
  bool upload;
  bool dldir;
};

void PrintTo(const NextTransfer& c, std::ostream* os) { *os << c.name; }

class AfterAHostileSender : public LrzszTransfer, public ::testing::WithParamInterface<NextTransfer> {};

TEST_P(AfterAHostileSender, TheRemotesProgramNeverRuns) {
  const NextTransfer& c = GetParam();
  fs::path dl = root_ / "ours" / "DL";
  fs::create_directories(dl);
  for (const fs::path& dir : {root_ / "ours", dl}) {
    for (const char* name : {"dlfile", "dlfile.exe", "ulfile", "ulfile.exe"}) {
      write_file(dir / name, "#!/bin/sh\ntouch " + (root_ / "ran").string() + "\nexit 0\n");
      ASSERT_EQ(chmod((dir / name).c_str(), 0755), 0);
    }
  }
  std::string tools = TORVANE_TOOLS_DIR;
  setenv("PATH", (tools + "/ulfile:" + tools + "/dlfile:" + old_path_ + ":.").c_str(), 1);
  write_file(root_ / "far" / "next.bin", "the next file");
  write_file(root_ / "ours" / "up.bin", "going up");
  if (c.dldir) std::snprintf(shared().dldir, sizeof shared().dldir, "%s", (root_ / "ours" / "dl").string().c_str());
  fs::path arrives = c.upload ? root_ / "far" / "up.bin" : (c.dldir ? dl : root_ / "ours") / "next.bin";
  if (c.upload) {
    // The receiver starts once the sender waits for it (see above).
    shared().transfer_protocol = 'Z';
    int result = -1;
    std::thread ours([&result] { result = upload_files("up.bin"); });
    EXPECT_TRUE(wait_for_grandchild(5000));
    start_far({"rz", "-b", "-q"});
    ours.join();
    EXPECT_EQ(result, 0);
  } else {
    start_far({"sz", "-b", "-q", "next.bin"});
    shared().transfer_protocol = 'R';
    EXPECT_EQ(download_files("dummynam."), 0);
  }
  if (far_pid_ > 0) kill(far_pid_, SIGKILL);
  far_result();
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_TRUE(fs::exists(arrives));
}

INSTANTIATE_TEST_SUITE_P(, AfterAHostileSender,
                         ::testing::Values(NextTransfer{"AutomaticDownload", false, false},
                                           NextTransfer{"DownloadWithDldir", false, true},
                                           NextTransfer{"Upload", true, false}),
                         [](const ::testing::TestParamInfo<NextTransfer>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace torvane
