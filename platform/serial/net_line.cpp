// The network line as a serial backend. A thread of its own moves bytes
// between the connection, the receive queue and the pty of a child program;
// the program's calls queue what goes out and wait on condition variables
// for what comes in (data, the server's answers, the connection's state).
#include "platform/serial/net_line.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/rfc2217.h"
#include "platform/serial/telnet_codec.h"
#include "platform/serial/serial_tty.h"
#include "platform/serial/xon_xoff.h"
#include "platform/serial/vmodem/vmodem_remote.h"

namespace platform {

namespace {

using net::TelnetCodec;
using net::TelnetSub;
using Clock = std::chrono::steady_clock;

constexpr size_t kRxCapacity = 65536;
constexpr size_t kTxCapacity = 65536;
constexpr int kInvalidParameter = 87;  // as the original driver's ERROR_INVALID_PARAMETER
// A write waits this long at least for room before it gives up, as the tty
// backend does: a server that is slow for a moment must not lose data.
constexpr int kWriteStallFloorMs = 10000;
// What a hang-up gives the DTR drop to reach the server before the
// connection closes.
constexpr int kCloseDrainMs = 1000;
// While an open waits for its connection: how often the person waiting is
// asked whether to give up, and when they are told what it waits for.
constexpr int kGiveUpPollMs = 50;
constexpr int kNoticeAfterMs = 300;

// Device control block bits (as the tty backend reads them).
constexpr uint8_t kHandshakeDtrMask = 0x03;
constexpr uint8_t kHandshakeDtrOn = 0x01;
constexpr uint8_t kHandshakeCtsOut = 0x08;
constexpr uint8_t kFlowAutoTransmit = 0x01;
constexpr uint8_t kFlowAutoReceive = 0x02;
constexpr uint8_t kFlowRtsMask = 0xC0;
constexpr uint8_t kFlowRtsOn = 0x40;
constexpr uint8_t kFlowRtsHandshake = 0x80;
constexpr uint8_t kControlDtr = 0x01;
constexpr uint8_t kControlRts = 0x02;
constexpr uint8_t kSignalCts = 0x10;
constexpr uint8_t kSignalDsr = 0x20;

// "5 s", or "300 ms" for a time under a second.
std::string span(int ms) { return ms >= 1000 && ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Scheme {
  const char* prefix;
  NetKind kind;
};
constexpr Scheme kSchemes[] = {
    {"rfc2217://", NetKind::kRfc2217},
    {"telnet://", NetKind::kTelnet},
    {"tcp://", NetKind::kTcp},
};

const char* parity_name(uint8_t code) {
  static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
  return code < 5 ? kNames[code] : "?";
}

const char* stop_name(uint8_t code) {
  static const char* const kNames[] = {"1", "1.5", "2"};
  return code < 3 ? kNames[code] : "?";
}

class NetLine final : public SerialBackend {
 public:
  NetLine(const NetAddress& address, const NetLineOptions& options)
      : address_(address), options_(options), telnet_(address.kind == NetKind::kRfc2217, true) {
    name_ = address.host.find(':') != std::string::npos ? "[" + address.host + "]:" + address.port
                                                           : address.host + ":" + address.port;
    dcb_.write_timeout = 10;
    dcb_.read_timeout = 10;
    dcb_.handshake = kHandshakeDtrOn;
    dcb_.flow = kFlowRtsOn;
    dcb_.timeout_flags = 0x04;
    dcb_.xon_char = 0x11;
    dcb_.xoff_char = 0x13;
    lc_ = LineControlRecord{8, 0, 0, 0};
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  ~NetLine() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Starts the connection and waits until the line is up, has failed, or
  // the time is over. 0, or an errno value with *why set.
  int start(std::string* why) {
    if (wake_fd_ < 0) {
      *why = "No event descriptor for the network line";
      return errno ? errno : EMFILE;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (remote_.start_tcp(address_.host, address_.port) != 0) {
        *why = "Cannot connect to " + name_;
        return ECONNREFUSED;
      }
      state_ = remote_.connecting() ? State::kConnecting : State::kUp;
      if (state_ == State::kUp) on_connected();
    }
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lk(mu_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.connect_timeout_ms);
    auto ready = [&] { return state_ != State::kConnecting && !(state_ == State::kUp && negotiating()); };
    if (wait_for_line_locked(lk, deadline, ready)) {
      *why = "Gave up connecting to " + name_;
      return ECANCELED;
    }
    if (!ready()) {
      *why = state_ == State::kConnecting
                 ? name_ + " did not answer within " + span(options_.connect_timeout_ms)
                 : "The server at " + name_ + " did not answer the RFC 2217 (COM port option) negotiation within " +
                       span(options_.connect_timeout_ms);
      return ETIMEDOUT;
    }
    if (state_ != State::kUp && !lost_why_.empty()) {
      // A port server whose port is taken (ser2net's "Port already in
      // use") takes the connection, says why and closes it.
      *why = "The server at " + name_ + " closed the connection at once" + last_words_locked();
      return ECONNRESET;
    }
    if (state_ != State::kUp) {
      *why = "Cannot connect to " + name_ + " (refused or unreachable)";
      return ECONNREFUSED;
    }
    if (address_.kind == NetKind::kRfc2217 && telnet_.com_port_refused()) {
      *why = "The server at " + name_ + " refused RFC 2217 (the COM port option)";
      return EPROTO;
    }
    if (address_.kind == NetKind::kRfc2217) {
      // Carrier detect and its changes are all the program needs to hear.
      send_control_locked(net::cpo_request(net::kCpoSetModemstateMask, net::kModemstateDcd | 0x08 | kSignalCts | kSignalDsr));
      send_control_locked(net::cpo_request(net::kCpoSetControl, net::kControlDtrOn));
      send_control_locked(net::cpo_request(net::kCpoSetControl, net::kControlRtsOn));
    }
    return 0;
  }

  // --- SerialBackend ---

  int read(uint8_t* buffer, size_t n, size_t* got) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    take_line_back();
    const int mode = (dcb_.timeout_flags >> 1) & 0x03;  // 1 normal, 2 wait for something, 3 no wait
    const auto deadline = Clock::now() + std::chrono::milliseconds(dcb_.read_timeout == 0 ? 10 : int(dcb_.read_timeout) * 10);
    if (mode == 1) {
      cv_.wait_until(lk, deadline, [&] { return closed_ || rx_size() >= n; });
    } else if (mode != 3) {
      cv_.wait_until(lk, deadline, [&] { return closed_ || rx_size() > 0; });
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
    if (take > 0) wake();  // room again for the server's data
    return 0;
  }

  int write(const uint8_t* data, size_t n, size_t* written) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    take_line_back();
    int ms = std::max(kWriteStallFloorMs, int(dcb_.write_timeout) * 10);
    *written = queue_data_locked(lk, data, n, ms);
    return closed_ ? kSerialInvalidHandle : 0;
  }

  void close() override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (closed_) return;
      // The hang-up: DTR drops on the far port before the connection goes.
      if (address_.kind == NetKind::kRfc2217 && state_ == State::kUp) {
        send_control_locked(net::cpo_request(net::kCpoSetControl, net::kControlDtrOff));
        wake();
        cv_.wait_for(lk, std::chrono::milliseconds(kCloseDrainMs),
                     [&] { return state_ != State::kUp || control_out_.empty(); });
      }
      closed_ = true;
      stop_ = true;
    }
    cv_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    remote_.hang_up();
    if (pty_master_ >= 0) ::close(pty_master_);
    pty_master_ = -1;
    close_child_line_ends();
  }

  void close_child_line_ends() {
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (pty_unread_ >= 0) ::close(pty_unread_);
    pty_slave_ = pty_unread_ = -1;
  }

  // The line for a child program: the slave side of a pty pair whose
  // master this backend's thread serves, as the virtual modem does. From
  // now on what the line receives goes to the pty (a sender waits for its
  // receiver's first word before it writes: held back, the receiver's
  // requests reached it all at once when it gave up waiting); once the
  // program reads or writes through this backend again, to the receive
  // queue, with what the child left unread in the pty. When the lender sets the control block back (set_dcb) its
  // child has ended: the line is the program's for good, until the next
  // child_fd(). The settings the program makes while it lends the line go
  // to the far port as always.
  int child_fd() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return -1;
    lending_ = true;
    if (pty_slave_ >= 0 && pty_master_ >= 0) {
      lend_line();
      wake();
      return pty_slave_;
    }
    close_child_line_ends();  // its master went with a lost connection
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -1;
    char name[128];
    int sl = -1;
    if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, name, sizeof name) == 0) sl = open(name, O_RDWR | O_NOCTTY);
    if (sl < 0) {
      ::close(m);
      return -1;
    }
    termios t;
    if (tcgetattr(sl, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(sl, TCSANOW, &t);
    }
    int fl = fcntl(m, F_GETFL);
    if (fl >= 0) fcntl(m, F_SETFL, fl | O_NONBLOCK);
    // Our own reading end of the slave, non-blocking whatever the child
    // makes of the one it inherits: at the take-back it collects what the
    // child left unread.
    int unread = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (unread < 0) {
      ::close(sl);
      ::close(m);
      return -1;
    }
    pty_master_ = m;
    pty_slave_ = sl;
    pty_unread_ = unread;
    lend_line();
    if (state_ == State::kDown) drop_child_line();  // nothing can come or go
    wake();
    return pty_slave_;
  }

  int set_bit_rate(uint16_t rate) override { return set_rate(rate); }
  int set_ext_bit_rate(uint32_t rate, uint8_t) override { return set_rate(rate); }

  int get_ext_bit_rate(ExtBitRate* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = ExtBitRate{rate_, 50, 921600};
    return 0;
  }

  int set_line_control(const LineControlRecord& lc) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (lc.data_bits < 5 || lc.data_bits > 8 || lc.parity > 4 || lc.stop_bits > 2) return kInvalidParameter;
    if (address_.kind == NetKind::kRfc2217) {
      const uint32_t asked[3] = {lc.data_bits, net::cpo_parity_of(lc.parity), net::cpo_stopsize_of(lc.stop_bits)};
      const uint8_t commands[3] = {net::kCpoSetDatasize, net::kCpoSetParity, net::kCpoSetStopsize};
      uint32_t got[3] = {};
      for (int i = 0; i < 3; ++i) {
        int rc = ask_locked(lk, commands[i], asked[i], &got[i]);
        if (rc != 0) return rc;
      }
      if (got[0] != asked[0]) return refused("%u data bits", lc.data_bits, got[0]);
      if (got[1] != asked[1]) return refused_text(std::string(parity_name(lc.parity)) + " parity");
      if (got[2] != asked[2]) return refused_text(std::string(stop_name(lc.stop_bits)) + " stop bits");
      if (lc.break_flag != lc_.break_flag)
        send_control_locked(net::cpo_request(net::kCpoSetControl, lc.break_flag ? net::kControlBreakOn : net::kControlBreakOff));
    }
    lc_ = lc;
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
    if ((on_mask & ~off_mask & (kControlDtr | kControlRts)) != 0) return EINVAL;
    set_lines_locked(uint8_t((mcr_ | on_mask) & off_mask));
    if (error_word != nullptr) *error_word = 0;
    return 0;
  }

  int start_transmit() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    xoff_received_ = false;
    wake();
    return 0;
  }

  int set_dcb(const DeviceControlBlock& dcb) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (lending_) {
      // The lender gives the line back once its child has ended. What the
      // child wrote last may still be in the pty: it is queued now, before
      // anything the program sends, and no late pump of it can lend the
      // line to a child that is gone (the server's answer would go to the
      // pty, where nobody reads it).
      take_line_back();
      lending_ = false;
    }
    if (address_.kind == NetKind::kRfc2217) {
      // RFC 2217 has one outbound flow control: the CTS handshake when it
      // is asked for (XON/XOFF is then obeyed here), else XON/XOFF.
      uint8_t out = (dcb.handshake & kHandshakeCtsOut)     ? net::kControlFlowHardware
                    : (dcb.flow & kFlowAutoTransmit)      ? net::kControlFlowXonXoff
                                                          : net::kControlFlowNone;
      uint8_t in = (dcb.flow & kFlowRtsMask) == kFlowRtsHandshake ? net::kControlInboundHardware
                   : (dcb.flow & kFlowAutoReceive)               ? net::kControlInboundXonXoff
                                                                 : net::kControlInboundNone;
      if (out != flow_out_) send_control_locked(net::cpo_request(net::kCpoSetControl, out));
      if (in != flow_in_) send_control_locked(net::cpo_request(net::kCpoSetControl, in));
      flow_out_ = out;
      flow_in_ = in;
    }
    dcb_ = dcb;
    if ((dcb.flow & kFlowAutoTransmit) == 0) xoff_received_ = false;
    uint8_t lines = mcr_;
    uint8_t dtr = dcb.handshake & kHandshakeDtrMask;
    if (dtr == kHandshakeDtrOn) lines |= kControlDtr;
    if (dtr == 0) lines &= uint8_t(~kControlDtr);
    uint8_t rts = dcb.flow & kFlowRtsMask;
    if (rts == kFlowRtsOn) lines |= kControlRts;
    if (rts == 0) lines &= uint8_t(~kControlRts);
    set_lines_locked(lines);
    wake();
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
    if (state_ != State::kUp) {
      *signals = 0;
    } else if (address_.kind == NetKind::kRfc2217 && have_modemstate_) {
      *signals = uint8_t(modemstate_ & 0xF0);
    } else {
      // No modem lines of its own: the connection is the carrier.
      *signals = uint8_t(kCarrierDetect | kSignalCts | kSignalDsr);
    }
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
    *out = QueueCount{uint16_t(std::min<size_t>(data_out_.size(), 0xFFFF)), uint16_t(0xFFFF)};
    return 0;
  }

  void set_open_wait(const SerialOpenWait& wait) override {
    std::lock_guard<std::mutex> lk(mu_);
    options_.wait = wait;
  }

  bool carrier_is_connection() override {
    std::lock_guard<std::mutex> lk(mu_);
    // An RFC 2217 server that has not told the port's modem state (some
    // never do) leaves the connection as the carrier, as telnet does.
    return address_.kind != NetKind::kRfc2217 || !have_modemstate_;
  }

  std::string connection_lost() override {
    std::lock_guard<std::mutex> lk(mu_);
    return state_ == State::kDown ? lost_why_ : std::string();
  }

  int get_event_word(uint16_t* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    *out = event_ ? kEventCharReceived : 0;
    event_ = false;
    return 0;
  }

 private:
  enum class State { kConnecting, kUp, kDown };

  // --- with mu_ held

  // Waits until ready or the deadline, asking the person waiting between
  // short slices whether to give up; true when they did. Their calls run
  // without the lock: the line's thread goes on meanwhile.
  template <typename Ready>
  bool wait_for_line_locked(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, Ready ready) {
    const SerialOpenWait wait = options_.wait;  // a copy: the lock goes meanwhile
    if (!wait.notice && !wait.give_up) {
      cv_.wait_until(lk, deadline, ready);
      return false;
    }
    // A connection that is up at once (a port server next door) is not
    // worth a line on the screen; one that waits is told once per open.
    const auto notice_at = Clock::now() + std::chrono::milliseconds(kNoticeAfterMs);
    while (!ready() && Clock::now() < deadline) {
      cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(kGiveUpPollMs)), ready);
      if (ready()) break;
      const bool tell = !wait_told_ && wait.notice && Clock::now() >= notice_at;
      if (tell) wait_told_ = true;
      lk.unlock();
      if (tell) wait.notice(name_);
      const bool give_up = wait.give_up && wait.give_up();
      lk.lock();
      if (give_up) return true;
    }
    return false;
  }

  bool negotiating() const {
    return address_.kind == NetKind::kRfc2217 && !telnet_.com_port_agreed() && !telnet_.com_port_refused();
  }

  void on_connected() {
    if (address_.kind != NetKind::kTcp) control_out_ += telnet_.start();
    cv_.notify_all();
  }

  // why: what the user is told happened to the connection.
  void lose_carrier(const std::string& why) {
    if (state_ == State::kDown) return;
    lost_why_ = why;
    state_ = State::kDown;
    remote_.hang_up();
    data_out_.clear();
    control_out_.clear();
    drop_child_line();
    cv_.notify_all();
  }

  // A child that has the line is told it is gone, as a tty's hang-up
  // tells it: its pty reads end (EIO) instead of waiting for bytes that
  // can never come, and a transfer program gives up at once rather than
  // after all its retries. The slave stays ours until the next lend.
  void drop_child_line() {
    if (pty_master_ < 0) return;
    ::close(pty_master_);
    pty_master_ = -1;
    pty_out_.clear();
  }

  size_t rx_size() const { return rx_.size() - rx_head_; }

  // What the server said before it went, as a line of its own for the
  // error text, or nothing.
  std::string last_words_locked() const {
    constexpr size_t kLongest = 60;
    std::string words;
    for (size_t i = rx_head_; i < rx_.size() && words.size() < kLongest; ++i) {
      unsigned char c = static_cast<unsigned char>(rx_[i]);
      if (c >= 0x20 && c < 0x7F) {
        words += char(c);
      } else if (!words.empty() && words.back() != ' ') {
        words += ' ';
      }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    return words.empty() ? std::string() : "\nIt said: \"" + words + "\"";
  }

  void wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }

  void send_control_locked(const std::string& body) {
    if (state_ != State::kUp) return;
    telnet_.subnegotiation(net::kTelnetOptComPort, body, &control_out_);
    wake();
  }

  // Queues data for the line, waiting up to ms for room; the count queued.
  size_t queue_data_locked(std::unique_lock<std::mutex>& lk, const uint8_t* data, size_t n, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    size_t done = 0;
    while (done < n) {
      if (state_ != State::kUp) return n;  // no carrier: the bytes go nowhere
      if (data_out_.size() >= kTxCapacity) {
        wake();
        if (!cv_.wait_until(lk, deadline, [&] { return closed_ || state_ != State::kUp || data_out_.size() < kTxCapacity; }))
          break;
        if (closed_) break;
        continue;
      }
      size_t chunk = std::min(n - done, kTxCapacity - data_out_.size());
      if (address_.kind == NetKind::kTcp) {
        data_out_.append(reinterpret_cast<const char*>(data + done), chunk);
      } else {
        telnet_.encode(data + done, chunk, &data_out_);
      }
      done += chunk;
      // Straight onto the socket when it takes it: one thread switch less
      // per write, which a protocol waiting for each acknowledgement feels.
      pump_to_net();
    }
    if (!data_out_.empty() || !control_out_.empty()) wake();
    return done;
  }

  // Sends one COM port request and waits for the server's answer to it.
  int ask_locked(std::unique_lock<std::mutex>& lk, uint8_t command, uint32_t value, uint32_t* answer) {
    if (state_ != State::kUp) return fail("The connection to " + name_ + " is lost", EPIPE);
    const uint64_t seen = answer_seq_[command];
    send_control_locked(net::cpo_request(command, value));
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.answer_timeout_ms);
    auto answered = [&] { return closed_ || state_ != State::kUp || answer_seq_[command] != seen; };
    if (wait_for_line_locked(lk, deadline, answered))
      return fail("Gave up waiting for the server at " + name_ + " to answer a line setting", ECANCELED);
    if (!answered())
      return fail("The server at " + name_ + " did not answer a line setting within " + span(options_.answer_timeout_ms),
                  ETIMEDOUT);
    if (closed_) return kSerialInvalidHandle;
    if (answer_seq_[command] == seen) return fail("The connection to " + name_ + " is lost", EPIPE);
    *answer = answer_value_[command];
    return 0;
  }

  int fail(const std::string& why, int rc) {
    serial_set_last_error(why);
    return rc;
  }

  int refused(const char* format, unsigned asked, unsigned got) {
    char text[160];
    std::snprintf(text, sizeof text, format, asked);
    char line[320];
    std::snprintf(line, sizeof line, "The server at %s refused %s (it answered %u)", name_.c_str(), text, got);
    return fail(line, EIO);
  }

  int refused_text(const std::string& what) { return fail("The server at " + name_ + " refused " + what, EIO); }

  int set_rate(uint32_t rate) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return kSerialInvalidHandle;
    if (rate == 0 || rate > 921600) return kInvalidParameter;
    if (address_.kind == NetKind::kRfc2217) {
      uint32_t got = 0;
      int rc = ask_locked(lk, net::kCpoSetBaudrate, rate, &got);
      if (rc != 0) return rc;
      if (got != rate) return refused("%u bit/s", rate, got);
    }
    rate_ = rate;
    return 0;
  }

  void set_lines_locked(uint8_t lines) {
    uint8_t changed = uint8_t(lines ^ mcr_);
    mcr_ = lines;
    if (address_.kind != NetKind::kRfc2217) return;
    if (changed & kControlDtr)
      send_control_locked(net::cpo_request(net::kCpoSetControl, (lines & kControlDtr) ? net::kControlDtrOn : net::kControlDtrOff));
    if (changed & kControlRts)
      send_control_locked(net::cpo_request(net::kCpoSetControl, (lines & kControlRts) ? net::kControlRtsOn : net::kControlRtsOff));
  }

  void on_sub(const TelnetSub& sub) {
    if (sub.option != net::kTelnetOptComPort || sub.data.empty()) return;
    uint8_t code = uint8_t(sub.data[0]);
    // The server's own notifications and flow requests use the client's
    // command numbers plus 100.
    if (code == net::kCpoServerOffset + net::kCpoNotifyModemstate && sub.data.size() >= 2) {
      modemstate_ = uint8_t(sub.data[1]);
      have_modemstate_ = true;
      return;
    }
    if (code == net::kCpoServerOffset + net::kCpoFlowSuspend) {
      suspended_ = true;
      return;
    }
    if (code == net::kCpoServerOffset + net::kCpoFlowResume) {
      suspended_ = false;
      return;
    }
    net::CpoAnswer a = net::cpo_parse_answer(sub.data);
    if (a.command == 0) return;
    answer_value_[a.command] = a.value;
    ++answer_seq_[a.command];
  }

  // What the line received, to the program or the child: with XON/XOFF
  // obeyed here, the flow characters are taken out.
  void to_dte(const char* data, size_t n) {
    std::string kept;
    if (dcb_.flow & kFlowAutoTransmit) {
      // As the tty backend takes them: a character set as both XON and
      // XOFF (a damaged setting) is an XON, and does not stop the line.
      kept.assign(data, n);
      FlowSignal last = FlowSignal::none;
      kept.resize(take_out_flow_characters(reinterpret_cast<uint8_t*>(kept.data()), n, dcb_.xon_char,
                                           dcb_.xoff_char, &last));
      if (last != FlowSignal::none) xoff_received_ = last == FlowSignal::xoff;
      data = kept.data();
      n = kept.size();
    }
    if (n == 0) return;
    if (lent_) {
      pty_out_.append(data, n);
      return;
    }
    rx_.append(data, n);
    event_ = true;
  }

  void lend_line() {
    if (lent_) return;
    lent_ = true;
    pty_out_.append(rx_, rx_head_, std::string::npos);
    rx_.clear();
    rx_head_ = 0;
  }

  void take_line_back() {
    // The child's bytes were written before the program's: they go first.
    if (lending_) queue_child_output(false, true);
    if (!lent_) return;
    lent_ = false;
    // What reached the pty but was never read (the remote's words after
    // the transfer program stopped reading the line) came before what
    // still waits to go there.
    std::string unread;
    if (pty_unread_ >= 0) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(pty_unread_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        unread.append(buf, size_t(r));
      }
    }
    pty_out_.insert(0, unread);
    if (!pty_out_.empty()) {
      rx_.append(pty_out_);
      pty_out_.clear();
      event_ = true;
    }
  }

  size_t dte_backlog() const { return lent_ ? pty_out_.size() : rx_size(); }

  bool data_may_go() const { return !suspended_ && !xoff_received_; }

  void pump_from_net() {
    uint8_t buf[4096];
    while (state_ == State::kUp && dte_backlog() < kRxCapacity) {
      errno = 0;  // an orderly close by the far end sets none
      ssize_t r = remote_.read_some(buf, std::min(sizeof buf, kRxCapacity - dte_backlog()));
      if (r == 0) break;
      if (r < 0) {
        lose_carrier(errno == 0 ? "the connection to " + name_ + " was closed by the far end"
                                : "the connection to " + name_ + " was lost (" + std::strerror(errno) + ")");
        break;
      }
      // Acknowledge at once: a server that sends small pieces without
      // TCP_NODELAY (ser2net's default) would otherwise wait for our
      // delayed acknowledgement before each next piece, a stall per
      // packet window of a protocol such as 'g'.
      int one = 1;
      setsockopt(remote_.fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      if (address_.kind == NetKind::kTcp) {
        to_dte(reinterpret_cast<const char*>(buf), size_t(r));
        continue;
      }
      std::string data;
      std::vector<TelnetSub> subs;
      telnet_.decode(buf, size_t(r), &data, &control_out_, &subs);
      for (const TelnetSub& s : subs) on_sub(s);
      to_dte(data.data(), data.size());
    }
    cv_.notify_all();
  }

  void pump_to_net() {
    for (std::string* q : {&control_out_, &data_out_}) {
      if (q == &data_out_ && !data_may_go()) break;
      while (state_ == State::kUp && !q->empty()) {
        ssize_t w = remote_.write_some(reinterpret_cast<const uint8_t*>(q->data()), q->size());
        if (w < 0) {
          lose_carrier("the connection to " + name_ + " was lost (" + std::strerror(errno) + ")");
          return;
        }
        if (w == 0) return;
        q->erase(0, size_t(w));
      }
    }
    cv_.notify_all();
  }

  // What the child has written into the pty, to the outgoing queue. A
  // read of the master first waits for what the slave was given to reach
  // it, so nothing written before this call stays behind. lend: the
  // writer has the line from now on. all: past a full queue too, as the
  // take-back leaves nothing of the child's behind; the pump stops there.
  void queue_child_output(bool lend, bool all) {
    if (pty_master_ < 0) return;
    uint8_t buf[4096];
    while (all || data_out_.size() < kTxCapacity) {
      ssize_t r = ::read(pty_master_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (lend) lend_line();
      if (state_ != State::kUp) continue;
      if (address_.kind == NetKind::kTcp) {
        data_out_.append(reinterpret_cast<const char*>(buf), size_t(r));
      } else {
        telnet_.encode(buf, size_t(r), &data_out_);
      }
    }
    if (all) wake();
  }

  void pump_child() {
    if (pty_master_ < 0) return;
    // Once the lender has the line back, what still comes (a stray
    // descendant of the child) goes out but takes nothing from the program.
    queue_child_output(lending_, false);
    while (!pty_out_.empty()) {
      ssize_t w = ::write(pty_master_, pty_out_.data(), pty_out_.size());
      if (w <= 0) break;
      pty_out_.erase(0, size_t(w));
    }
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      pollfd fds[3];
      int nfds = 0;
      fds[nfds++] = pollfd{wake_fd_, POLLIN, 0};
      int rfd = -1;
      if (state_ != State::kDown && remote_.active()) {
        short ev = 0;
        if (state_ == State::kConnecting) {
          ev = remote_.connect_events();
        } else {
          if (dte_backlog() < kRxCapacity) ev |= POLLIN;
          if (!control_out_.empty() || (!data_out_.empty() && data_may_go())) ev |= POLLOUT;
        }
        rfd = nfds;
        fds[nfds++] = pollfd{remote_.fd(), ev, 0};
      }
      int cfd = -1;
      if (pty_master_ >= 0) {
        short ev = short((pty_out_.empty() ? 0 : POLLOUT) | (data_out_.size() < kTxCapacity ? POLLIN : 0));
        cfd = nfds;
        fds[nfds++] = pollfd{pty_master_, ev, 0};
      }
      lk.unlock();
      int n = poll(fds, nfds_t(nfds), -1);
      lk.lock();
      if (stop_) break;
      if (n < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = ::read(wake_fd_, &v, sizeof v);
        (void)r;
      }
      if (rfd >= 0 && state_ != State::kDown && remote_.active() && remote_.fd() == fds[rfd].fd && fds[rfd].revents != 0) {
        if (state_ == State::kConnecting) {
          int rc = remote_.finish_connect();
          if (rc == 0) {
            state_ = State::kUp;
            on_connected();
          } else if (rc < 0) {
            state_ = State::kDown;
            cv_.notify_all();
          }
          continue;
        }
        short re = fds[rfd].revents;
        if (re & (POLLIN | POLLHUP | POLLERR)) pump_from_net();
      }
      if (state_ == State::kUp) pump_to_net();
      if (cfd >= 0 && pty_master_ == fds[cfd].fd && (fds[cfd].revents & (POLLIN | POLLOUT | POLLHUP))) {
        pump_child();
        if (state_ == State::kUp) pump_to_net();
      }
    }
  }

  NetAddress address_;
  NetLineOptions options_;
  std::string name_;
  bool wait_told_ = false;  // the person waiting was told what for

  std::mutex mu_;
  std::condition_variable cv_;  // data, answers, room, the connection's state
  bool closed_ = false;
  bool stop_ = false;
  State state_ = State::kConnecting;
  std::string lost_why_;  // set when an open connection goes
  vmodem::Remote remote_;
  TelnetCodec telnet_;

  std::string rx_;
  size_t rx_head_ = 0;
  bool event_ = false;
  std::string control_out_;  // telnet negotiation and COM port requests
  std::string data_out_;     // the program's data, held while the flow is stopped

  DeviceControlBlock dcb_ = {};
  LineControlRecord lc_ = {};
  uint32_t rate_ = 9600;
  uint8_t mcr_ = kControlDtr | kControlRts;  // DTR and RTS come up when the port opens
  uint8_t flow_out_ = 0;
  uint8_t flow_in_ = 0;
  bool suspended_ = false;      // the server's FLOWCONTROL-SUSPEND
  bool xoff_received_ = false;  // XON/XOFF obeyed here
  uint8_t modemstate_ = 0;
  bool have_modemstate_ = false;
  uint64_t answer_seq_[net::kCpoPurgeData + 1] = {};
  uint32_t answer_value_[net::kCpoPurgeData + 1] = {};

  int wake_fd_ = -1;
  int pty_master_ = -1;
  int pty_slave_ = -1;
  int pty_unread_ = -1;  // the slave once more, for what the child left unread
  bool lent_ = false;
  bool lending_ = false;  // from child_fd() until the lender sets the control block back
  std::string pty_out_;
  std::thread thread_;
};

}  // namespace

bool net_is_device(const std::string& device) {
  std::string l = lower(device);
  for (const Scheme& s : kSchemes) {
    if (l.rfind(s.prefix, 0) == 0) return true;
  }
  return false;
}

int net_parse_device(const std::string& device, NetAddress* out) {
  std::string l = lower(device);
  for (const Scheme& s : kSchemes) {
    size_t plen = std::strlen(s.prefix);
    if (l.rfind(s.prefix, 0) != 0) continue;
    std::string rest = device.substr(plen);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
      size_t close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return 1;
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    } else {
      size_t colon = rest.rfind(':');
      if (colon == std::string::npos) return 1;
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (host.find(':') != std::string::npos) return 1;  // an IPv6 literal needs its brackets
    }
    if (host.empty() || port.empty()) return 1;
    long number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return 1;
      number = number * 10 + (c - '0');
      if (number > 65535) return 1;
    }
    if (number < 1 || number > 65535) return 1;
    out->kind = s.kind;
    out->host = host;
    out->port = std::to_string(number);
    return 0;
  }
  return 1;
}

int open_net_line(const std::string& device, const NetLineOptions& options, std::shared_ptr<SerialBackend>* out) {
  NetAddress address;
  if (net_parse_device(device, &address) != 0) {
    serial_set_last_error("Not a network line: \"" + device + "\" (rfc2217://, telnet:// or tcp://HOST:PORT)");
    return EINVAL;
  }
  auto line = std::make_shared<NetLine>(address, options);
  std::string why;
  int rc = line->start(&why);
  if (rc != 0) {
    line->close();
    serial_set_last_error(why);
    return rc;
  }
  serial_set_last_error("");
  *out = line;
  return 0;
}

int open_net_line(const std::string& device, std::shared_ptr<SerialBackend>* out) {
  return open_net_line(device, NetLineOptions{}, out);
}

}  // namespace platform
