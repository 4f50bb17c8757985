// The virtual modem's line trace.
#include "platform/serial/vmodem/vmodem_trace.h"

namespace platform::vmodem {

LineTrace::~LineTrace() {
  flush();
  if (file_ != nullptr) std::fclose(file_);
}

// The pending record is written before the file changes, so it lands in the file that was open
// when its bytes passed. If fopen fails, file_ is null and tracing is silently off.
void LineTrace::open(const std::string& path) {
  flush();
  if (file_ != nullptr) std::fclose(file_);
  file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "ab");
}

void LineTrace::data_record(char mark, const uint8_t* data, size_t n) {
  if (file_ == nullptr || n == 0) return;
  // A mark_ of 0 means nothing is gathered yet, and flush() then writes nothing.
  if (mark != mark_) {
    flush();
    mark_ = mark;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    // A backslash is doubled so that a real carriage return, written \r, differs from a backslash
    // followed by the letter r.
    if (b == '\\') {
      pending_ += "\\\\";
    } else if (b == '\r') {
      pending_ += "\\r";
    } else if (b == '\n') {
      pending_ += "\\n";
    } else if (b >= 0x20 && b < 0x7F) {
      pending_ += char(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      pending_ += hex;
    }
  }
}

void LineTrace::note(const std::string& text) {
  if (file_ == nullptr) return;
  flush();
  std::fprintf(file_, "# %s\n", text.c_str());
  std::fflush(file_);
}

void LineTrace::flush() {
  if (file_ == nullptr || mark_ == 0) return;
  std::fprintf(file_, "%c %s\n", mark_, pending_.c_str());
  std::fflush(file_);
  mark_ = 0;
  pending_.clear();
}

}  // namespace platform::vmodem
