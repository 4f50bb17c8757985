#include "transfer/transfer_progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvane {

namespace {

constexpr int64_t kXmodemSector = 128;
// One short of the 80 columns, so that the cursor stays on the row.
constexpr size_t kStatusLineWidth = 79;

// Lines that tell of a retry or an error on the line.
constexpr const char* kRetryWords[] = {"Retry", "Bad CRC", "CRC error", "Timeout", "TIMEOUT", "Garbage", "garbled",
                                       "Sync Error"};

// lrzsz's debugging lines at -vvv (the receiver runs at that level so that
// its closing wait can be seen): not shown, not a reason.
constexpr const char* kDebugPrefixes[] = {"zshhdr", "zgethdr", "zrdat", "zsdat", "zsbhdr", "zshdr", "mode:", "zmanag",
                                          "zconv", "ackbibi", "rz 0.", "sz 0.", "rb 0.", "rx 0.", "sb 0.", "sx 0.",
                                          "Rxtimeout", "Skipped", "fname=", "file:", "zrbhdr", "zrhhdr"};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The number after the first occurrence of key (blanks skipped), or -1.
int64_t number_after(const std::string& text, const char* key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  const char* p = text.c_str() + at + std::strlen(key);
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return -1;
  return std::strtoll(p, nullptr, 10);
}

void finish_file(TransferProgress* p) {
  if (p->file.empty()) return;
  p->finished.push_back({p->file, p->done});
  p->file.clear();
}

void start_file(TransferProgress* p, const std::string& name) {
  finish_file(p);
  p->file = name;
  p->done = 0;
  p->total = -1;
}

bool line_is_status(const std::string& line) {
  return starts_with(line, "Bytes Sent:") || starts_with(line, "Bytes received:") ||
         line.find("sectors/kbytes sent:") != std::string::npos || starts_with(line, "Blocks received:");
}

// "Bytes Sent: 12288/3000000   BPS:2385982 ..." and the same for received.
void take_bytes(TransferProgress* p, const std::string& line, const char* key) {
  int64_t done = number_after(line, key);
  if (done < 0) return;
  p->done = done;
  size_t slash = line.find('/');
  size_t bps = line.find("BPS:");
  if (slash != std::string::npos && (bps == std::string::npos || slash < bps)) {
    int64_t total = std::strtoll(line.c_str() + slash + 1, nullptr, 10);
    if (total > 0) p->total = total;
  } else if (p->total < done) {
    p->total = done;  // the closing line of a file names only its size
  }
  int64_t rate = number_after(line, "BPS:");
  if (rate >= 0) p->rate = rate;
}

// The figures of a status line; false when the line is not one.
bool take_status(TransferProgress* p, const std::string& line) {
  // After a batch's end the sender counts the sectors of its closing block
  // from 0: those are no file's, and the last file's figures stay.
  const bool batch_over = p->file.empty() && !p->finished.empty();
  if (batch_over) return line_is_status(line);
  if (starts_with(line, "Bytes Sent:")) {
    take_bytes(p, line, "Bytes Sent:");
    return true;
  }
  if (starts_with(line, "Bytes received:")) {
    take_bytes(p, line, "Bytes received:");
    return true;
  }
  if (line.find("sectors/kbytes sent:") != std::string::npos) {
    int64_t sectors = number_after(line, "sent:");
    if (sectors >= 0) p->done = sectors * kXmodemSector;
    return true;
  }
  if (starts_with(line, "Blocks received:")) {
    int64_t blocks = number_after(line, "received:");
    if (blocks * kXmodemSector > p->done) p->done = blocks * kXmodemSector;
    return true;
  }
  return false;
}

void take_line(TransferProgress* p, const std::string& raw) {
  std::string line = trimmed(raw);
  if (line.empty()) return;
  if (starts_with(line, "Sending:") || starts_with(line, "Receiving:")) {
    std::string name = trimmed(line.substr(line.find(':') + 1));
    // No name: a Ymodem batch has ended, and so has its last file.
    if (name.empty())
      finish_file(p);
    else
      start_file(p, name);
    return;
  }
  if (take_status(p, line)) return;
  // dlfile's word on a file it did not let the receiver have.
  if (starts_with(line, "Refused ")) {
    p->refused.push_back(line);
    return;
  }
  // sx's invitation ("Give your local XMODEM receive command now.") and
  // the receivers' greeting are no outcome, nor a reason for a failure.
  if (line.find("waiting to receive") != std::string::npos) return;
  if (line.find("receive command now") != std::string::npos) return;
  for (const char* word : kRetryWords) {
    if (line.find(word) != std::string::npos) {
      ++p->retries;
      p->last_retry = line;
      return;
    }
  }
  for (const char* prefix : kDebugPrefixes)
    if (starts_with(line, prefix)) return;
  if (line == "Transfer complete") {
    p->complete = true;
    finish_file(p);
  } else if (line == "Transfer incomplete") {
    p->incomplete = true;
    if (!p->note.empty()) return;  // the reason said before tells more
  } else if (line.find("caught signal") != std::string::npos && !p->note.empty()) {
    return;  // how it ended, after the reason why
  }
  p->note = line;
}

void format_duration(char* out, size_t size, int64_t seconds) {
  if (seconds >= 3600)
    std::snprintf(out, size, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(out, size, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

void format_rate(char* out, size_t size, int64_t rate) {
  if (rate >= 1000000)
    std::snprintf(out, size, "%.2f MB/s", static_cast<double>(rate) / 1e6);
  else if (rate >= 1000)
    std::snprintf(out, size, "%.1f KB/s", static_cast<double>(rate) / 1e3);
  else
    std::snprintf(out, size, "%lld B/s", static_cast<long long>(rate));
}

}  // namespace

void progress_feed(TransferProgress* p, const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      take_line(p, p->partial);
      p->partial.clear();
    } else if (c == '\b') {
      if (!p->partial.empty()) p->partial.pop_back();
    } else if (p->partial.size() < 400) {
      p->partial += c;
    }
  }
  // A status line is ended only by the next one: take it now, so that the
  // figures do not lag one line behind while the line is quiet.
  if (!p->partial.empty()) take_status(p, trimmed(p->partial));
}

const char* transfer_protocol_name(char letter) {
  switch (letter) {
    case 'Z': return "Zmodem";
    case 'R': return "Zmodem (crash recovery)";
    case 'Y': return "Ymodem";
    case 'G': return "Ymodem-G";
    case '1': return "Xmodem-1K";
    case 'X': return "Xmodem";
    case 'C': return "Xmodem-CRC";
    default: return "transfer";
  }
}

std::string progress_status_line(const TransferProgress& p, uint64_t elapsed_ms) {
  char rate[40];
  format_rate(rate, sizeof rate, p.rate);
  char elapsed[40];
  format_duration(elapsed, sizeof elapsed, static_cast<int64_t>(elapsed_ms / 1000));
  char bytes[80];
  if (p.total > 0) {
    int percent = static_cast<int>(p.done * 100 / p.total);
    if (percent > 100) percent = 100;
    std::snprintf(bytes, sizeof bytes, "%lld/%lld bytes %3d%%", static_cast<long long>(p.done),
                  static_cast<long long>(p.total), percent);
  } else {
    std::snprintf(bytes, sizeof bytes, "%lld bytes", static_cast<long long>(p.done));
  }
  char left[40] = "?";
  if (p.total > 0 && p.rate > 0 && p.done <= p.total) format_duration(left, sizeof left, (p.total - p.done) / p.rate);
  char line[240];
  std::snprintf(line, sizeof line, " %s  %s  elapsed %s  left %s  retries %d", bytes, rate, elapsed, left, p.retries);
  // Redrawn over itself after a CR, the line must not wrap: on a narrower
  // row every redraw would scroll. Big figures take the double blanks, then
  // the end of the line.
  std::string text = line;
  if (text.size() > kStatusLineWidth) {
    for (size_t at = text.find("  "); at != std::string::npos; at = text.find("  ", at)) text.erase(at, 1);
  }
  if (text.size() > kStatusLineWidth) text.resize(kStatusLineWidth);
  return text;
}

}  // namespace torvane
