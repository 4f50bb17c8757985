// The virtual modem as a serial backend. The program's writes run the Hayes
// interpreter at once (echo and results are immediate, like a modem's); a
// thread of its own runs the timers (dialling, S7, the escape guard time)
// and moves data between the remote and the queues.
#include "platform/serial/vmodem/vmodem.h"

#include <errno.h>
#include <poll.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/exit.h"
#include "platform/serial/vmodem/vmodem_book.h"
#include "platform/serial/vmodem/vmodem_hayes.h"
#include "platform/serial/vmodem/vmodem_remote.h"
#include "platform/serial/vmodem/vmodem_telnet.h"
#include "platform/serial/vmodem/vmodem_trace.h"

namespace platform {

namespace {

using vmodem::Book;
using vmodem::BookTarget;
using vmodem::CallPlan;
using vmodem::Hayes;
using vmodem::Remote;
using vmodem::Telnet;
using vmodem::monotonic_ms;

constexpr size_t kRxCapacity = 16384;
constexpr size_t kTxCapacity = 16384;
constexpr int kDefaultDelayMs = 500;
constexpr int kChildPollMs = 50;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

class VirtualModem final : public SerialBackend, private vmodem::HayesLine {
 public:
  // trace_fixed, delay_fixed: set by the options or the environment, which
  // the book's lines do not override.
  VirtualModem(const std::string& book_path, const std::string& trace_path, bool trace_fixed, uint32_t delay_ms,
               bool delay_fixed)
      : book_path_(book_path), trace_path_(trace_path), trace_fixed_(trace_fixed), delay_fixed_(delay_fixed),
        hayes_(this, delay_ms) {
    dcb_.write_timeout = 10;
    dcb_.read_timeout = 10;
    dcb_.handshake = 0x01;
    dcb_.flow = 0x40;
    dcb_.timeout_flags = 0x04;
    dcb_.xon_char = 0x11;
    dcb_.xoff_char = 0x13;
    lc_.data_bits = 8;
    lc_.parity = 0;
    lc_.stop_bits = 0;
    lc_.break_flag = 0;
    trace_.open(trace_path);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    trace_.note("open " + book_path_);
  }

  int start() {
    if (wake_fd_ < 0) return errno ? errno : 1;
    thread_ = std::thread([this] { run(); });
    return 0;
  }

  ~VirtualModem() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // --- SerialBackend ---

  int read(uint8_t* buffer, size_t n, size_t* got) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    take_line_back();
    const int mode = (dcb_.timeout_flags >> 1) & 0x03;  // 1 normal, 2 wait for something, 3 no wait
    const auto wait = std::chrono::milliseconds(dcb_.read_timeout == 0 ? 10 : int(dcb_.read_timeout) * 10);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (mode == 1) {
      rx_cv_.wait_until(lk, deadline, [&] { return closed_ || rx_size() >= n; });
    } else if (mode != 3) {
      rx_cv_.wait_until(lk, deadline, [&] { return closed_ || rx_size() > 0; });
    }
    if (closed_) return kSerialInvalidHandle;
    size_t take = std::min(n, rx_size());
    if (take > 0) std::memcpy(buffer, rx_.data() + rx_head_, take);
    rx_head_ += take;
    if (rx_head_ == rx_.size()) {
      rx_.clear();
      rx_head_ = 0;
    } else if (rx_head_ > kRxCapacity) {
      rx_.erase(0, rx_head_);
      rx_head_ = 0;
    }
    *got = take;
    if (take > 0) wake();  // room again for the remote's data
    return 0;
  }

  int write(const uint8_t* data, size_t n, size_t* written) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    take_line_back();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(dcb_.write_timeout == 0 ? 10 : int(dcb_.write_timeout) * 10);
    size_t done = 0;
    while (done < n) {
      // On line, the remote's pace holds the writer back; commands never wait.
      if (hayes_.online() && to_remote_.size() >= kTxCapacity) {
        if (!tx_cv_.wait_until(lk, deadline, [&] { return closed_ || to_remote_.size() < kTxCapacity; })) break;
        if (closed_) return kSerialInvalidHandle;
      }
      size_t chunk = n - done;
      if (hayes_.online()) chunk = std::min(chunk, kTxCapacity - std::min(kTxCapacity, to_remote_.size()));
      if (chunk == 0) chunk = 1;
      trace_.sent(data + done, chunk);
      hayes_.dte_input(data + done, chunk, monotonic_ms());
      done += chunk;
    }
    *written = done;
    trace_.flush();
    wake();
    return 0;
  }

  void close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      // Closing the port drops DTR: whatever the &D setting, the call ends.
      trace_.note("close: DTR dropped");
      hayes_.set_dtr(false, monotonic_ms());
      remote_.hang_up();
      trace_.flush();
      closed_ = true;
      stop_ = true;
    }
    rx_cv_.notify_all();
    tx_cv_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    remote_.reap(true);
    if (pty_master_ >= 0) ::close(pty_master_);
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (pty_reader_ >= 0) ::close(pty_reader_);
    pty_master_ = pty_slave_ = pty_reader_ = -1;
  }

  // The line for a child program (the external transfer programs): the
  // slave side of a pty pair whose master this modem's thread serves. The
  // line is the child's from this call on: what waits in the receive queue
  // and what the modem receives next go to the pty, since an X/Y sender
  // writes nothing before it has the receiver's first 'C' or NAK. Once the
  // program reads or writes through this backend again, the line is its
  // own, with what the child left unread (until the child writes again).
  // When the lender sets the control block back (set_dcb) its child has
  // ended: the line is the program's for good, until the next child_fd().
  // The fd is inheritable and stays open until the port is closed.
  int child_fd() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return -1;
    if (pty_slave_ < 0 && open_child_pty() != 0) return -1;
    lending_ = true;
    lend_line();
    wake();
    return pty_slave_;
  }

 private:
  // The pty pair of child_fd(); 0 when it is open.
  int open_child_pty() {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return errno ? errno : 1;
    char name[128];
    int sl = -1;
    if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, name, sizeof name) == 0) sl = open(name, O_RDWR | O_NOCTTY);
    if (sl < 0) {
      ::close(m);
      return 1;
    }
    termios t;
    if (tcgetattr(sl, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(sl, TCSANOW, &t);
    }
    int fl = fcntl(m, F_GETFL);
    if (fl >= 0) fcntl(m, F_SETFL, fl | O_NONBLOCK);
    // The modem's own reader of the slave, non-blocking: a read on a pty
    // slave first waits for what the master wrote to reach it (poll does
    // not), so taking the line back misses none of it.
    int reader = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) {
      ::close(sl);
      ::close(m);
      return 1;
    }
    pty_master_ = m;
    pty_slave_ = sl;
    pty_reader_ = reader;
    return 0;
  }

 public:
  int set_bit_rate(uint16_t rate) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (rate == 0) return 87;  // ERROR_INVALID_PARAMETER
    rate_ = rate;
    hayes_.set_rate(rate);
    return 0;
  }

  int set_ext_bit_rate(uint32_t rate, uint8_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (rate == 0 || rate > 921600) return 87;
    rate_ = rate;
    hayes_.set_rate(rate);
    return 0;
  }

  int get_ext_bit_rate(ExtBitRate* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = ExtBitRate{rate_, 50, 921600};
    return 0;
  }

  int set_line_control(const LineControlRecord& lc) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (lc.data_bits < 5 || lc.data_bits > 8 || lc.parity > 4 || lc.stop_bits > 2) return 87;
    lc_ = lc;
    lc_.break_flag = 0;
    return 0;
  }

  int get_line_control(LineControlRecord* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = lc_;
    return 0;
  }

  int set_modem_control(uint8_t on_mask, uint8_t off_mask, uint16_t* error_word) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    mcr_ = uint8_t((mcr_ | on_mask) & off_mask);
    bool dtr = (mcr_ & 0x01) != 0;
    if (dtr != dtr_) {
      trace_.note(dtr ? "DTR on" : "DTR off");
      dtr_ = dtr;
      hayes_.set_dtr(dtr, monotonic_ms());
    }
    if (error_word != nullptr) *error_word = 0;
    wake();
    return 0;
  }

  int start_transmit() override {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ ? kSerialInvalidHandle : 0;
  }

  int set_dcb(const DeviceControlBlock& dcb) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (lending_) {
      // The lender gives the line back once its child has ended. What the
      // child wrote last may still be in the pty: it goes out now, before
      // anything the program sends, and no late pump of it can lend the
      // line to a child that is gone (the remote's answer would go to the
      // pty, where nobody reads it).
      take_line_back();
      lending_ = false;
      wake();
    }
    dcb_ = dcb;
    return 0;
  }

  int get_dcb(DeviceControlBlock* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = dcb_;
    return 0;
  }

  int get_modem_input(uint8_t* signals) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    // CTS and DSR: the modem is there and ready; DCD as &C says.
    *signals = uint8_t(0x10 | 0x20 | (hayes_.carrier() ? kCarrierDetect : 0));
    return 0;
  }

  int get_receive_queue(QueueCount* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = QueueCount{uint16_t(std::min<size_t>(rx_size(), 0xFFFF)), uint16_t(kRxCapacity)};
    return 0;
  }

  int get_transmit_queue(QueueCount* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = QueueCount{uint16_t(std::min<size_t>(to_remote_.size(), 0xFFFF)), uint16_t(kTxCapacity)};
    return 0;
  }

  int get_event_word(uint16_t* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = event_ ? kEventCharReceived : 0;
    event_ = false;
    return 0;
  }

  int wait_input(int timeout_ms) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    rx_cv_.wait_for(lk, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                    [&] { return closed_ || rx_size() > 0 || interrupted_.load(); });
    if (closed_) return kSerialInvalidHandle;
    interrupted_.store(false);
    return rx_size() > 0 ? 0 : 1;
  }

  void interrupt_wait() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      interrupted_.store(true);
    }
    rx_cv_.notify_all();
  }

 private:
  // --- HayesLine (called with mu_ held) ---

  void to_dte(const uint8_t* data, size_t n) override {
    if (n == 0) return;
    trace_.received(data, n);
    if (lent_) {
      pty_out_.append(reinterpret_cast<const char*>(data), n);
      wake();
      return;
    }
    rx_.append(reinterpret_cast<const char*>(data), n);
    event_ = true;
    rx_cv_.notify_all();
  }

  // The line is the child's: what waits for the terminal side is its.
  void lend_line() {
    if (lent_) return;
    trace_.note("line lent to the child program");
    lent_ = true;
    pty_out_.append(rx_, rx_head_, std::string::npos);
    rx_.clear();
    rx_head_ = 0;
  }

  void take_line_back() {
    // The child's bytes were written before the program's: they go first.
    if (lending_) send_child_output();
    if (!lent_) return;
    trace_.note("line used by the program again");
    lent_ = false;
    // What reached the pty and the child left unread (it ended, or stopped
    // reading once its session was over) belongs to the terminal again.
    if (pty_reader_ >= 0) {
      for (;;) {
        char buf[4096];
        ssize_t n = ::read(pty_reader_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rx_.append(buf, static_cast<size_t>(n));
        event_ = true;
      }
    }
    if (!pty_out_.empty()) {
      rx_.append(pty_out_);
      pty_out_.clear();
      event_ = true;
    }
  }

  size_t dte_backlog() const { return lent_ ? pty_out_.size() : rx_size(); }

  // What the child has written into the pty, to the modem. A read of the
  // master first waits for what the slave was given to reach it, so
  // nothing written before this call stays behind.
  void send_child_output() {
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::read(pty_master_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      trace_.sent(buf, size_t(r));
      hayes_.dte_input(buf, size_t(r), monotonic_ms());
    }
  }

  // On line, the child waits for the remote's pace as the program's own
  // writes do: its bytes stay in the pty once the queue to the remote is
  // full. Taken in without limit, a whole file sent at memory speed would
  // sit in the queue while the sender counted it as gone and timed out
  // waiting for the receiver's answers. Commands never wait.
  bool child_may_write() const { return !hayes_.online() || to_remote_.size() < kTxCapacity; }

  void pump_child() {
    uint8_t buf[4096];
    while (child_may_write()) {
      ssize_t r = ::read(pty_master_, buf, sizeof buf);
      if (r <= 0) break;
      // A child that writes has the line, whoever used it last, while it
      // is lent; once the lender has it back, what still comes (a stray
      // descendant of the child) goes out but takes nothing from the
      // program.
      if (lending_) lend_line();
      trace_.sent(buf, size_t(r));
      hayes_.dte_input(buf, size_t(r), monotonic_ms());
    }
    while (!pty_out_.empty()) {
      ssize_t w = ::write(pty_master_, pty_out_.data(), pty_out_.size());
      if (w <= 0) break;
      pty_out_.erase(0, size_t(w));
    }
  }

  void to_remote(const uint8_t* data, size_t n) override {
    if (!remote_.active()) return;  // a silent line swallows what is sent
    if (telnet_on_) {
      telnet_.encode(data, n, &to_remote_);
    } else {
      to_remote_.append(reinterpret_cast<const char*>(data), n);
    }
    wake();
  }

  // The book is read at every dial, so that its edits count from the next
  // call on: its entries, and its trace and delay lines where nothing
  // overrides them.
  void take_book_settings(const Book& book) {
    if (!trace_fixed_ && book.trace != trace_path_) {
      trace_.note(book.trace.empty() ? std::string("trace ends here") : "trace continues in " + book.trace);
      trace_.open(book.trace);
      trace_path_ = book.trace;
      trace_.note("trace of " + book_path_);
    }
    if (!delay_fixed_) hayes_.set_call_delay(book.delay_ms >= 0 ? uint32_t(book.delay_ms) : uint32_t(kDefaultDelayMs));
  }

  CallPlan look_up(const std::string& digits) override {
    Book book = vmodem::read_book(book_path_);
    if (!book.error.empty()) trace_.note(book.error);
    // A book that is there but could not be read says nothing of the trace
    // and the delay: they stay as they were.
    if (book.error.empty()) take_book_settings(book);
    book_dir_ = book.dir;
    const vmodem::BookEntry* e = vmodem::find_entry(book, digits);
    CallPlan plan;
    target_ = BookTarget{};
    if (e == nullptr) {
      trace_.note("no entry for " + (digits.empty() ? std::string("an empty number") : digits));
      return plan;  // kUnknown: nobody answers at that number
    }
    target_ = e->target;
    trace_.note("target " + e->text);
    switch (target_.kind) {
      case BookTarget::kBusy: plan.kind = CallPlan::kBusy; break;
      case BookTarget::kNoAnswer: plan.kind = CallPlan::kNoAnswer; break;
      case BookTarget::kNoDialtone: plan.kind = CallPlan::kNoDialtone; break;
      default:
        plan.kind = CallPlan::kConnect;
        plan.answer_after_ms = target_.answer_after_ms;
        break;
    }
    return plan;
  }

  int connect(const std::string&) override {
    telnet_on_ = false;
    telnet_ = Telnet{};
    to_remote_.clear();
    remote_ended_ = false;
    switch (target_.kind) {
      case BookTarget::kTcp:
      case BookTarget::kRaw: {
        if (remote_.start_tcp(target_.host, target_.port) != 0) {
          trace_.note("cannot reach " + target_.host + ":" + target_.port);
          return -1;
        }
        telnet_on_ = target_.kind == BookTarget::kTcp;
        if (remote_.connecting()) return 0;
        on_tcp_connected();
        return 1;
      }
      case BookTarget::kExec:
        if (remote_.start_exec(target_.command, book_dir_) != 0) {
          trace_.note("cannot start " + target_.command);
          return -1;
        }
        return 1;
      case BookTarget::kSilent:
        return 1;
      default:
        return -1;
    }
  }

  void hang_up() override {
    remote_.hang_up();
    to_remote_.clear();
    telnet_on_ = false;
    tx_cv_.notify_all();
  }

  void note(const std::string& text) override { trace_.note(text); }

  std::vector<std::string> info(int n) override {
    if (n != 4) return {};
    Book book = vmodem::read_book(book_path_);
    std::vector<std::string> lines;
    lines.push_back("PHONE BOOK " + book_path_);
    if (!book.error.empty()) lines.push_back(book.error);
    for (const vmodem::BookEntry& e : book.entries) lines.push_back(e.digits + " " + e.text);
    return lines;
  }

  // --- the modem thread ---

  void on_tcp_connected() {
    if (telnet_on_) to_remote_ += telnet_.start();
  }

  size_t rx_size() const { return rx_.size() - rx_head_; }

  void wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }

  // Moves the remote's bytes to the receive queue; false when it has ended.
  bool pump_from_remote() {
    uint8_t buf[4096];
    while (dte_backlog() < kRxCapacity) {
      size_t room = std::min(sizeof buf, kRxCapacity - dte_backlog());
      ssize_t r = remote_.read_some(buf, room);
      if (r == 0) return true;
      if (r < 0) return false;
      if (telnet_on_) {
        std::string data, reply;
        telnet_.decode(buf, size_t(r), &data, &reply);
        to_remote_ += reply;
        to_dte(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      } else {
        to_dte(buf, size_t(r));
      }
    }
    return true;
  }

  void pump_to_remote() {
    while (!to_remote_.empty()) {
      ssize_t w = remote_.write_some(reinterpret_cast<const uint8_t*>(to_remote_.data()), to_remote_.size());
      if (w <= 0) {
        if (w < 0) remote_ended_ = true;
        break;
      }
      to_remote_.erase(0, size_t(w));
    }
    if (to_remote_.size() < kTxCapacity) tx_cv_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      uint64_t now = monotonic_ms();
      hayes_.tick(now);
      const bool call_up = hayes_.state() == Hayes::State::kDialing || hayes_.connected();

      if (remote_.active()) {
        if (remote_.connecting()) {
          // handled by poll below
        } else if (remote_.is_child() && remote_.child_exited()) {
          if (!hayes_.connected()) {
            // A command that could not start never answered; one that
            // answered and ended at once still gets its CONNECT and its
            // output before the carrier drops.
            if (remote_.child_failed_to_start()) remote_ended_ = true;
          } else {
            // What it wrote last still reaches the terminal, then the
            // carrier drops; with the receive queue full the rest waits
            // for the next pass.
            bool drained = true;
            if (hayes_.online()) drained = !pump_from_remote() || dte_backlog() < kRxCapacity;
            if (drained) remote_ended_ = true;
          }
        }
        if (remote_ended_ && call_up) {
          trace_.note("remote ended");
          remote_.hang_up();
          remote_ended_ = false;
          if (hayes_.connected()) {
            hayes_.remote_closed(now);
          } else {
            hayes_.call_failed(now);
          }
          continue;
        }
      }

      pollfd fds[3];
      int nfds = 0;
      fds[nfds++] = pollfd{wake_fd_, POLLIN, 0};
      int rfd = -1;
      if (remote_.active()) {
        short ev = 0;
        if (remote_.connecting()) {
          ev = remote_.connect_events();
        } else {
          if (hayes_.online() && dte_backlog() < kRxCapacity) ev |= POLLIN;
          if (!to_remote_.empty()) ev |= POLLOUT;
        }
        // With the receive queue full the remote waits until the program
        // reads (read() wakes this thread); polling it would only spin on
        // a hang-up that cannot be taken in yet.
        // Before CONNECT the remote's data waits where it is.
        if (remote_.connecting() || (hayes_.connected() && (ev != 0 || !hayes_.online()))) {
          rfd = nfds;
          fds[nfds++] = pollfd{remote_.fd(), ev, 0};
        }
      }
      int cfd = -1;
      if (pty_master_ >= 0) {
        // The child's writes are read while the queue to the remote has
        // room, and always as commands; otherwise the full pty holds the
        // child back.
        cfd = nfds;
        fds[nfds++] = pollfd{pty_master_, short((child_may_write() ? POLLIN : 0) | (pty_out_.empty() ? 0 : POLLOUT)), 0};
      }
      int timeout = -1;
      uint64_t deadline = hayes_.next_deadline();
      if (deadline != 0) timeout = deadline <= now ? 0 : int(std::min<uint64_t>(deadline - now, 60000));
      if (remote_.is_child() || remote_.reaping()) timeout = (timeout < 0 || timeout > kChildPollMs) ? kChildPollMs : timeout;

      trace_.flush();
      lk.unlock();
      int n = poll(fds, nfds_t(nfds), timeout);
      lk.lock();
      if (stop_) break;
      if (n < 0 && errno != EINTR) continue;
      now = monotonic_ms();

      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = ::read(wake_fd_, &v, sizeof v);
        (void)r;
      }
      remote_.reap(false);
      // The state may have changed while the lock was free (a hang-up, a
      // new call): only act on the remote that is still the one polled.
      if (rfd >= 0 && remote_.active() && remote_.fd() == fds[rfd].fd && fds[rfd].revents != 0) {
        short re = fds[rfd].revents;
        if (remote_.connecting()) {
          int rc = remote_.finish_connect();
          if (rc > 0) continue;  // the name is known; the connection is on its way
          if (rc == 0) {
            trace_.note("answered");
            on_tcp_connected();
            hayes_.call_answered(now);
          } else {
            trace_.note("connection refused");
            hayes_.call_failed(now);
          }
          continue;
        }
        if ((re & (POLLIN | POLLHUP | POLLERR)) && hayes_.online()) {
          if (!pump_from_remote()) remote_ended_ = true;
        } else if ((re & (POLLHUP | POLLERR)) && !hayes_.online()) {
          remote_ended_ = true;
        }
        if (re & POLLOUT) pump_to_remote();
      }
      if (remote_.active() && !to_remote_.empty()) pump_to_remote();
      if (cfd >= 0 && pty_master_ == fds[cfd].fd && (fds[cfd].revents & (POLLIN | POLLOUT))) pump_child();
    }
  }

  std::string book_path_;
  std::string book_dir_;
  std::string trace_path_;
  bool trace_fixed_ = false;
  bool delay_fixed_ = false;

  std::mutex mu_;
  std::condition_variable rx_cv_;
  std::condition_variable tx_cv_;
  bool closed_ = false;
  bool stop_ = false;

  std::string rx_;
  size_t rx_head_ = 0;
  bool event_ = false;
  std::string to_remote_;

  DeviceControlBlock dcb_ = {};
  LineControlRecord lc_ = {};
  uint32_t rate_ = 9600;
  uint8_t mcr_ = 0x03;  // DTR and RTS come up when the port opens
  bool dtr_ = true;

  Hayes hayes_;
  BookTarget target_;
  Remote remote_;
  Telnet telnet_;
  bool telnet_on_ = false;
  bool remote_ended_ = false;

  vmodem::LineTrace trace_;
  int wake_fd_ = -1;
  int pty_master_ = -1;
  int pty_slave_ = -1;
  int pty_reader_ = -1;
  bool lent_ = false;
  bool lending_ = false;  // from child_fd() until the lender sets the control block back
  std::string pty_out_;
  std::thread thread_;
};

// The modems that are open, so that the end of the process hangs them up:
// their commands get SIGHUP and are collected instead of being left to
// whoever adopts them.
std::mutex open_modems_mutex;
std::vector<std::weak_ptr<VirtualModem>>& open_modems() {
  static std::vector<std::weak_ptr<VirtualModem>> list;
  return list;
}

void remember_open_modem(const std::shared_ptr<VirtualModem>& modem) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    at_exit_process([] {
      std::vector<std::weak_ptr<VirtualModem>> list;
      {
        std::lock_guard<std::mutex> lk(open_modems_mutex);
        list.swap(open_modems());
      }
      for (auto& w : list) {
        if (auto m = w.lock()) m->close();
      }
    });
  });
  std::lock_guard<std::mutex> lk(open_modems_mutex);
  auto& list = open_modems();
  std::erase_if(list, [](const std::weak_ptr<VirtualModem>& w) { return w.expired(); });
  list.push_back(modem);
}

}  // namespace

int open_virtual_modem(const VirtualModemOptions& options, std::shared_ptr<SerialBackend>* out) {
  std::string book = options.book_path.empty() ? env_or("TORVANE_VMODEM_BOOK", "vmodem.book") : options.book_path;
  book = absolute(book);
  Book parsed = vmodem::read_book(book);
  std::string trace = options.trace_path.empty() ? env_or("TORVANE_VMODEM_TRACE", "") : options.trace_path;
  const bool trace_fixed = !trace.empty();
  if (!trace_fixed) trace = parsed.trace;
  int delay = options.delay_ms;
  if (delay < 0) {
    std::string d = env_or("TORVANE_VMODEM_DELAY_MS", "");
    if (!d.empty()) delay = std::atoi(d.c_str());
  }
  const bool delay_fixed = delay >= 0;
  if (delay < 0) delay = parsed.delay_ms;
  if (delay < 0) delay = kDefaultDelayMs;
  auto modem = std::make_shared<VirtualModem>(book, trace, trace_fixed, uint32_t(delay), delay_fixed);
  int rc = modem->start();
  if (rc != 0) return rc;
  remember_open_modem(modem);
  *out = modem;
  return 0;
}

int open_virtual_modem(std::shared_ptr<SerialBackend>* out) { return open_virtual_modem(VirtualModemOptions{}, out); }

}  // namespace platform
