// The console: the screen model, its writer and, on a terminal, its
// renderer, behind one lock.
#include "platform/console/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/console/ansi_writer.h"
#include "platform/system/clock.h"
#include "platform/console/console_model.h"
#include "platform/console/console_renderer.h"
#include "platform/system/exit.h"

namespace platform {

namespace {

// The seventeenth error pushes out the oldest, and each keeps at most its first 512 bytes, so a
// program that reports errors endlessly uses bounded memory.
constexpr size_t kRememberedErrors = 16;
constexpr size_t kRememberedErrorLength = 512;

// Used until set_row_policy installs another check, and again after reset: 14 rows are refused, 15
// and 100 accepted.
bool default_row_policy(int rows) { return rows >= 15 && rows <= kMaxScreenRows; }

// Compares the device numbers, so two descriptors opened separately on one terminal still match.
// Both must be character devices, since st_rdev identifies nothing for a regular file or a pipe.
bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Loops because write may take only part of the data. An interrupted call is repeated; another
// error or a zero result drops the rest, as the caller gets no report.
void write_fd(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

// State behind two locks: mutex guards the model, the writer and the row policy, error_mutex the
// remembered errors and muting. Where both are needed, mutex is taken first. The drawing thread
// holds the renderer's own lock when it asks for mutex, so renderer calls that lock or join must
// be made with mutex released, or the two threads wait for each other.
struct Console::Impl {
  mutable std::mutex mutex;
  ScreenModel model;
  AnsiWriter writer;
  std::function<bool(int)> row_policy = default_row_policy;

  std::mutex error_mutex;
  std::deque<std::string> errors;
  bool errors_hidden = false;  // some went to the screen, not to fd 2
  bool muted = false;

  std::unique_ptr<ConsoleRenderer> renderer;
  int terminal_fd = -1;
  // Changed only with both locks held, so holding either one gives a steady value; atomic because
  // wake() and set_rows also read it with neither.
  std::atomic<bool> attached{false};
  // Standard error is the terminal we draw on: its text joins the screen.
  bool stderr_on_screen = false;

  void wake() {
    if (attached) renderer->wake();
  }
};

Console::Console() : impl_(new Impl) {}

Console::~Console() {
  // The drawing thread copies from the model through a pointer to impl_, so it has to be stopped
  // before the delete.
  restore_terminal();
  delete impl_;
}

void Console::write_out(const void* data, size_t len) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->writer.write(impl_->model, static_cast<const uint8_t*>(data), len);
    // Noted under the lock but acted on after it, so the woken thread does not run straight into a
    // mutex still held here.
    wake = impl_->attached;
  }
  if (wake) impl_->renderer->wake();
}

void Console::write_err(const void* data, size_t len) {
  bool to_screen;
  {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    // Remembered before the muted check, so recent_errors also returns lines that were never
    // shown.
    std::string line(static_cast<const char*>(data), std::min(len, kRememberedErrorLength));
    impl_->errors.push_back(std::move(line));
    if (impl_->errors.size() > kRememberedErrors) impl_->errors.pop_front();
    if (impl_->muted) return;
    // Written to the terminal behind the renderer's back it would tear the
    // picture; it goes onto the screen the way the console shows it.
    to_screen = impl_->attached && impl_->stderr_on_screen;
    if (to_screen) impl_->errors_hidden = true;
  }
  // By now error_mutex is released: write_out takes mutex, and taking it while holding error_mutex
  // would reverse the lock order and could deadlock.
  if (to_screen)
    write_out(data, len);
  else
    write_fd(2, data, len);
}

int Console::rows() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->model.rows;
}

int Console::visible_rows() const {
  int rows;
  bool attached;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    rows = impl_->model.rows;
    attached = impl_->attached;
  }
  if (!attached) return rows;
  const int window = impl_->renderer->window_rows();
  // A window of 0 means the size could not be read, and the model's rows stand in. With 50 rows, a
  // window of 24 gives 24 and a window of 60 gives 50.
  return window > 0 ? std::min(rows, window) : rows;
}

int Console::view_top() const {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->attached) return 0;
  }
  return impl_->renderer->view_top();
}

int Console::set_rows(int rows) {
  std::function<bool(int)> policy;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The policy is copied and called without the lock, so it may itself use the console; the
    // mutex is not recursive.
    policy = impl_->row_policy;
  }
  // The fixed limits are checked before the policy, so a policy that accepts everything still
  // cannot ask for more rows than the cell array holds.
  if (rows < 1 || rows > kMaxScreenRows || !policy || !policy(rows)) return 1;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->model.resize(rows);
  }
  if (impl_->attached) impl_->renderer->request_rows(rows);
  impl_->wake();
  return 0;
}

void Console::set_row_policy(std::function<bool(int)> accepts) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->row_policy = accepts ? std::move(accepts) : default_row_policy;
}

void Console::get_cursor(int* row, int* col) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (row) *row = impl_->model.cursor_row;
  if (col) *col = impl_->model.cursor_col;
}

int Console::set_cursor(int row, int col) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->model.inside(row, col)) return 1;
    impl_->model.cursor_row = row;
    impl_->model.cursor_col = col;
    // The renderer skips a frame whose generation it has already drawn, so a direct edit of the
    // model stays invisible without this count.
    impl_->model.changed();
  }
  impl_->wake();
  return 0;
}

CursorShape Console::cursor_shape() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->model.shape;
}

void Console::set_cursor_shape(const CursorShape& shape) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->model.shape = shape;
    impl_->model.changed();
  }
  impl_->wake();
}

Cell Console::read_cell(int row, int col) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->model.cell(row, col);
}

void Console::write_cells(int row, int col, Cell cell, int count) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->model.fill(row, col, cell, count);
  }
  impl_->wake();
}

void Console::scroll_up(int top, int bottom, int lines, Cell fill) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->model.scroll_up(top, bottom, lines, fill);
  }
  impl_->wake();
}

int Console::buffer_length() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->model.rows * kScreenColumns * 2;
}

void Console::read_buffer(uint8_t* out, int len) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const ScreenModel& m = impl_->model;
  // At 25 rows the limit is 4000 bytes; a negative len copies nothing, and bytes of out beyond the
  // limit are left untouched.
  int n = std::clamp(len, 0, m.rows * kScreenColumns * 2);
  for (int i = 0; i < n; ++i) {
    // Two bytes per cell, character first: byte 161 is in cell 80, which is row 1, column 0, and
    // being odd it is the attribute. Going through row_cells keeps this right when the ring has
    // turned.
    const Cell& c = m.row_cells(i / 2 / kScreenColumns)[i / 2 % kScreenColumns];
    out[i] = (i & 1) ? c.attr : c.ch;
  }
}

void Console::show_buffer(const uint8_t* data, int len) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ScreenModel& m = impl_->model;
    // An odd length ends on a character: 3 bytes set the whole first cell and the second cell's
    // character, whose attribute stays.
    int n = std::clamp(len, 0, m.rows * kScreenColumns * 2);
    for (int i = 0; i < n; ++i) {
      Cell& c = m.row_cells(i / 2 / kScreenColumns)[i / 2 % kScreenColumns];
      if (i & 1)
        c.attr = data[i];
      else
        c.ch = data[i];
    }
    m.changed();
  }
  impl_->wake();
}

void Console::attach_terminal(int fd) {
  if (fd < 0 || !::isatty(fd)) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->attached) return;
  }
  if (!impl_->renderer) {
    Impl* impl = impl_;
    // Runs on whichever thread renders and holds mutex only for the copy, so slow terminal output
    // does not block writers.
    impl_->renderer = std::make_unique<ConsoleRenderer>(fd, [impl](ScreenModel* copy, unsigned* bells) {
      std::lock_guard<std::mutex> lock(impl->mutex);
      const ScreenModel& m = impl->model;
      copy->rows = m.rows;
      copy->cursor_row = m.cursor_row;
      copy->cursor_col = m.cursor_col;
      copy->shape = m.shape;
      copy->generation = m.generation;
      copy->clears = m.clears;
      // The rows are copied in screen order, so the copy's ring starts at 0 whatever the model's
      // top is.
      copy->top = 0;
      for (int r = 0; r < m.rows; ++r)
        std::copy_n(m.row_cells(r), kScreenColumns, copy->cells.begin() + static_cast<std::ptrdiff_t>(r) * kScreenColumns);
      *bells = impl->model.bells;
      // Taking the bells resets the count, so the next frame does not ring them again.
      impl->model.bells = 0;
    });
    // Whatever way the process ends, the user gets the terminal back.
    static bool registered = false;
    // Only the process's console registers, and once. Both hooks may run, since restore_terminal
    // returns at once when nothing is attached.
    if (!registered && this == &console()) {
      registered = true;
      at_exit_process([] { console().restore_terminal(); });
      std::atexit([] { console().restore_terminal(); });
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Bells counted while nothing was drawing would otherwise all ring with the first frame.
    impl_->model.bells = 0;
  }
  impl_->renderer->start();
  // The renderer does not start without its wake pipe; the console then stays headless.
  if (!impl_->renderer->running()) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::lock_guard<std::mutex> error_lock(impl_->error_mutex);
  impl_->terminal_fd = fd;
  impl_->stderr_on_screen = same_terminal(fd, 2);
  impl_->attached = true;
}

bool Console::attached() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->attached;
}

void Console::release_terminal() {
  // The model keeps taking output while paused; nothing is drawn until resume repaints the whole
  // screen.
  if (attached()) impl_->renderer->pause();
}

void Console::reclaim_terminal() {
  if (attached()) impl_->renderer->resume();
}

void Console::flush() {
  if (attached()) impl_->renderer->render_now();
}

void Console::restore_terminal() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->attached) return;
  }
  // Joins the drawing thread, which may be waiting for mutex inside the copy callback, so no lock
  // may be held here.
  impl_->renderer->stop();
  std::deque<std::string> errors;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::lock_guard<std::mutex> error_lock(impl_->error_mutex);
    impl_->attached = false;
    impl_->terminal_fd = -1;
    // Copied, not moved, so recent_errors still has the lines afterwards. Nothing is repeated if
    // no error went to the screen.
    if (impl_->errors_hidden) errors = impl_->errors;
    impl_->errors_hidden = false;
  }
  // The alternate screen took the error lines with it: say them again where
  // they stay readable.
  for (std::string& line : errors) {
    std::replace(line.begin(), line.end(), '\r', '\n');
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    // With the trimming above, "\r\nDisk full\r\n" becomes "Disk full" plus one newline, and a
    // line of nothing but breaks and bells is skipped.
    size_t start = line.find_first_not_of("\n\a");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    line.push_back('\n');
    write_fd(2, line.data(), line.size());
  }
}

void Console::reset(int rows) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Muting and the attached terminal are left as they are.
    impl_->model.reset(std::clamp(rows, 1, kMaxScreenRows));
    impl_->writer.reset();
    impl_->row_policy = default_row_policy;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->error_mutex);
    impl_->errors.clear();
    impl_->errors_hidden = false;
  }
  impl_->wake();
}

void Console::mute_stderr(bool mute) {
  std::lock_guard<std::mutex> lock(impl_->error_mutex);
  impl_->muted = mute;
}

std::string Console::row_text(int row) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string text;
  // row_cells does not check its argument, so a row outside the screen has to end here, with an
  // empty string instead of 80 characters.
  if (row < 0 || row >= impl_->model.rows) return text;
  const Cell* cells = impl_->model.row_cells(row);
  text.reserve(kScreenColumns);
  for (int c = 0; c < kScreenColumns; ++c) text.push_back(static_cast<char>(cells[c].ch));
  return text;
}

std::string Console::recent_errors() const {
  std::lock_guard<std::mutex> lock(impl_->error_mutex);
  std::string text;
  for (const std::string& line : impl_->errors) {
    text += line;
    // Keeps pieces apart that came without a newline or lost it to the length limit.
    if (line.empty() || line.back() != '\n') text += '\n';
  }
  return text;
}

uint8_t Console::text_attribute() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->writer.attribute();
}

Console& console() {
  // Never destroyed: threads may still write while the process ends.
  static Console* instance = new Console;
  return *instance;
}

void sound_tone(int /*frequency_hz*/, int duration_ms) {
  // A terminal has one bell and no pitch.
  if (console().attached()) console().write_out("\a", 1);
  // The wait also happens headless, so the program's timing does not depend on a terminal.
  if (duration_ms > 0) sleep_ms(duration_ms);
}

}  // namespace platform
