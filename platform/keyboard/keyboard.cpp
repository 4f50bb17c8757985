#include "platform/keyboard/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/system/exit.h"

namespace platform {

namespace {

// The terminal settings to put back, kept outside the keyboard object so
// that the exit path can restore them whenever the process ends.
std::mutex raw_mutex;
bool raw_active = false;
int raw_fd = -1;
termios saved_termios{};
bool restore_registered = false;

void restore_terminal_settings() {
  std::lock_guard<std::mutex> lock(raw_mutex);
  if (!raw_active) return;
  ::tcsetattr(raw_fd, TCSANOW, &saved_termios);
  raw_active = false;
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct TerminalKeyboard::Impl {
  int fd;
  // A key put back wakes a reader that waits in poll on the terminal: the
  // key is in the queue, but no byte will come to say so.
  int wake[2] = {-1, -1};
  std::mutex mutex;  // decoder, queue and the time of the last byte
  KeyDecoder decoder;
  std::deque<KeyPress> keys;
  Clock::time_point last_input{};
  bool at_end = false;
  bool terminal = false;  // the descriptor is a terminal: its end is a hang-up
  std::function<void()> hang_up_action;

  bool pop(KeyPress* out, bool take = true) {
    if (keys.empty()) return false;
    *out = keys.front();
    if (take) keys.pop_front();
    return true;
  }

  // Another reader may have looked at the queue, found it empty and be on
  // its way into poll, where bytes already read would never wake it.
  void nudge_readers() {
    if (wake[1] < 0) return;
    const char nudge = 1;
    ssize_t written = ::write(wake[1], &nudge, 1);
    (void)written;  // a full pipe has a wake-up waiting already
  }

  // Reads what is there (the descriptor was reported readable) and decodes it.
  void read_available() {
    uint8_t buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
      at_end = true;
      return;
    }
    if (n < 0) return;
    std::vector<KeyPress> decoded;
    decoder.feed(buf, static_cast<size_t>(n), &decoded);
    keys.insert(keys.end(), decoded.begin(), decoded.end());
    last_input = Clock::now();
  }

  // Turns a held ESC into a key once the time-out has passed since the
  // last byte; returns the milliseconds still to wait, or -1 when nothing
  // is held.
  int expire_if_due() {
    if (!decoder.pending()) return -1;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_input).count();
    if (waited >= kEscTimeoutMs) {
      std::vector<KeyPress> decoded;
      decoder.expire(&decoded);
      keys.insert(keys.end(), decoded.begin(), decoded.end());
      return -1;
    }
    return static_cast<int>(kEscTimeoutMs - waited);
  }
};

TerminalKeyboard::TerminalKeyboard(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->terminal = ::isatty(fd) == 1;
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

TerminalKeyboard::~TerminalKeyboard() {
  leave_raw_mode();
  for (int end : impl_->wake)
    if (end >= 0) ::close(end);
}

bool TerminalKeyboard::read_key(KeyPress* out, bool wait) { return next_key(out, wait, true); }

bool TerminalKeyboard::key_waiting(bool wait) {
  KeyPress ignored;
  return next_key(&ignored, wait, false);
}

bool TerminalKeyboard::next_key(KeyPress* out, bool wait, bool take) {
  bool looked = false;  // a no-wait read has looked at the terminal once
  for (;;) {
    int timeout;
    bool at_end;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->pop(out, take)) return true;
      int left = impl_->expire_if_due();
      if (impl_->pop(out, take)) return true;
      at_end = impl_->at_end;
      if (!wait) {
        // A no-wait read looks once; when that leaves a lone ESC held, it
        // waits out the rest of the ESC time-out, so that Esc is a key in
        // this call and not only in the caller's next look, which may be a
        // second away.
        if (looked && (left < 0 || at_end)) return false;
        timeout = looked ? left : 0;
      } else if (at_end) {
        timeout = 200;  // no keyboard any more: stay idle, cheaply
      } else {
        timeout = left;  // -1: until a byte comes
      }
    }
    // The poll runs without the lock, so a no-wait reader on another thread
    // is never held up behind a waiting one.
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    const pollfd& p = fds[0];
    int r = at_end ? ::poll(&fds[1], 1, timeout) : ::poll(fds, 2, timeout);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      char drained[64];
      while (::read(impl_->wake[0], drained, sizeof drained) > 0) {
      }
    }
    looked = true;
    bool hung_up = false;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      bool was_at_end = impl_->at_end;
      if (r > 0 && (p.revents & POLLNVAL)) {
        impl_->at_end = true;  // standard input closed: no keyboard at all
      } else if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        // Another reader may have taken the bytes meanwhile.
        pollfd again{impl_->fd, POLLIN, 0};
        if (::poll(&again, 1, 0) > 0) {
          impl_->read_available();
          if (!take) impl_->nudge_readers();
          hung_up = !was_at_end && impl_->at_end && impl_->terminal;
        }
      } else if (r < 0 && errno != EINTR && !at_end) {
        impl_->at_end = true;
      }
      if (!hung_up && impl_->pop(out, take)) return true;
      if (!hung_up && !wait) {
        impl_->expire_if_due();
        if (impl_->pop(out, take)) return true;
      }
    }
    // The terminal the program runs on is gone (closed while a child had
    // it, so that no hang-up signal came): the program ends as on SIGHUP.
    if (hung_up && impl_->hang_up_action) impl_->hang_up_action();
  }
}

void TerminalKeyboard::put_back(KeyPress key) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keys.push_front(key);
  }
  impl_->nudge_readers();
}

void TerminalKeyboard::set_hang_up_action(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hang_up_action = std::move(action);
}

int TerminalKeyboard::enter_raw_mode() {
  int fd = impl_->fd;
  if (!::isatty(fd)) return 0;
  std::lock_guard<std::mutex> lock(raw_mutex);
  if (raw_active) return 0;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno != 0 ? errno : 1;
  saved_termios = t;
  // Every key as it is typed: no echo, no line editing, Ctrl-C, Ctrl-Z,
  // Ctrl-S and Ctrl-Q as bytes, Enter as carriage return. Output
  // processing is left as it is.
  t.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  t.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | INPCK | PARMRK);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno != 0 ? errno : 1;
  raw_active = true;
  raw_fd = fd;
  if (!restore_registered) {
    restore_registered = true;
    at_exit_process(restore_terminal_settings);
  }
  return 0;
}

void TerminalKeyboard::leave_raw_mode() {
  std::lock_guard<std::mutex> lock(raw_mutex);
  if (!raw_active || raw_fd != impl_->fd) return;
  ::tcsetattr(raw_fd, TCSANOW, &saved_termios);
  raw_active = false;
}

void ScriptedKeyboard::push(KeyPress key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(key);
  }
  pushed_.notify_all();
}

void ScriptedKeyboard::push_text(const char* text) {
  for (; *text; ++text) push(KeyPress{static_cast<uint8_t>(*text), 0});
}

bool ScriptedKeyboard::read_key(KeyPress* out, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) pushed_.wait(lock, [this] { return !keys_.empty(); });
  if (keys_.empty()) return false;
  *out = keys_.front();
  keys_.pop_front();
  return true;
}

void ScriptedKeyboard::put_back(KeyPress key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_front(key);
  }
  pushed_.notify_all();
}

bool ScriptedKeyboard::key_waiting(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) pushed_.wait(lock, [this] { return !keys_.empty(); });
  return !keys_.empty();
}

size_t ScriptedKeyboard::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

namespace {
// Until the program installs its keyboard: no keys, and no read waits.
class NoKeyboard : public Keyboard {
 public:
  bool read_key(KeyPress*, bool) override { return false; }
};
NoKeyboard idle_keyboard;
Keyboard* current = &idle_keyboard;
}  // namespace

Keyboard& keyboard() { return *current; }
void set_keyboard(Keyboard* k) { current = k ? k : &idle_keyboard; }

}  // namespace platform
