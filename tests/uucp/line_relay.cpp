#include "tests/uucp/line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "uucp/g_packet.h"

namespace torvane_test {

namespace {

constexpr size_t kMaxPending = 65536;  // per direction, before reading stops
constexpr size_t kReadPiece = 4096;

enum Count { kBytes, kFlipped, kDropped, kGarbage, kRj, kRedrawn };

bool open_pair(int* master, int* hold, std::string* slave) {
  *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0) return false;
  const char* name = ::ptsname(*master);
  if (name == nullptr) return false;
  *slave = name;
  *hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (*hold < 0) return false;
  termios t{};
  if (::tcgetattr(*hold, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(*hold, TCSANOW, &t) == 0;
}

uint64_t next_random(uint64_t* state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool is_g_data_header(const uint8_t* h) {
  if (h[0] != 0x10 || h[1] < 1 || h[1] > 8) return false;
  if ((h[4] >> 6) < 2) return false;
  return (h[1] ^ h[2] ^ h[3] ^ h[4]) == h[5];
}

bool is_g_rj(const uint8_t* h) {
  return h[0] == 0x10 && h[1] == 9 && (h[4] >> 6) == 0 && ((h[4] >> 3) & 7) == 2 &&
         (h[1] ^ h[2] ^ h[3] ^ h[4]) == h[5];
}

}  // namespace

struct LineRelay::Direction {
  LineFaults faults;
  std::atomic<uint64_t>* counts;
  uint64_t random = 0;
  uint8_t window[6] = {};
  size_t window_fill = 0;
  bool spare_next = false;
  // The line the sender is writing, for an 'f' S command's destination.
  size_t line_position = 0;
  bool s_command = false;
  int blanks = 0;
  uint64_t taken = 0;
  bool burst_done = false;
  double tokens = 0;
  std::string pending;
  // The 'g' data field being carried: what the sender sent, what goes on
  // after the faults (held back until the field is whole), and where the
  // flips fell.
  size_t field_left = 0;
  bool field_dropped = false;
  std::string field_sent, field_out;
  std::vector<size_t> field_flips;
  bool* dead = nullptr;  // the line's, for both directions
  std::string recent;    // the last bytes sent, for dead_after

  // Commands and files alike end in a carriage return over 'f'.
  void follow_f_line(uint8_t b) {
    if (b == '\r') {
      line_position = 0;
      s_command = false;
      blanks = 0;
      return;
    }
    if (line_position == 0) s_command = b == 'S';
    if (line_position == 1 && b != ' ') s_command = false;
    if (b == ' ') ++blanks;
    ++line_position;
  }

  uint8_t flip(uint8_t b) {
    for (;;) {
      const uint8_t mask = static_cast<uint8_t>(next_random(&random) % 255 + 1);
      const uint8_t out = static_cast<uint8_t>(b ^ mask);
      // A receiving tty that strips the eighth bit takes 0x91 and 0x93
      // for XON and XOFF as well.
      const uint8_t seven = static_cast<uint8_t>(out & 0x7F);
      if (!faults.no_made_up_flow_bytes || (seven != 0x11 && seven != 0x13)) return out;
    }
  }

  // A whole data field goes on; flips the checksum cannot see are drawn
  // again on the same bytes. A field that lost a byte is left as it is:
  // its receiver reads the next header's bytes into it.
  void finish_field() {
    if (!field_dropped && !field_flips.empty()) {
      const auto sum = [](const std::string& f) {
        return torvane::uucp::g_checksum(reinterpret_cast<const uint8_t*>(f.data()), f.size());
      };
      const uint16_t sent_sum = sum(field_sent);
      for (int tries = 0; field_out != field_sent && sum(field_out) == sent_sum; ++tries) {
        counts[kRedrawn].fetch_add(1, std::memory_order_relaxed);
        // Some bytes the checksum cannot see whatever they become (the
        // first, when nothing after it brings it back in): those flips
        // are taken back.
        if (tries == 8) {
          field_out = field_sent;
          break;
        }
        for (size_t at : field_flips) field_out[at] = static_cast<char>(flip(static_cast<uint8_t>(field_sent[at])));
      }
    }
    pending += field_out;
    field_sent.clear();
    field_out.clear();
    field_flips.clear();
    field_dropped = false;
  }

  // Passes one byte from the line on (or not).
  void carry(uint8_t b) {
    ++taken;
    counts[kBytes].fetch_add(1, std::memory_order_relaxed);
    if (*dead) return;
    if (!faults.dead_after.empty()) {
      recent.push_back(static_cast<char>(b));
      if (recent.size() > faults.dead_after.size()) recent.erase(0, 1);
      if (recent == faults.dead_after) {
        *dead = true;
        return;
      }
    }
    const bool spared = spare_next || (faults.spare_f_destination && s_command && blanks == 2 && b != ' ');
    spare_next = false;
    follow_f_line(b);
    const bool in_field = field_left > 0;
    if (in_field) field_sent.push_back(static_cast<char>(b));
    if (faults.drop_one_in != 0 && next_random(&random) % faults.drop_one_in == 0) {
      counts[kDropped].fetch_add(1, std::memory_order_relaxed);
      if (in_field) field_dropped = true;
    } else {
      uint8_t out = b;
      if (!spared && faults.flip_one_in != 0 && next_random(&random) % faults.flip_one_in == 0) {
        out = flip(b);
        counts[kFlipped].fetch_add(1, std::memory_order_relaxed);
        if (in_field) field_flips.push_back(field_out.size());
      }
      (in_field ? field_out : pending).push_back(static_cast<char>(out));
    }
    if (!burst_done && faults.burst_at != 0 && taken >= faults.burst_at) {
      burst_done = true;
      std::string& to = in_field ? field_out : pending;
      for (uint32_t i = 0; i < faults.burst_size; ++i) to.push_back(static_cast<char>(next_random(&random) & 0xFF));
      counts[kGarbage].fetch_add(faults.burst_size, std::memory_order_relaxed);
      if (in_field) field_dropped = true;
    }
    if (in_field) {
      if (--field_left == 0) finish_field();
      return;
    }
    // The header is looked for in what the sender sent, faults or not.
    if (window_fill < sizeof window) {
      window[window_fill++] = b;
    } else {
      std::copy(window + 1, window + sizeof window, window);
      window[sizeof window - 1] = b;
    }
    if (window_fill == sizeof window) {
      if (is_g_data_header(window)) {
        if (faults.spare_g_field_start) spare_next = true;
        if (faults.redraw_unseen_g_flips) {
          field_left = torvane::uucp::g_field_size(window[1]);
          window_fill = 0;
        }
      }
      if (is_g_rj(window)) counts[kRj].fetch_add(1, std::memory_order_relaxed);
    }
  }
};

LineRelay::LineRelay(LineFaults to_remote, LineFaults to_program) : faults_{to_remote, to_program} {}

LineRelay::~LineRelay() {
  stop();
  for (int fd : {program_master_, remote_master_, program_hold_, remote_hold_})
    if (fd >= 0) ::close(fd);
}

bool LineRelay::start() {
  if (!open_pair(&program_master_, &program_hold_, &program_slave_)) return false;
  if (!open_pair(&remote_master_, &remote_hold_, &remote_slave_)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void LineRelay::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

RelayCounts LineRelay::to_remote() const {
  return {counts_[0][kBytes], counts_[0][kFlipped], counts_[0][kDropped], counts_[0][kGarbage], counts_[0][kRj], counts_[0][kRedrawn]};
}
RelayCounts LineRelay::to_program() const {
  return {counts_[1][kBytes], counts_[1][kFlipped], counts_[1][kDropped], counts_[1][kGarbage], counts_[1][kRj], counts_[1][kRedrawn]};
}

void LineRelay::run() {
  Direction d[2];
  bool dead = false;
  const int source[2] = {program_master_, remote_master_};
  const int sink[2] = {remote_master_, program_master_};
  for (int i = 0; i < 2; ++i) {
    d[i].faults = faults_[i];
    d[i].counts = counts_[i];
    d[i].random = faults_[i].seed * 2 + static_cast<uint64_t>(i);
    d[i].dead = &dead;
  }
  auto last = std::chrono::steady_clock::now();
  uint8_t piece[kReadPiece];
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    bool paced_out = false;
    size_t allowed[2];
    for (int i = 0; i < 2; ++i) {
      allowed[i] = kReadPiece;
      if (d[i].faults.bytes_per_second != 0) {
        // At most a tenth of a second's worth may gather.
        d[i].tokens = std::min(d[i].tokens + elapsed * d[i].faults.bytes_per_second,
                               std::max(1.0, d[i].faults.bytes_per_second / 10.0));
        allowed[i] = std::min(allowed[i], static_cast<size_t>(d[i].tokens));
        if (allowed[i] == 0) paced_out = true;
      }
      if (d[i].pending.size() >= kMaxPending) allowed[i] = 0;
    }
    // fds[0] is the program's master, fds[1] the remote's.
    pollfd fds[2] = {{program_master_, 0, 0}, {remote_master_, 0, 0}};
    for (int i = 0; i < 2; ++i) {
      if (allowed[i] > 0) fds[i].events |= POLLIN;
      if (!d[i].pending.empty()) fds[1 - i].events |= POLLOUT;
    }
    if (::poll(fds, 2, paced_out ? 5 : 50) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) && allowed[i] > 0) {
        const ssize_t n = ::read(source[i], piece, allowed[i]);
        if (n > 0) {
          if (d[i].faults.bytes_per_second != 0) d[i].tokens -= static_cast<double>(n);
          for (ssize_t k = 0; k < n; ++k) d[i].carry(piece[k]);
        }
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (dead) d[i].pending.clear();
      if (d[i].pending.empty()) continue;
      const ssize_t w = ::write(sink[i], d[i].pending.data(), std::min(d[i].pending.size(), kReadPiece));
      if (w > 0) d[i].pending.erase(0, static_cast<size_t>(w));
    }
  }
}

}  // namespace torvane_test
