#include "platform/console/console_renderer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

// PC colours (blue first) to ANSI colour numbers (red first).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::array<std::string, 256> make_sgr_table() {
  std::array<std::string, 256> table;
  for (int attr = 0; attr < 256; ++attr) {
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;
    std::string s = "\x1b[0;";
    if (attr & 0x80) s += "5;";
    s += std::to_string(fg < 8 ? 30 + kPcToAnsi[fg] : 90 + kPcToAnsi[fg - 8]);
    s += ';';
    s += std::to_string(40 + kPcToAnsi[bg]);
    s += 'm';
    table[static_cast<size_t>(attr)] = s;
  }
  return table;
}

void append_position(std::string* out, int row, int col) {
  char buf[24];
  int n = snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
  out->append(buf, static_cast<size_t>(n));
}

// DECSCUSR style for a PC cursor shape: the usual underline is the
// terminal's own cursor; a tall one is a block.
int cursor_style(const CursorShape& shape) {
  CursorShape normal;
  if (shape.start_line == normal.start_line && shape.end_line == normal.end_line) return 0;
  return shape.start_line <= 3 ? 2 : 4;
}

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?7l\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";
constexpr char kDefaultCursorStyle[] = "\x1b[0 q";

// The renderer that hears about window size changes.
std::atomic<int> winch_fd{-1};
std::atomic<bool> window_changed{false};

void on_winch(int) {
  int saved = errno;
  window_changed.store(true);
  int fd = winch_fd.load();
  if (fd >= 0) {
    char c = 'w';
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

const std::string& sgr_of_attribute(uint8_t attr) {
  // Never destroyed: the drawing thread may still run while the process
  // ends.
  static const std::array<std::string, 256>* table = new std::array<std::string, 256>(make_sgr_table());
  return (*table)[attr];
}

void FrameBuilder::set_window(int rows, int cols) {
  win_rows_ = std::max(rows, 1);
  win_cols_ = std::max(cols, 1);
  valid_ = false;
}

void FrameBuilder::build(const ScreenModel& model, unsigned bells, std::string* out) {
  const size_t begin = out->size();
  const size_t cells = static_cast<size_t>(win_rows_) * static_cast<size_t>(win_cols_);
  bool changed = false;
  if (!valid_ || screen_.size() != cells) {
    screen_.assign(cells, kBlank);
    out->append("\x1b[?25l\x1b[0m\x1b[2J");
    cursor_row_ = cursor_col_ = -1;
    cursor_visible_ = false;
    valid_ = true;
    changed = true;
  } else {
    out->append("\x1b[?25l");
  }

  // A model taller than the window shows the part around the cursor.
  const int cursor_row = std::clamp(model.cursor_row, 0, model.rows - 1);
  if (model.rows <= win_rows_) {
    view_top_ = 0;
  } else {
    // A screen cleared since the last frame (a menu, a page of a list) is
    // drawn from its top: the view goes there, and follows the cursor from
    // there, instead of staying wherever the terminal's text had it.
    if (model.clears != clears_seen_) view_top_ = 0;
    view_top_ = std::clamp(view_top_, 0, model.rows - win_rows_);
    if (cursor_row < view_top_) view_top_ = cursor_row;
    if (cursor_row >= view_top_ + win_rows_) view_top_ = cursor_row - win_rows_ + 1;
  }
  clears_seen_ = model.clears;
  const int visible_rows = std::min(model.rows - view_top_, win_rows_);
  const int visible_cols = std::min(kScreenColumns, win_cols_);

  int at_row = -1;
  int at_col = -1;
  int attr = -1;  // unknown until the first SGR of the frame
  for (int r = 0; r < win_rows_; ++r) {
    uint32_t* shown = &screen_[static_cast<size_t>(r) * static_cast<size_t>(win_cols_)];
    const Cell* row = r < visible_rows ? model.row_cells(view_top_ + r) : nullptr;
    for (int c = 0; c < win_cols_; ++c) {
      uint32_t want = kBlank;
      if (row != nullptr && c < visible_cols) want = static_cast<uint32_t>(row[c].attr) << 8 | row[c].ch;
      if (shown[c] == want) continue;
      if (at_row != r || at_col != c) append_position(out, r, c);
      if (want == kBlank) {
        if (attr != -2) out->append("\x1b[0m");
        attr = -2;
        out->push_back(' ');
      } else {
        int a = row[c].attr;
        if (a != attr) out->append(sgr_of_attribute(static_cast<uint8_t>(a)));
        attr = a;
        out->append(cp437_to_utf8(row[c].ch));
      }
      shown[c] = want;
      at_row = r;
      at_col = c + 1;  // past the last column it stays: the next cell moves
      changed = true;
    }
  }

  const int want_row = cursor_row - view_top_;
  const int want_col = std::clamp(model.cursor_col, 0, win_cols_ - 1);
  const int style = cursor_style(model.shape);
  bool cursor_changed = want_row != cursor_row_ || want_col != cursor_col_ ||
                        model.shape.visible != cursor_visible_ || style != cursor_style_;
  if (!changed && !cursor_changed && bells == 0) {
    out->resize(begin);
    return;
  }
  append_position(out, want_row, want_col);
  if (style != cursor_style_) {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "\x1b[%d q", style);
    out->append(buf, static_cast<size_t>(n));
    cursor_style_ = style;
    shape_sent_ = true;
  }
  if (model.shape.visible) out->append("\x1b[?25h");
  cursor_row_ = want_row;
  cursor_col_ = want_col;
  cursor_visible_ = model.shape.visible;
  // A burst of bells is one or two rings, not a minute of beeping.
  for (unsigned i = 0; i < std::min(bells, 2u); ++i) out->push_back('\a');
}

ConsoleRenderer::ConsoleRenderer(int fd, Source source) : fd_(fd), out_fd_(fd), source_(std::move(source)) {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  // Frames go through a description of the terminal of our own, so that
  // they can be written without blocking (a terminal that stops reading
  // must not hold up the end of the process) while the descriptor shared
  // with the shell and the children stays as it was.
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) == 0) {
    int own = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) out_fd_ = own;
  }
}

ConsoleRenderer::~ConsoleRenderer() {
  stop();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
  if (out_fd_ != fd_) ::close(out_fd_);
}

void ConsoleRenderer::read_window_size() {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    builder_.set_window(ws.ws_row, ws.ws_col);
  else
    builder_.set_window(25, kScreenColumns);
}

int ConsoleRenderer::window_rows() const {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 0;
}

int ConsoleRenderer::view_top() {
  std::lock_guard<std::mutex> lock(mutex_);
  return builder_.view_top();
}

void ConsoleRenderer::start() {
  if (running_.load() || wake_pipe_[0] < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_window_size();
    first_rows_ = builder_.window_rows();
    grown_ = false;
    write_all(kEnterScreen);
    paused_ = false;
    drawn_generation_ = ~uint64_t{0};
  }
  winch_fd.store(wake_pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
  stopping_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  wake();
}

void ConsoleRenderer::wake() {
  if (!running_.load(std::memory_order_relaxed)) return;
  if (!pending_.exchange(true)) {
    char c = 'o';
    ssize_t n = ::write(wake_pipe_[1], &c, 1);
    (void)n;
  }
}

void ConsoleRenderer::run() {
  struct pollfd p {};
  p.fd = wake_pipe_[0];
  p.events = POLLIN;
  // Frames follow each other at most this closely: output that comes
  // after a quiet spell is drawn at once, output that keeps coming is
  // gathered into one frame per gap.
  constexpr auto kFrameGap = std::chrono::milliseconds(10);
  auto last_frame = std::chrono::steady_clock::now() - kFrameGap;
  while (!stopping_.load()) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    char buf[64];
    while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
    }
    if (stopping_.load()) break;
    auto due = last_frame + kFrameGap;
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    render_now();
    last_frame = std::chrono::steady_clock::now();
  }
}

void ConsoleRenderer::render_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load() || paused_) return;
  render_locked();
}

void ConsoleRenderer::render_locked() {
  pending_.store(false);
  unsigned bells = 0;
  source_(&copy_, &bells);
  if (window_changed.exchange(false)) {
    read_window_size();
    drawn_generation_ = ~uint64_t{0};
  }
  if (copy_.generation == drawn_generation_ && bells == 0) return;
  out_.clear();
  builder_.build(copy_, bells, &out_);
  drawn_generation_ = copy_.generation;
  write_all(out_);
}

void ConsoleRenderer::write_all(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(out_fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd w {};
      w.fd = out_fd_;
      w.events = POLLOUT;
      if (::poll(&w, 1, 1000) > 0) continue;
    }
    // The terminal is gone or stuck: what it shows is no longer known.
    builder_.invalidate();
    return;
  }
}

void ConsoleRenderer::ask_window_rows(int rows) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "\x1b[8;%d;%dt", rows, builder_.window_cols());
  write_all(std::string(buf, static_cast<size_t>(n)));
}

void ConsoleRenderer::request_rows(int rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load() || paused_) return;
  if (window_changed.exchange(false)) {
    read_window_size();
    drawn_generation_ = ~uint64_t{0};
  }
  const int window = builder_.window_rows();
  const int want = std::max(rows, first_rows_);
  // A window is never made smaller than the user had it.
  if (want == window || (want < window && !grown_)) return;
  ask_window_rows(want);
  grown_ = want > first_rows_;
}

void ConsoleRenderer::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load() || paused_) return;
  paused_ = true;
  if (builder_.shape_sent()) write_all(kDefaultCursorStyle);
  write_all(kLeaveScreen);
}

void ConsoleRenderer::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load() || !paused_) return;
  paused_ = false;
  write_all(kEnterScreen);
  read_window_size();
  drawn_generation_ = ~uint64_t{0};
  render_locked();
}

void ConsoleRenderer::stop() {
  if (!running_.exchange(false)) return;
  stopping_.store(true);
  if (wake_pipe_[1] >= 0) {
    char c = 's';
    ssize_t n = ::write(wake_pipe_[1], &c, 1);
    (void)n;
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  int expected = wake_pipe_[1];
  winch_fd.compare_exchange_strong(expected, -1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!paused_) {
    if (builder_.shape_sent()) write_all(kDefaultCursorStyle);
    if (grown_) ask_window_rows(first_rows_);
    grown_ = false;
    write_all(kLeaveScreen);
  }
  paused_ = false;
}

}  // namespace platform
