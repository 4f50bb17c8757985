#include "platform/serial/serial_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "platform/serial/write_tick.h"
#include "platform/serial/xon_xoff.h"
#include "platform/system/exit.h"

namespace platform {

namespace {

// --- device control block bits
constexpr uint8_t kHandshakeDtrMask = 0x03;   // 00 DTR off, 01 DTR on, 10 DTR input handshake
constexpr uint8_t kHandshakeDtrOn = 0x01;
constexpr uint8_t kHandshakeCtsOut = 0x08;
constexpr uint8_t kFlowAutoTransmit = 0x01;   // we obey XON/XOFF from the line
constexpr uint8_t kFlowAutoReceive = 0x02;    // we send XON/XOFF as our buffer fills
constexpr uint8_t kFlowRtsMask = 0xC0;        // 00 RTS off, 01 RTS on, 10 RTS input handshake
constexpr uint8_t kFlowRtsOn = 0x40;
constexpr uint8_t kFlowRtsHandshake = 0x80;
constexpr uint8_t kTimeoutModeMask = 0x06;
constexpr uint8_t kTimeoutNormal = 0x02;
constexpr uint8_t kTimeoutWaitSomething = 0x04;
constexpr uint8_t kTimeoutNoWait = 0x06;

// --- modem input signal bits
constexpr uint8_t kSignalCts = 0x10;
constexpr uint8_t kSignalDsr = 0x20;
constexpr uint8_t kSignalRing = 0x40;

// --- modem control bits
constexpr uint8_t kControlDtr = 0x01;
constexpr uint8_t kControlRts = 0x02;

// What the receive and transmit queue queries report as capacity.
constexpr uint16_t kQueueSize = 4096;
// The backend's own receive buffer stops draining the descriptor here, so a
// caller that only polls the counts cannot make it grow without bound.
constexpr size_t kReceiveBufferCap = 64 * 1024;
// A write gives up when the line accepts nothing for this long (or for the
// write time-out of the control block, when that is longer): a stalled line
// (XOFF, dropped CTS, a peer not reading) must not hang the sender forever,
// but a peer that is only slow for a moment (busy with its disk) must not
// lose data either, so this is far above the block's tenth of a second.
constexpr int kWriteStallFloorMs = 10000;
// A blocking write looks at the stall this many times per stall time: it
// gives up between one stall time and an eighth more after the last byte.
constexpr long kStallTicks = 8;

thread_local std::string last_error;

constexpr char kSystemLockDir[] = "/var/lock";

struct RateEntry {
  uint32_t rate;
  speed_t speed;
};

constexpr RateEntry kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

std::string errno_text(int err) { return std::strerror(err); }

// ---------------------------------------------------------------- lock files

std::mutex lock_mutex;
std::string lock_dir_override;
std::set<std::string>& held_locks() {
  static std::set<std::string> held;
  return held;
}
bool lock_cleanup_registered = false;

void remove_held_locks() {
  std::lock_guard<std::mutex> lock(lock_mutex);
  for (const std::string& path : held_locks()) ::unlink(path.c_str());
  held_locks().clear();
}

void remove_held_locks_at_exit() { remove_held_locks(); }

// The PID in a lock file: HDB style ASCII ("%10d\n"); old binary locks (a
// 4-byte int) are read too. 0 when the file holds neither.
pid_t read_lock_pid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  if (end != buf && pid > 0 && pid <= INT_MAX) return static_cast<pid_t>(pid);
  if (n == 4) {
    int32_t binary;
    std::memcpy(&binary, buf, 4);
    if (binary > 0) return binary;
  }
  return 0;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The lock directory has to be there: without a lock file a second copy
// of the program (or uucico, or another terminal program) opens the same
// port and both run on it. A missing one is made when its parent is there
// and lets us: the system's own as the system makes it (/run/lock, which
// /var/lock is on Debian: writable by all, sticky), a configured one for
// its owner. 0, or an errno value with last_error naming the directory.
int ensure_lock_dir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    last_error = "Lock directory " + dir + " is not a directory: the port is not opened without its lock";
    return ENOTDIR;
  }
  bool system_dir = dir == kSystemLockDir;
  if (::mkdir(dir.c_str(), system_dir ? 01777 : 0755) == 0) {
    if (system_dir) ::chmod(dir.c_str(), 01777);  // the umask took bits away
    return 0;
  }
  int err = errno_or(EIO);
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // made meanwhile
  last_error = "Lock directory " + dir + " does not exist and cannot be made (" + errno_text(err) +
               "): the port is not opened without its lock";
  return err;
}

// Takes the lock file for a device. 0 with *lock_path set, kSerialBusy
// when a live process holds it, or an errno value.
int take_lock(const std::string& device_path, std::string* lock_path) {
  lock_path->clear();
  std::string dir = serial_lock_dir();
  if (int rc = ensure_lock_dir(dir); rc != 0) return rc;
  std::string name = serial_lock_path(device_path);
  pid_t self = ::getpid();

  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(self));
  static std::atomic<unsigned> serial_no{0};
  char tmp_name[64];
  std::snprintf(tmp_name, sizeof tmp_name, "/LTMP.%d.%u", static_cast<int>(self), serial_no++);
  std::string tmp = dir + tmp_name;

  std::lock_guard<std::mutex> lock(lock_mutex);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Written under a temporary name and linked into place, so that another
    // process never reads a half-written lock.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno_or(EIO);
      last_error = "Cannot create lock file in " + dir + ": " + errno_text(err);
      return err;
    }
    bool wrote = ::write(fd, text, 11) == 11;
    ::close(fd);
    int linked = wrote ? ::link(tmp.c_str(), name.c_str()) : -1;
    int link_err = errno;
    ::unlink(tmp.c_str());
    if (!wrote) {
      last_error = "Cannot write lock file " + tmp;
      return EIO;
    }
    if (linked == 0) {
      held_locks().insert(name);
      if (!lock_cleanup_registered) {
        lock_cleanup_registered = true;
        at_exit_process(remove_held_locks);
        std::atexit(remove_held_locks_at_exit);  // an ordinary exit() too
      }
      *lock_path = name;
      return 0;
    }
    if (link_err != EEXIST) {
      last_error = "Cannot create lock file " + name + ": " + errno_text(link_err);
      return link_err;
    }
    pid_t holder = read_lock_pid(name);
    bool ours_now = holder == self && held_locks().count(name) != 0;
    if (holder > 0 && (ours_now || (holder != self && process_alive(holder)))) {
      char msg[256];
      // Two lines: the error line is cut at the screen's width, and the
      // lock file's name is what the user needs to clear a stuck lock.
      std::snprintf(msg, sizeof msg, "Device %s is in use by process %d\nIts lock file: %s", device_path.c_str(),
                    static_cast<int>(holder), name.c_str());
      last_error = msg;
      return kSerialBusy;
    }
    // A stale lock: its process is gone (or the file names none).
    ::unlink(name.c_str());
  }
  last_error = "Cannot take lock file " + name;
  return kSerialBusy;
}

// A second open file description of the tty just opened as fd, blocking
// and for writes only (see write_blocking), or -1. It shares the tty and
// its settings with fd but not fd's flags, so the reads on fd stay
// non-blocking, and a child lent fd that changes them changes nothing
// here; it is never lent itself. Opened non-blocking, so that a line
// without carrier does not hold the open, and made blocking after. None
// for a pty master: a second open of its path would make a new pty.
int open_write_descriptor(const std::string& path, int fd) {
  int pty_number = 0;
  if (::ioctl(fd, TIOCGPTN, &pty_number) == 0) return -1;
  int w = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (w < 0) return -1;
  struct stat first{}, second{};
  int flags = ::fcntl(w, F_GETFL);
  if (::fstat(fd, &first) != 0 || ::fstat(w, &second) != 0 || first.st_rdev != second.st_rdev || flags < 0 ||
      ::fcntl(w, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(w);
    return -1;
  }
  return w;
}

void release_lock(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(lock_mutex);
  if (held_locks().erase(path) != 0) ::unlink(path.c_str());
}

// ---------------------------------------------------------------- the backend

class TtySerial : public SerialBackend {
 public:
  // settings_ours: the backend opened the line and set it up, so nobody
  // else reads it or relies on its termios while the program has it; only
  // then does the backend obey XON/XOFF itself (flow_emulation_allowed_).
  // write_fd: a blocking descriptor of its own on the same tty, for writes
  // only, or -1 (see write_blocking); the backend closes it.
  TtySerial(int fd, bool owns_fd, std::string lock_path, bool settings_ours, int write_fd = -1)
      : fd_(fd),
        write_fd_(write_fd),
        owns_fd_(owns_fd),
        lock_path_(std::move(lock_path)),
        flow_emulation_allowed_(settings_ours) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    interrupt_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    arrival_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The block describes the line as it is, so that a caller that saves
    // it and sets it back changes nothing.
    dcb_ = DeviceControlBlock{10, 10, kHandshakeDtrOn, kFlowRtsOn, kTimeoutWaitSomething, 0, 0, 0x11, 0x13};
    // A pty master is the far end of a null-modem cable: the settings made
    // through it would land on the other side's tty (the slave's termios),
    // under the program using it. Its line settings are kept here instead.
    int pty_number = 0;
    if (::ioctl(fd_, TIOCGPTN, &pty_number) == 0) {
      pty_master_ = true;
      termios found{};
      ::tcgetattr(fd_, &found);
      cfmakeraw(&shadow_);
      shadow_.c_cflag |= CLOCAL | CREAD;
      cfsetispeed(&shadow_, cfgetispeed(&found));
      cfsetospeed(&shadow_, cfgetospeed(&found));
    }
    termios t{};
    if (get_termios(&t) == 0) {
      if (t.c_cflag & CRTSCTS) dcb_.handshake |= kHandshakeCtsOut;
      if (t.c_iflag & IXON) dcb_.flow |= kFlowAutoTransmit;
      if (t.c_iflag & IXOFF) dcb_.flow |= kFlowAutoReceive;
      dcb_.xon_char = t.c_cc[VSTART];
      dcb_.xoff_char = t.c_cc[VSTOP];
    }
    modem_out_ = kControlDtr | kControlRts;
    if (pty_master_) flow_emulation_allowed_ = false;  // its line discipline never obeyed XON/XOFF
    make_nonblocking();
  }

  ~TtySerial() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (interrupt_fd_ >= 0) ::close(interrupt_fd_);
    if (arrival_fd_ >= 0) ::close(arrival_fd_);
  }

  int read(uint8_t* buffer, size_t n, size_t* got) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    if (n == 0) {
      *got = 0;
      return 0;
    }
    ensure_nonblocking();
    DeviceControlBlock dcb = current_dcb();
    uint8_t mode = dcb.timeout_flags & kTimeoutModeMask;
    int timeout_ms = std::max(10, static_cast<int>(dcb.read_timeout) * 10);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

    size_t have = 0;
    bool hung_up = false;
    for (;;) {
      size_t before = have;
      bool finished = false;
      {
        std::lock_guard<std::mutex> lock(rx_mutex_);
        // What our buffer holds already answers the read without a look at
        // the kernel (a caller that asked for the queue count just drained
        // it); the rest waits there for the next drain.
        if (rx_.size() < n - have) drain_locked();
        size_t take = std::min(n - have, rx_.size());
        std::copy(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take), buffer + have);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        have += take;
        finished = have == n || mode == kTimeoutNoWait || (mode != kTimeoutNormal && have > 0);
        // From here until the poll below another thread's query may move
        // the kernel's bytes into rx_: the descriptor then stays quiet, so
        // that thread tells us through arrival_fd_ instead. A signal left
        // from an earlier wait is cleared first, under the same lock.
        if (!finished) {
          clear_arrival_locked();
          ++waiting_readers_;
        }
      }
      if (finished) break;
      int remaining = remaining_ms(deadline);
      bool stop = remaining <= 0;
      if (!stop && hung_up && have == before) {
        // The other side is gone: nothing will come, but the caller still
        // gets its time-out rather than a busy loop.
        wait_wake(remaining);
        stop = true;
      }
      if (!stop) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {arrival_fd_, POLLIN, 0}};
        int r = ::poll(fds, 3, remaining);
        if (r < 0 && errno != EINTR) stop = true;
        if (fds[1].revents != 0) stop = true;  // closing
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) hung_up = true;
      }
      {
        std::lock_guard<std::mutex> lock(rx_mutex_);
        --waiting_readers_;
      }
      if (stop) {
        // Bytes another thread drained just before the time-out are still
        // the caller's.
        std::lock_guard<std::mutex> lock(rx_mutex_);
        size_t take = std::min(n - have, rx_.size());
        std::copy(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take), buffer + have);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(take));
        have += take;
        break;
      }
    }
    *got = have;
    return 0;
  }

  int write(const uint8_t* data, size_t n, size_t* written) override {
    int stall_ms = std::max(kWriteStallFloorMs, static_cast<int>(current_dcb().write_timeout) * 10);
    return write_waiting(data, n, written, stall_ms);
  }

  int write_brief(const uint8_t* data, size_t n, size_t* written, int wait_ms) override {
    return write_waiting(data, n, written, std::max(0, wait_ms));
  }

  void close() override {
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      if (closed_) return;
      closed_ = true;
      uint64_t one = 1;
      if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // Nothing to do: the callers' polls also end by their time-outs.
      }
      if (write_fd_ >= 0) {
        // A blocking write that has not yet gone into the kernel finds the
        // descriptor non-blocking and comes back at once; one sleeping
        // there is woken by the signal. The writer registers under this
        // lock, so it is either known here or sees closed_.
        writes_stopped_.store(true);
        int flags = ::fcntl(write_fd_, F_GETFL);
        if (flags >= 0) ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
        if (blocking_writer_) ::pthread_kill(blocking_writer_thread_, write_wake_signal());
      }
      idle_.wait(lock, [this] { return active_ == 0; });
    }
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
    if (owns_fd_) {
      // Hang up: drop DTR now, and let the last close of the device drop it
      // for good (HUPCL), whatever a child program left in the settings.
      int bits = TIOCM_DTR;
      ::ioctl(fd_, TIOCMBIC, &bits);
      {
        // The device keeps its settings after us: they say XON/XOFF where
        // the program asked for it, as if the kernel had obeyed it all along.
        std::lock_guard<std::mutex> lock(rx_mutex_);
        give_flow_control_to_kernel_locked();
      }
      termios t{};
      if (get_termios(&t) == 0 && (t.c_cflag & HUPCL) == 0) {
        t.c_cflag |= HUPCL;
        set_termios(t);
      }
      ::close(fd_);
    } else {
      ::ioctl(fd_, TIOCNXCL);
    }
    release_lock(lock_path_);
    lock_path_.clear();
  }

  int set_bit_rate(uint16_t rate) override { return set_speed(rate); }
  int set_ext_bit_rate(uint32_t rate, uint8_t) override { return set_speed(rate); }

  int get_ext_bit_rate(ExtBitRate* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    termios t{};
    if (get_termios(&t) != 0) return errno_or(EIO);
    *out = ExtBitRate{tty_rate_of_speed(cfgetospeed(&t)), 50, 921600};
    return 0;
  }

  int set_line_control(const LineControlRecord& lc) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    termios t{};
    if (get_termios(&t) != 0) return errno_or(EIO);
    int rc = tty_apply_line_control(&t, lc);
    if (rc != 0) return rc;
    return set_termios(t) == 0 ? 0 : errno_or(EIO);
  }

  int get_line_control(LineControlRecord* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    termios t{};
    if (get_termios(&t) != 0) return errno_or(EIO);
    *out = tty_line_control_of(t);
    return 0;
  }

  int set_modem_control(uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    // A bit may not be asked on and off at once.
    if ((on_mask & ~off_mask & (kControlDtr | kControlRts)) != 0) return EINVAL;
    int rc = apply_modem_lines(on_mask & (kControlDtr | kControlRts),
                               static_cast<uint8_t>(~off_mask) & (kControlDtr | kControlRts));
    if (rc == 0 && error_word) *error_word = 0;
    return rc;
  }

  // Restarts our output as an XON from the line would, where the backend
  // obeys XON/XOFF itself; the line discipline's own XOFF stop stays for its
  // XON, as it always did.
  int start_transmit() override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    if (pty_master_) return 0;
    std::lock_guard<std::mutex> lock(rx_mutex_);
    held_by_xoff_ = false;
    if (::tcflow(fd_, TCOON) == 0 || errno == ENOTTY || errno == EINVAL) return 0;
    return errno_or(EIO);
  }

  int set_dcb(const DeviceControlBlock& dcb) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    {
      // Under the receive lock: no drain runs while the line discipline and
      // the backend hand XON/XOFF over, so no flow character slips through
      // as data or is obeyed twice.
      std::lock_guard<std::mutex> lock(rx_mutex_);
      termios t{};
      if (get_termios(&t) != 0) return errno_or(EIO);
      tty_apply_dcb(&t, dcb);
      // The line is the program's again after this (a lender's child has
      // ended), so the backend obeys XON/XOFF itself when it may.
      const bool emulate = flow_emulation_allowed_ && (dcb.flow & kFlowAutoTransmit) != 0;
      if (emulate) t.c_iflag &= ~IXON;
      if (set_termios(t) != 0) return errno_or(EIO);
      if (!emulate && held_by_xoff_) {
        // Output held by an XOFF runs again once XON/XOFF is no longer
        // obeyed, as the line discipline does when IXON is switched off.
        held_by_xoff_ = false;
        ::tcflow(fd_, TCOON);
      }
      flow_emulated_.store(emulate);
      xon_char_ = dcb.xon_char;
      xoff_char_ = dcb.xoff_char;
    }
    {
      std::lock_guard<std::mutex> lock(dcb_mutex_);
      dcb_ = dcb;
    }
    // A write waiting in the kernel goes on in the way that watches for
    // the XON.
    if (flow_emulated_.load()) wake_blocking_writer();
    // A lender sets the control block back once its child has ended: the
    // flags are made ours once more and then taken as known again.
    if (lent_.load()) {
      make_nonblocking();
      lent_.store(false);
    }
    // The line states the block names; the handshake modes leave the lines
    // to the driver.
    uint8_t on = 0, off = 0;
    uint8_t dtr = dcb.handshake & kHandshakeDtrMask;
    if (dtr == kHandshakeDtrOn) on |= kControlDtr;
    if (dtr == 0) off |= kControlDtr;
    uint8_t rts = dcb.flow & kFlowRtsMask;
    if (rts == kFlowRtsOn) on |= kControlRts;
    if (rts == 0) off |= kControlRts;
    return apply_modem_lines(on, off);
  }

  int get_dcb(DeviceControlBlock* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    *out = current_dcb();
    return 0;
  }

  int get_modem_input(uint8_t* signals) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
      uint8_t s = 0;
      if (bits & TIOCM_CTS) s |= kSignalCts;
      if (bits & TIOCM_DSR) s |= kSignalDsr;
      if (bits & TIOCM_RNG) s |= kSignalRing;
      if (bits & TIOCM_CAR) s |= kCarrierDetect;
      *signals = s;
      return 0;
    }
    if (errno == EIO) {
      // The line hung up under us (a pty slave whose master is gone).
      *signals = 0;
      return 0;
    }
    if (errno != ENOTTY && errno != EINVAL) return errno_or(EIO);
    // A pty: the lines of a null-modem cable whose other end is open.
    pollfd p{fd_, 0, 0};
    ::poll(&p, 1, 0);
    bool other_side_open = (p.revents & POLLHUP) == 0;
    *signals = other_side_open ? static_cast<uint8_t>(kCarrierDetect | kSignalCts | kSignalDsr) : 0;
    return 0;
  }

  // Only a device the backend opened by name is told of: a descriptor it
  // was lent belongs to whoever made it.
  std::string connection_lost() override {
    Op op(this);
    if (!op.ok || device_name_.empty()) return {};
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0) return {};
    return "the device " + device_name_ + " went away (unplugged or hung up)";
  }

  void set_device_name(std::string name) { device_name_ = std::move(name); }

  int get_receive_queue(QueueCount* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    // Asked between every two packets of a transfer: the drain's own read
    // tells what the kernel holds (an empty line costs that one call, the
    // same as asking for the count), and a line with data saves the count.
    int in_kernel = 0;
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(rx_mutex_);
      ensure_nonblocking();
      drain_locked();
      // Only a full buffer leaves bytes behind that were there already.
      if (rx_.size() >= kReceiveBufferCap && (::ioctl(fd_, FIONREAD, &in_kernel) != 0 || in_kernel < 0))
        in_kernel = 0;
      waiting = rx_.size();
    }
    waiting += static_cast<size_t>(in_kernel);
    *out = QueueCount{static_cast<uint16_t>(std::min<size_t>(waiting, 0xFFFF)), kQueueSize};
    return 0;
  }

  int get_transmit_queue(QueueCount* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return errno_or(EIO);
    *out = QueueCount{static_cast<uint16_t>(std::clamp(queued, 0, 0xFFFF)), kQueueSize};
    return 0;
  }

  int get_event_word(uint16_t* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    std::lock_guard<std::mutex> lock(rx_mutex_);
    ensure_nonblocking();
    drain_locked();
    *out = arrived_ ? kEventCharReceived : 0;
    arrived_ = false;
    return 0;
  }

  int child_fd() override {
    Op op(this);
    if (!op.ok) return -1;
    // The child may clear O_NONBLOCK: from now on every read and write
    // looks at the flags again, until the lender sets the line back.
    lent_.store(true);
    // A write asleep in the kernel holds the tty's write lock for all of
    // it, and the child's writes would queue behind it: the rest of ours
    // goes the non-blocking way.
    wake_blocking_writer();
    // The child reads the descriptor itself: the line discipline obeys
    // XON/XOFF for it. What came before is taken in here first, the flow
    // characters obeyed and the rest left for take_buffered.
    std::lock_guard<std::mutex> lock(rx_mutex_);
    if (flow_emulated_.load()) {
      drain_locked();
      give_flow_control_to_kernel_locked();
    }
    return fd_;
  }

  int take_buffered(std::string* out) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    std::lock_guard<std::mutex> lock(rx_mutex_);
    out->append(rx_.begin(), rx_.end());
    rx_.clear();
    return 0;
  }

  // Waits in poll on the line, so that a byte is seen the moment it comes;
  // nothing is read, so a borrower of the line finds every byte there.
  int wait_input(int timeout_ms) override {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (int wait_ms = timeout_ms;; wait_ms = timeout_ms < 0 ? -1 : remaining_ms_up(deadline)) {
      {
        // Counted as a waiting reader from the look at rx_ on: a queue query
        // on another thread that moves the kernel's bytes into rx_ meanwhile
        // leaves the descriptor quiet, and wakes us through arrival_fd_.
        std::lock_guard<std::mutex> lock(rx_mutex_);
        clear_arrival_locked();
        if (!rx_.empty()) return 0;
        ++waiting_readers_;
      }
      int r = 0;
      pollfd fds[4] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}, {arrival_fd_, POLLIN, 0}};
      if (!interrupted_.exchange(false)) {
        r = ::poll(fds, 4, wait_ms);
      } else {
        fds[2].revents = POLLIN;
        r = 1;
      }
      {
        std::lock_guard<std::mutex> lock(rx_mutex_);
        --waiting_readers_;
        if (!rx_.empty()) return 0;
      }
      if (r > 0 && fds[2].revents != 0) {
        uint64_t count = 0;
        if (::read(interrupt_fd_, &count, sizeof count) < 0) {
          // Already taken by another waiter: the wait ends all the same.
        }
        interrupted_.store(false);
        return 1;
      }
      // A hung-up line (a USB adapter pulled out, a pty whose other side
      // closed) stays readable for ever with nothing to read: only what is
      // really there counts as input.
      bool gone = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
      if (r > 0 && (fds[0].revents & POLLIN) != 0) {
        if (!flow_emulated_.load() && !gone) return 0;
        // The backend obeys XON/XOFF itself: flow characters alone are no
        // byte for the caller, and the wait goes on once they are obeyed.
        std::lock_guard<std::mutex> lock(rx_mutex_);
        drain_locked();
        if (!rx_.empty()) return 0;
        if (!gone) {
          if (fds[1].revents == 0 && (timeout_ms < 0 || remaining_ms_up(deadline) > 0)) continue;
          return 1;
        }
      }
      if (r > 0 && fds[1].revents == 0 && gone) {
        // A line whose other side is gone reports that at once, every time:
        // the caller still gets its time-out rather than a busy loop.
        pollfd quiet[2] = {{wake_fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
        ::poll(quiet, 2, wait_ms);
      }
      return 1;
    }
  }

  void interrupt_wait() override {
    interrupted_.store(true);
    uint64_t one = 1;
    if (interrupt_fd_ >= 0 && ::write(interrupt_fd_, &one, sizeof one) < 0) {
      // The counter is full: a wake-up is pending anyway.
    }
  }

 private:
  // Writes until all is out or the line has taken nothing for stall_ms.
  int write_waiting(const uint8_t* data, size_t n, size_t* written, int stall_ms) {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    ensure_nonblocking();
    std::lock_guard<std::mutex> serialise(write_mutex_);  // each write whole
    // An XOFF that came while nobody read the line is obeyed before a byte
    // goes out: the line discipline would have obeyed it on arrival.
    take_in_flow_characters();
    size_t done = 0;
    // The stall is counted from the last byte the line took, however often
    // incoming bytes end a wait before.
    auto stall_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
    bool may_block = write_fd_ >= 0 && stall_ms > 0;
    while (done < n) {
      ssize_t w = ::write(fd_, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        stall_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
        // A short write filled the kernel's buffer: the next one would only
        // find it full, so wait for room first.
        if (done == n) break;
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno != EAGAIN) {
        if (done == 0) return errno_or(EIO);
        break;
      }
      // What fits went out at once (a key, a packet); the rest of a long
      // write waits in the kernel, unless the backend has to watch the
      // incoming bytes for an XON meanwhile or a child may have the line.
      if (may_block && !flow_emulated_.load(std::memory_order_relaxed) && !lent_.load(std::memory_order_relaxed)) {
        may_block = false;
        auto last_progress = stall_deadline - std::chrono::milliseconds(stall_ms);
        int error = 0;
        BlockingEnd end = write_blocking(data, n, &done, stall_ms, &last_progress, &error);
        if (end == BlockingEnd::failed) {
          if (done == 0) return error;
          break;
        }
        if (end != BlockingEnd::fall_back) break;
        stall_deadline = last_progress + std::chrono::milliseconds(stall_ms);
        // An XOFF may have come while the kernel wrote for us.
        take_in_flow_characters();
        continue;
      }
      // A line held by an XOFF that we obey ourselves waits for the XON
      // among the bytes that come in, as well as for room.
      const bool watch_input = flow_may_come_in();
      pollfd fds[2] = {{fd_, static_cast<short>(POLLOUT | (watch_input ? POLLIN : 0)), 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, watch_input ? remaining_ms_up(stall_deadline) : stall_ms);
      if (r == 0 || fds[1].revents != 0) break;
      if (r < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        if (done == 0) return EIO;
        break;
      }
      if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & POLLIN) != 0) {
        take_in_flow_characters();
        // Data that is no flow character waits in our buffer for a reader;
        // the wait goes on without the descriptor's input once that is full.
        continue;
      }
    }
    *written = done;
    return 0;
  }

  enum class BlockingEnd {
    done,       // all written, the line stalled, or the port is closing
    fall_back,  // the rest is for the non-blocking write (flow or lending changed, no tick)
    failed,     // the write failed: *error
  };

  // The rest of a write on the blocking descriptor: one system call for
  // all of it, the kernel waiting for room itself, rather than a write and a
  // poll for every time the line makes room. The thread's tick ends the
  // write now and then, so that a line that takes nothing for stall_ms is
  // given up; a close ends it at once (see close). *last_progress: when the
  // line last took a byte, kept up to date.
  BlockingEnd write_blocking(const uint8_t* data, size_t n, size_t* done, int stall_ms,
                             std::chrono::steady_clock::time_point* last_progress, int* error) {
    // The tick first: it installs the wake-up signal's handler. A closer
    // that signalled this thread before that would end the whole process
    // (the signal's default action), so the thread makes itself known to
    // closers only once the signal is harmless. Without a tick nobody
    // signals it: the poll loop does the write.
    if (!write_tick_start(std::max<long>(1, static_cast<long>(stall_ms) * 1000000L / kStallTicks)))
      return BlockingEnd::fall_back;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (closed_) {
        write_tick_stop();
        return BlockingEnd::done;
      }
      blocking_writer_ = true;
      blocking_writer_thread_ = ::pthread_self();
    }
    const auto stall = std::chrono::milliseconds(stall_ms);
    BlockingEnd end = BlockingEnd::done;
    while (*done < n) {
      if (writes_stopped_.load(std::memory_order_relaxed)) break;
      // The line changed hands or XON/XOFF became the backend's to obey
      // while the write went on: the rest goes the way that watches it.
      if (flow_emulated_.load(std::memory_order_relaxed) || lent_.load(std::memory_order_relaxed)) {
        end = BlockingEnd::fall_back;
        break;
      }
      ssize_t w = ::write(write_fd_, data + *done, n - *done);
      if (w > 0) {
        *done += static_cast<size_t>(w);
        *last_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (w < 0 && errno == EINTR) {
        // A tick with nothing taken since the last return: the writes
        // follow one another, so nothing since *last_progress.
        if (std::chrono::steady_clock::now() - *last_progress >= stall) break;
        continue;
      }
      if (w < 0 && errno == EAGAIN) break;  // only a close makes the descriptor non-blocking
      if (w == 0) {
        end = BlockingEnd::fall_back;  // never from a tty; the poll loop waits instead of a spin
        break;
      }
      *error = errno_or(EIO);
      end = BlockingEnd::failed;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      blocking_writer_ = false;
    }
    // After the closer can no longer send it: a wake-up signal on its way
    // is taken at the return of this call, in this thread, not in a later
    // system call somewhere else in the program.
    write_tick_stop();
    return end;
  }

  // Ends the wait of a write_blocking on another thread, which then looks
  // at the flow and the lending again.
  void wake_blocking_writer() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (blocking_writer_) ::pthread_kill(blocking_writer_thread_, write_wake_signal());
  }

  // What came in moves to our buffer, its XON and XOFF obeyed on the way;
  // nothing when the backend does not obey them itself.
  void take_in_flow_characters() {
    if (!flow_emulated_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(rx_mutex_);
    drain_locked();
  }

  // Whether a write held by an XOFF is to watch the descriptor's input for
  // the XON: while the backend obeys XON/XOFF and has room to take in what
  // comes before it.
  bool flow_may_come_in() {
    if (!flow_emulated_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(rx_mutex_);
    return rx_.size() < kReceiveBufferCap;
  }

  // Every operation runs inside one of these; close waits for them to end.
  struct Op {
    explicit Op(TtySerial* s) : self(s) {
      std::lock_guard<std::mutex> lock(s->state_mutex_);
      ok = !s->closed_;
      if (ok) ++s->active_;
    }
    ~Op() {
      if (!ok) return;
      std::lock_guard<std::mutex> lock(self->state_mutex_);
      if (--self->active_ == 0) self->idle_.notify_all();
    }
    TtySerial* self;
    bool ok = false;
  };

  static int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  }

  // As remaining_ms, rounded up: a wait that ends a little before its
  // deadline would only make its caller wait once more for the rest.
  static int remaining_ms_up(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  }

  void wait_wake(int ms) {
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
  }

  int get_termios(termios* t) {
    if (!pty_master_) return ::tcgetattr(fd_, t);
    std::lock_guard<std::mutex> lock(dcb_mutex_);
    *t = shadow_;
    return 0;
  }

  int set_termios(const termios& t) {
    if (!pty_master_) return ::tcsetattr(fd_, TCSANOW, &t);
    std::lock_guard<std::mutex> lock(dcb_mutex_);
    shadow_ = t;
    return 0;
  }

  void make_nonblocking() {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

  // The descriptor is ours alone while it is not lent, and we set
  // O_NONBLOCK on it once: only a child that was given it may have changed
  // the flags since, so only then are they looked at again.
  void ensure_nonblocking() {
    if (lent_.load(std::memory_order_relaxed)) make_nonblocking();
  }

  DeviceControlBlock current_dcb() {
    std::lock_guard<std::mutex> lock(dcb_mutex_);
    return dcb_;
  }

  // Moves what the kernel holds into our buffer; any byte sets the event bit
  // and wakes a reader that waits in poll for the descriptor.
  void drain_locked() {
    uint8_t chunk[4096];
    while (rx_.size() < kReceiveBufferCap) {
      size_t room = std::min(sizeof chunk, kReceiveBufferCap - rx_.size());
      ssize_t r = ::read(fd_, chunk, room);
      if (r > 0) {
        size_t kept = static_cast<size_t>(r);
        if (flow_emulated_.load(std::memory_order_relaxed)) kept = obey_flow_characters_locked(chunk, kept);
        // A chunk of flow characters alone is no arrival.
        if (kept == 0) {
          if (static_cast<size_t>(r) < room) break;
          continue;
        }
        rx_.insert(rx_.end(), chunk, chunk + kept);
        arrived_ = true;
        if (waiting_readers_ > 0) {
          arrival_signalled_ = true;
          uint64_t one = 1;
          if (::write(arrival_fd_, &one, sizeof one) < 0) {
            // Only a counter at its limit refuses: a wake-up is pending then.
          }
        }
        // A short read took all there was; what comes later is read then.
        if (static_cast<size_t>(r) < room) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;  // EAGAIN, end of file, or EIO of a hung-up pty
    }
  }

  // Takes the XON and XOFF characters out of a chunk just read and stops or
  // restarts our output as the last of them says; returns the bytes kept.
  // tcflow stops a UART's transmitter and a pty's writes at once, as the
  // line discipline does on an XOFF it obeys itself.
  size_t obey_flow_characters_locked(uint8_t* chunk, size_t n) {
    FlowSignal last = FlowSignal::none;
    size_t kept = take_out_flow_characters(chunk, n, xon_char_, xoff_char_, &last);
    if (last == FlowSignal::xoff && !held_by_xoff_) {
      held_by_xoff_ = true;
      ::tcflow(fd_, TCOOFF);
    } else if (last == FlowSignal::xon && held_by_xoff_) {
      held_by_xoff_ = false;
      ::tcflow(fd_, TCOON);
    }
    return kept;
  }

  // Hands XON/XOFF back to the line discipline: IXON into the termios, and
  // output that an XOFF held started again, since the kernel restarts on a
  // later XON only what it stopped itself, never a stop made with tcflow.
  void give_flow_control_to_kernel_locked() {
    if (!flow_emulated_.load()) return;
    flow_emulated_.store(false);
    termios t{};
    if (get_termios(&t) == 0) {
      t.c_iflag |= IXON;
      set_termios(t);
    }
    if (held_by_xoff_) {
      held_by_xoff_ = false;
      ::tcflow(fd_, TCOON);
    }
  }

  void clear_arrival_locked() {
    if (!arrival_signalled_) return;
    arrival_signalled_ = false;
    uint64_t count = 0;
    if (::read(arrival_fd_, &count, sizeof count) < 0) {
      // EAGAIN: a reader's poll has taken the signal already.
    }
  }

  int set_speed(uint32_t rate) {
    Op op(this);
    if (!op.ok) return kSerialInvalidHandle;
    speed_t speed = tty_speed_constant(rate);
    if (speed == 0) return EINVAL;
    termios t{};
    if (get_termios(&t) != 0) return errno_or(EIO);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return set_termios(t) == 0 ? 0 : errno_or(EIO);
  }

  // Raises and drops DTR/RTS; a pty has no such lines and takes it as done.
  int apply_modem_lines(uint8_t on, uint8_t off) {
    auto bits_of = [](uint8_t m) {
      int b = 0;
      if (m & kControlDtr) b |= TIOCM_DTR;
      if (m & kControlRts) b |= TIOCM_RTS;
      return b;
    };
    int set = bits_of(on), clear = bits_of(off);
    if (set && ::ioctl(fd_, TIOCMBIS, &set) != 0 && errno != ENOTTY && errno != EINVAL) return errno_or(EIO);
    if (clear && ::ioctl(fd_, TIOCMBIC, &clear) != 0 && errno != ENOTTY && errno != EINVAL) return errno_or(EIO);
    std::lock_guard<std::mutex> lock(dcb_mutex_);
    modem_out_ = static_cast<uint8_t>((modem_out_ | on) & ~off);
    return 0;
  }

  int fd_;
  int write_fd_;  // blocking, for writes only; never lent
  bool owns_fd_;
  std::string lock_path_;
  std::string device_name_;  // set once, before the backend is shared
  int wake_fd_ = -1;
  int interrupt_fd_ = -1;

  std::mutex state_mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;

  std::mutex rx_mutex_;
  std::deque<uint8_t> rx_;
  bool arrived_ = false;
  int arrival_fd_ = -1;     // signalled when bytes reach rx_ while a reader polls
  int waiting_readers_ = 0;
  bool arrival_signalled_ = false;  // arrival_fd_ may hold a count

  // Set while a child program may hold the descriptor (child_fd).
  std::atomic<bool> lent_{false};

  // Automatic transmit XON/XOFF obeyed by the backend instead of the line
  // discipline (see platform/serial/xon_xoff.h). Changed under rx_mutex_,
  // where every read of the descriptor happens; the writers look at
  // flow_emulated_ without it.
  bool flow_emulation_allowed_;
  std::atomic<bool> flow_emulated_{false};
  uint8_t xon_char_ = 0x11;
  uint8_t xoff_char_ = 0x13;
  bool held_by_xoff_ = false;  // our output stopped (TCOOFF) by an XOFF

  std::mutex write_mutex_;
  // A thread inside write_blocking, which close wakes (under state_mutex_).
  bool blocking_writer_ = false;
  pthread_t blocking_writer_thread_{};
  std::atomic<bool> writes_stopped_{false};  // set by close

  std::mutex dcb_mutex_;
  DeviceControlBlock dcb_{};
  uint8_t modem_out_ = 0;
  bool pty_master_ = false;
  termios shadow_{};  // the line settings of a pty master
};

}  // namespace

// ---------------------------------------------------------------- public

unsigned tty_speed_constant(uint32_t rate) {
  for (const RateEntry& e : kRates)
    if (e.rate == rate) return e.speed;
  return 0;
}

uint32_t tty_rate_of_speed(unsigned speed) {
  for (const RateEntry& e : kRates)
    if (e.speed == speed) return e.rate;
  return 0;
}

int tty_apply_line_control(termios* t, const LineControlRecord& lc) {
  tcflag_t size;
  switch (lc.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
  }
  if (lc.parity > 4 || lc.stop_bits > 2) return EINVAL;
  tcflag_t c = t->c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  c |= size;
  switch (lc.parity) {
    case 1: c |= PARENB | PARODD; break;
    case 2: c |= PARENB; break;
    case 3: c |= PARENB | CMSPAR | PARODD; break;  // mark: the bit always 1
    case 4: c |= PARENB | CMSPAR; break;           // space: always 0
    default: break;
  }
  if (lc.stop_bits != 0) c |= CSTOPB;  // 1.5 exists only with 5 data bits, where CSTOPB gives it
  t->c_cflag = c;
  // Parity is checked but a bad byte is still delivered (INPCK without
  // PARMRK), and the eighth bit is kept for 8-bit data.
  if (lc.parity != 0)
    t->c_iflag |= INPCK;
  else
    t->c_iflag &= ~INPCK;
  t->c_iflag &= ~(ISTRIP | PARMRK);
  return 0;
}

LineControlRecord tty_line_control_of(const termios& t) {
  LineControlRecord lc{8, 0, 0, 0};
  switch (t.c_cflag & CSIZE) {
    case CS5: lc.data_bits = 5; break;
    case CS6: lc.data_bits = 6; break;
    case CS7: lc.data_bits = 7; break;
    default: lc.data_bits = 8; break;
  }
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR)
      lc.parity = odd ? 3 : 4;
    else
      lc.parity = odd ? 1 : 2;
  }
  if (t.c_cflag & CSTOPB) lc.stop_bits = lc.data_bits == 5 ? 1 : 2;
  return lc;
}

void tty_apply_dcb(termios* t, const DeviceControlBlock& dcb) {
  bool hardware = (dcb.handshake & kHandshakeCtsOut) != 0 || (dcb.flow & kFlowRtsMask) == kFlowRtsHandshake;
  if (hardware)
    t->c_cflag |= CRTSCTS;
  else
    t->c_cflag &= ~CRTSCTS;
  if (dcb.flow & kFlowAutoTransmit)
    t->c_iflag |= IXON;
  else
    t->c_iflag &= ~IXON;
  if (dcb.flow & kFlowAutoReceive)
    t->c_iflag |= IXOFF;
  else
    t->c_iflag &= ~IXOFF;
  t->c_iflag &= ~IXANY;
  t->c_cc[VSTART] = dcb.xon_char;
  t->c_cc[VSTOP] = dcb.xoff_char;
}

std::string serial_lock_path(const std::string& device_path) {
  std::string real = device_path;
  if (char* r = ::realpath(device_path.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  size_t slash = real.find_last_of('/');
  std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  return serial_lock_dir() + "/LCK.." + base;
}

void serial_set_lock_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(lock_mutex);
  lock_dir_override = dir;
}

std::string serial_lock_dir() {
  {
    std::lock_guard<std::mutex> lock(lock_mutex);
    if (!lock_dir_override.empty()) return lock_dir_override;
  }
  const char* env = std::getenv("TORVANE_LOCK_DIR");
  if (env && *env) return env;
  return kSystemLockDir;
}

std::string serial_last_error() { return last_error; }
void serial_set_last_error(const std::string& message) { last_error = message; }

std::shared_ptr<SerialBackend> serial_wrap_fd(int fd, bool owns_fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<TtySerial>(fd, owns_fd, std::string(), false);
}

int serial_open_tty(const std::string& path, bool exclusive, std::shared_ptr<SerialBackend>* out) {
  last_error.clear();
  std::string lock_path;
  if (exclusive) {
    int rc = take_lock(path, &lock_path);
    if (rc != 0) return rc;
  }
  auto fail = [&](int err, const std::string& what) {
    last_error = what;
    release_lock(lock_path);
    return err;
  };

  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno_or(EIO);
    if (err == EBUSY) return fail(kSerialBusy, "Device " + path + " is in use (opened exclusively)");
    return fail(err, "Cannot open " + path + ": " + errno_text(err));
  }
  if (!::isatty(fd)) {
    ::close(fd);
    return fail(ENOTTY, path + " is not a terminal device");
  }
  // Opened before TIOCEXCL shuts out every later open.
  int write_fd = open_write_descriptor(path, fd);
  auto close_both = [&] {
    if (write_fd >= 0) ::close(write_fd);
    ::close(fd);
  };
  if (exclusive && ::ioctl(fd, TIOCEXCL) != 0) {
    int err = errno_or(EIO);
    close_both();
    return fail(err, "Cannot open " + path + " exclusively: " + errno_text(err));
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    int err = errno_or(EIO);
    close_both();
    return fail(err, "Cannot read the settings of " + path + ": " + errno_text(err));
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD | HUPCL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno_or(EIO);
    close_both();
    return fail(err, "Cannot set up " + path + ": " + errno_text(err));
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &lines);  // a pty has none: ENOTTY is fine
  auto line = std::make_shared<TtySerial>(fd, true, lock_path, true, write_fd);
  line->set_device_name(path);
  *out = line;
  return 0;
}

}  // namespace platform
