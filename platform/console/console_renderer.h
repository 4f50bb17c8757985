// Draws the screen model on the user's terminal. FrameBuilder knows what the
// terminal shows and turns a model into the bytes that bring the terminal
// up to date (changed cells only); ConsoleRenderer runs it on a short timer
// on a thread of its own and writes each frame with one write().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console_model.h"

namespace platform {

class FrameBuilder {
 public:
  FrameBuilder() { set_window(25, kScreenColumns); }

  // The terminal's size; forgets what it shows (the next frame is full).
  void set_window(int rows, int cols);
  int window_rows() const { return win_rows_; }
  int window_cols() const { return win_cols_; }
  // Forget what the terminal shows: the next frame clears and draws all.
  void invalidate() { valid_ = false; }
  // Appends to out what brings the terminal from what it shows to model
  // (bells included), and remembers the result.
  void build(const ScreenModel& model, unsigned bells, std::string* out);
  // The first model row on the terminal's top line.
  int view_top() const { return view_top_; }
  // Whether a cursor shape other than the terminal's own was ever sent.
  bool shape_sent() const { return shape_sent_; }

 private:
  static constexpr uint32_t kBlank = 0x10000;  // cleared, default colours
  static constexpr uint32_t kUnknown = 0x20000;

  int win_rows_ = 25;
  int win_cols_ = kScreenColumns;
  bool valid_ = false;
  int view_top_ = 0;
  uint64_t clears_seen_ = 0;
  std::vector<uint32_t> screen_;  // per window cell: attr << 8 | ch, or a mark
  // The cursor as last sent: position on the window, visibility, and the
  // DECSCUSR style (0 is the terminal's own).
  int cursor_row_ = -1;
  int cursor_col_ = -1;
  bool cursor_visible_ = false;
  int cursor_style_ = 0;
  bool shape_sent_ = false;
};

// The SGR sequence of a PC attribute ("\e[0;5;91;44m" and the like).
const std::string& sgr_of_attribute(uint8_t attr);

class ConsoleRenderer {
 public:
  // source copies the model (under the console's lock) and hands over the
  // bells written since the last call.
  using Source = std::function<void(ScreenModel* copy, unsigned* bells)>;

  ConsoleRenderer(int fd, Source source);
  ~ConsoleRenderer();
  ConsoleRenderer(const ConsoleRenderer&) = delete;
  ConsoleRenderer& operator=(const ConsoleRenderer&) = delete;

  // Alternate screen, autowrap off, and the drawing thread.
  void start();
  // Output changed the model: draw soon (cheap; call it per write).
  void wake();
  // Draw now, on the caller's thread.
  void render_now();
  // The model has this many rows now: a terminal smaller than that is
  // asked to grow (the xterm window-size request, which most emulators
  // honour); one that was grown is asked back as far as its first size.
  // Where the terminal keeps its size, the frames show the rows around the
  // cursor.
  void request_rows(int rows);
  // Hand the terminal over (main screen, cursor shown) and take it back.
  void pause();
  void resume();
  // Stop the thread and restore the terminal (main screen, cursor shown,
  // autowrap on). Safe to call twice.
  void stop();
  bool running() const { return running_.load(); }
  // The terminal's height as it is now, 0 when it cannot be told.
  int window_rows() const;
  // The first model row on the terminal's top line in the last frame.
  int view_top();

 private:
  void run();
  void render_locked();
  void write_all(const std::string& bytes);
  void ask_window_rows(int rows);
  void read_window_size();

  int fd_;      // the terminal as given (sizes)
  int out_fd_;  // where frames go: fd_ or a non-blocking description of it
  Source source_;
  std::mutex mutex_;  // one frame at a time; guards builder_ and paused_
  FrameBuilder builder_;
  ScreenModel copy_;
  uint64_t drawn_generation_ = ~uint64_t{0};
  std::string out_;
  bool paused_ = false;
  int first_rows_ = 0;  // the window's height when drawing started
  bool grown_ = false;  // the window was asked to grow beyond it
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pending_{false};
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform
