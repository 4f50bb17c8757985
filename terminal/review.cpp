// The review buffer: replays the scroll-back ring page by page on a cleared
// screen, and at a page break stops, clears the ring, or saves it. A save
// runs the same replay again from the top with the output going to the file
// and everything that belongs to the screen switched off.
#include "terminal/review.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "console/input.h"
#include "console/output.h"
#include "console/screen.h"
#include "core/shared_state.h"
#include "platform/console/console.h"
#include "platform/system/clock.h"
#include "platform/system/paths.h"
#include "platform/system/regular_file.h"
#include "terminal/open_error.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kReturn = 13;
constexpr uint8_t kEsc = 27;
constexpr int kNameArea = 121;
constexpr int kNameLength = 60;
constexpr int kEmptyPauseMs = 1500;
constexpr int kRowsBelowPage = 2;  // the page's last line and the prompt row
constexpr size_t kOutputChunk = 512;

// Set only while a save runs, on the thread that runs it: a command started
// meanwhile on another thread (a key macro) still replays to the screen.
thread_local bool review_to_file = false;
thread_local int review_file = -1;
// The first error writing the save file (0: none): the file then lacks the
// rest of the buffer, and the user is told so.
thread_local int review_write_error = 0;

int next_position(int pos) { return pos + 1 == kScrollbackSize ? 0 : pos + 1; }

// Gathers the replay's bytes and writes them in pieces: a line at a time to
// the screen, so that the display thread's text cannot land inside a line's
// escape sequence, and in larger pieces to the save file.
class ReplayOutput {
 public:
  explicit ReplayOutput(bool to_file) : to_file_(to_file) {}
  ~ReplayOutput() { flush(); }

  void put(uint8_t byte) {
    buffer_[length_++] = static_cast<char>(byte);
    if (length_ == kOutputChunk || (!to_file_ && byte == kLineFeed)) flush();
  }

  void flush() {
    if (length_ == 0) return;
    if (to_file_) {
      // After a failed write nothing more is written: a file with a hole
      // in it would look whole.
      size_t done = 0;
      while (done < length_ && review_write_error == 0) {
        ssize_t n = ::write(review_file, buffer_ + done, length_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          review_write_error = n < 0 ? errno : ENOSPC;
          break;
        }
        done += static_cast<size_t>(n);
      }
    } else {
      write_stdout(buffer_, length_);
    }
    length_ = 0;
  }

 private:
  bool to_file_;
  char buffer_[kOutputChunk];
  size_t length_ = 0;
};

// The rows the replayed text takes on the 80-column screen beyond one per
// carriage return: a line that runs past the last column wraps there (the
// console wraps at once), and a text without carriage returns at all (a
// host that ends its lines with line feeds, which the replay drops) is
// nothing but wrapped rows. Escape sequences take no room; the ring holds
// no TAB (it is stored as a space).
class RowCounter {
 public:
  // Whether c would be drawn as a character (and so take a column).
  bool prints(uint8_t c) const {
    return escape_ == Escape::kNone && c != kEsc && c != kReturn && c != kBackspace && c != kBell && c != 0;
  }
  // True after a character filled the row's last column and nothing has
  // been drawn since: the next character goes on a new row.
  bool wrapped() const { return wrapped_; }
  // Follows one byte written to the screen; returns 1 when it wrapped.
  int put(uint8_t c) {
    if (escape_ == Escape::kAfterEsc) {
      escape_ = c == '[' ? Escape::kCsi : Escape::kNone;
      return 0;
    }
    if (escape_ == Escape::kCsi) {
      if (c >= 0x40 && c <= 0x7E) escape_ = Escape::kNone;
      return 0;
    }
    if (c == kEsc) {
      escape_ = Escape::kAfterEsc;
      return 0;
    }
    if (c == kReturn) {
      column_ = 0;
      wrapped_ = false;
      return 0;
    }
    if (!prints(c)) return 0;
    wrapped_ = false;
    if (++column_ < kColumns) return 0;
    column_ = 0;
    wrapped_ = true;
    return 1;
  }

 private:
  static constexpr int kColumns = 80;
  static constexpr uint8_t kBell = 7;
  enum class Escape { kNone, kAfterEsc, kCsi };
  Escape escape_ = Escape::kNone;
  int column_ = 0;
  bool wrapped_ = false;
};

// Whether the ring holds the clear-screen sequence ESC [ 2 J from pos on,
// before end.
bool clear_screen_at(const uint8_t* ring, int pos, int end) {
  static constexpr uint8_t kClear[] = {kEsc, '[', '2', 'J'};
  for (uint8_t expected : kClear) {
    if (pos == end || ring[pos] != expected) return false;
    pos = next_position(pos);
  }
  return true;
}

enum class PageAnswer { kContinue, kFinish };

// Key S at a page break. kFinish when the save ran (the screen replay then
// ends); kContinue when there was no name or the file would not open.
PageAnswer save_to_file(char* name) {
  show_message("\r\nFilename to save to => ");
  int row = 0;
  int column = 0;
  get_cursor(&row, &column);
  input_line(name, row, column, kNameLength);
  show_message("\r\n");
  remove_spaces(name);
  if (name[0] == 0) {
    write_stdout("\r", 1);
    return PageAnswer::kContinue;
  }
  const std::string path = platform::normalise_path(name);
  // Only a regular file is a save file: a FIFO nobody reads or a device
  // could hold the replay's writes (and the keyboard thread) for good, and
  // the open of a tty could wait for its carrier.
  int error = 0;
  int fd = open_regular_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666, 0, &error);
  if (fd < 0) {
    show_file_open_error(error, name);
    write_stdout("\r", 1);
    return PageAnswer::kContinue;
  }
  review_file = fd;
  review_to_file = true;
  review_write_error = 0;
  review_buffer();
  if (::close(review_file) != 0 && review_write_error == 0) review_write_error = errno;
  review_file = -1;
  review_to_file = false;
  // A full disk or a file size limit: the file holds only the start of the
  // buffer, which the user must not take for the whole.
  if (review_write_error != 0) {
    show_message("\a Error %d writing file \"%s\"\r\n", review_write_error, name);
    platform::sleep_ms(kEmptyPauseMs);
  }
  return PageAnswer::kFinish;
}

// The prompt at the end of a page and what the key asks for.
PageAnswer page_break(char* name) {
  show_message("- - - MORE (ESC=exit, S=save, C=clear buffer), any other key to continue - - -");
  const int key = toupper(input_key());
  if (key == kEsc) {
    show_message("\r\n");
    return PageAnswer::kFinish;
  }
  if (key == 'C') {
    memset(shared().scrollback, 0, kScrollbackSize);
    show_message("\r\nBuffer Cleared\r\n");
    return PageAnswer::kFinish;
  }
  if (key == 'S') return save_to_file(name);
  // The next line takes the prompt's place; the prompt is erased first, as
  // a line shorter than it would leave its tail standing beside the text.
  write_stdout("\r\x1b[K", 4);
  return PageAnswer::kContinue;
}

// The replay itself; true when it ran to the end of the ring.
bool replay(char* name) {
  const bool to_file = review_to_file;
  SharedState& s = shared();
  const uint8_t* ring = s.scrollback;
  // The end is fixed now; bytes that arrive meanwhile may overwrite
  // positions not yet shown once the ring wraps.
  const int end = s.scrollback_pos;
  int pos = next_position(end);

  if (!to_file) show_message("\r\n             - - - Top of Buffer - - -\r\n");
  while (pos != end && (ring[pos] == ' ' || ring[pos] == 0)) pos = next_position(pos);
  if (pos == end) {
    if (!to_file) {
      show_message("\a Buffer is empty!\r\n");
      platform::sleep_ms(kEmptyPauseMs);
    }
    return false;
  }

  ReplayOutput out(to_file);
  RowCounter rows;
  int lines = 0;  // rows of the page so far
  // Compared with >= so that a screen made shorter during the replay still
  // gets its page breaks. A terminal window smaller than the screen shows
  // only its bottom rows at the prompt: a page as tall as the screen would
  // scroll its first lines away unseen.
  auto page_full = [&] {
    const int page_rows = std::min(static_cast<int>(s.screen_lines), platform::console().visible_rows());
    return lines >= page_rows - kRowsBelowPage;
  };
  for (; pos != end; pos = next_position(pos)) {
    const uint8_t c = ring[pos];
    const int after = next_position(pos);
    if (c == kLineFeed) continue;
    if (after != end && ring[after] == kBackspace) continue;
    if (c == kBackspace) continue;
    // A page that ends inside a long line breaks where the line wraps onto
    // a new row, before the character that would begin it: the prompt is
    // then on a row of its own, which the rest of the line overwrites.
    if (!to_file && rows.wrapped() && rows.prints(c) && page_full()) {
      lines = 0;
      out.flush();
      if (page_break(name) == PageAnswer::kFinish) return false;
    }
    // The remote cleared its screen here (a board's next menu): what the
    // page shows so far is given its page break before the clear wipes it,
    // and the text after the clear begins a page at the top.
    if (!to_file && c == kEsc && clear_screen_at(ring, pos, end)) {
      if (lines > 0) {
        out.flush();
        if (page_break(name) == PageAnswer::kFinish) return false;
      }
      lines = 0;
    }
    out.put(c);
    if (!to_file) lines += rows.put(c);
    if (c != kReturn) continue;
    out.put(kLineFeed);
    if (to_file) continue;
    ++lines;
    if (page_full()) {
      lines = 0;
      out.flush();
      if (page_break(name) == PageAnswer::kFinish) return false;
    }
  }
  out.flush();
  return true;
}

}  // namespace

void review_buffer() {
  std::unique_ptr<char[]> name(new char[kNameArea]());
  const bool to_file = review_to_file;
  if (!to_file) save_screen_and_clear();
  const bool reached_end = replay(name.get());
  if (reached_end && !to_file) {
    show_message("\r\n             - - - End of Buffer - - - strike any key...\r\n");
    read_key();
  }
  if (!to_file) restore_screen();
}

}  // namespace torvane
