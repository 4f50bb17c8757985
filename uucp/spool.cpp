#include "uucp/spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/clock.h"
#include "platform/system/paths.h"
#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::uucp {

namespace {

constexpr uint8_t kTab = 0x09;
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kReturn = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;
constexpr int kTemporaryNumbers = 1000;  // nnn of "$HHMMSS$.nnn"

// Squeezes the carriage returns out of p[0, n) in place, moving whole runs
// between them (a run without any is left as it lies); the bytes kept.
size_t squeeze_returns(uint8_t* p, size_t n) {
  uint8_t* to = p;
  const uint8_t* from = p;
  const uint8_t* end = p + n;
  while (from < end) {
    const auto* cr = static_cast<const uint8_t*>(std::memchr(from, kReturn, static_cast<size_t>(end - from)));
    const uint8_t* run_end = cr ? cr : end;
    const size_t run = static_cast<size_t>(run_end - from);
    if (to != from) std::memmove(to, from, run);
    to += run;
    from = cr ? cr + 1 : end;
  }
  return static_cast<size_t>(to - p);
}

// The carriage returns in p[0, n).
uint64_t count_returns(const uint8_t* p, size_t n) {
  uint64_t count = 0;
  const uint8_t* end = p + n;
  while (const auto* cr = static_cast<const uint8_t*>(std::memchr(p, kReturn, static_cast<size_t>(end - p)))) {
    ++count;
    p = cr + 1;
  }
  return count;
}

}  // namespace

std::string spool_path(const char* workdir, const char* name) {
  std::string dir = platform::normalise_path(workdir ? workdir : "");
  if (dir.empty()) return name;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

std::string temporary_name(const platform::TimeOfDay& t, int bump) {
  char name[32];
  std::snprintf(name, sizeof name, "$%02d%02d%02d$.%03d", t.hours % 100, t.minutes % 100,
                t.seconds % 100, (t.hundredths + bump) % kTemporaryNumbers);
  return name;
}

int create_temporary(const char* directory, std::string* path, int* error) {
  // The time of day is read once; on a clash the number is advanced, so two
  // files within one hundredth of a second (or a file left from an earlier
  // day) are never overwritten.
  platform::TimeOfDay t = platform::time_of_day();
  for (int bump = 0; bump < kTemporaryNumbers; ++bump) {
    std::string full = spool_path(directory, temporary_name(t, bump).c_str());
    int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = full;
      return fd;
    }
    if (errno != EEXIST) {
      *error = errno;
      *path = full;
      return -1;
    }
  }
  *error = EEXIST;
  return -1;
}

EmailOut::EmailOut(int fd) : fd_(fd) {}

EmailOut::~EmailOut() {
  if (fd_ >= 0) ::close(fd_);
}

bool EmailOut::fill() {
  if (pos_ < len_) return true;
  if (eof_) return false;
  for (;;) {
    bool locked = lock_spool_file(fd_, false) == 0;
    ssize_t r = ::read(fd_, buffer_, sizeof buffer_);
    int error = errno;
    if (locked) unlock_spool_file(fd_);
    if (r < 0 && error == EINTR) continue;
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(r);
    buffer_end_ += len_;
    return true;
  }
}

size_t EmailOut::read_line(char* out, size_t capacity) {
  size_t consumed = 0;
  size_t kept = 0;
  bool cut = false;
  while (fill()) {
    uint8_t b = buffer_[pos_++];
    ++consumed;
    if (b == kLineFeed || b == 0 || b == kCtrlZ) break;
    if (b == kReturn) cut = true;
    if (cut) continue;
    if (b == kTab) b = ' ';
    if (kept + 1 < capacity) out[kept++] = static_cast<char>(b);
  }
  if (capacity > 0) out[kept] = 0;
  return consumed;
}

int EmailOut::copy_content(int fd) {
  for (;;) {
    if (!fill()) return 0;
    const uint8_t* from = buffer_ + pos_;
    const auto* stop = static_cast<const uint8_t*>(std::memchr(from, kMarkerByte, len_ - pos_));
    const size_t span = stop ? static_cast<size_t>(stop - from) : len_ - pos_;
    // The carriage returns are squeezed out in place (the bytes before the
    // read position are not looked at again), so that the span goes to the
    // file in one write.
    const size_t start = pos_;
    const size_t n = squeeze_returns(buffer_ + start, span);
    pos_ += span;
    if (int rc = write_all(fd, buffer_ + start, n)) return rc;
    if (stop) return 0;
  }
}

int EmailOut::take_content(SpoolRecord* record) {
  record->fd = fd_;
  record->start = offset();
  uint64_t returns = 0;
  while (fill()) {
    const uint8_t* from = buffer_ + pos_;
    const auto* stop = static_cast<const uint8_t*>(std::memchr(from, kMarkerByte, len_ - pos_));
    const size_t span = stop ? static_cast<size_t>(stop - from) : len_ - pos_;
    returns += count_returns(from, span);
    pos_ += span;
    if (stop) break;
  }
  record->end = offset();
  record->length = record->end - record->start - returns;
  return 0;
}

RecordCursor record_cursor(const SpoolRecord& record) { return RecordCursor{record, record.start}; }

ssize_t read_record(RecordCursor& cursor, uint8_t* out, size_t n, int* error) {
  while (cursor.at < cursor.record.end && n > 0) {
    const uint64_t left = cursor.record.end - cursor.at;
    const size_t want = left < n ? static_cast<size_t>(left) : n;
    ssize_t r = ::pread(cursor.record.fd, out, want, static_cast<off_t>(cursor.at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error = r < 0 ? errno : EIO;
      return -1;
    }
    cursor.at += static_cast<uint64_t>(r);
    const size_t kept = squeeze_returns(out, static_cast<size_t>(r));
    if (kept > 0) return static_cast<ssize_t>(kept);
  }
  return 0;
}

bool EmailOut::finish(const std::string& path, const std::vector<SpoolRange>& taken) {
  if (lock_spool_file(fd_, true) != 0) return true;
  off_t read_to = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st;
  if (::fstat(fd_, &st) == 0 && read_to >= 0 && st.st_size > read_to) {
    eof_ = false;
    unlock_spool_file(fd_);
    return false;
  }
  settled_ = keep_untaken_locked(fd_, path, taken) == 0;
  unlock_spool_file(fd_);
  return true;
}

void EmailOut::keep_untaken(const std::string& path, const std::vector<SpoolRange>& taken, uint64_t unanswered) {
  // Nothing taken or moved: the file stays as it is, without a copy of it.
  if ((taken.empty() && unanswered == kNoUnansweredJob) || lock_spool_file(fd_, true) != 0) return;
  keep_untaken_locked(fd_, path, taken, unanswered);
  unlock_spool_file(fd_);
}

namespace {

// One entry's lines in one write, under the lock that torvane-mail deliver
// takes to rewrite the file. A write cut short (the disk full) is taken
// back: the piece of a line left behind would run into the next entry's
// marker, and that entry would be lost to the mail software.
int append_locked(int fd, const std::string& text) {
  bool locked = lock_spool_file(fd, true) == 0;
  struct stat st;
  const bool measured = ::fstat(fd, &st) == 0;
  int rc = write_all(fd, text.data(), text.size());
  if (rc != 0 && measured && ::ftruncate(fd, st.st_size) != 0) {
    // Nothing more can be done: the failure is reported either way.
  }
  if (locked) unlock_spool_file(fd);
  return rc;
}

}  // namespace

int email_in_add_command(int fd, const char* command) {
  std::string text = {static_cast<char>(kMarkerByte), 'C', '\r', '\n'};
  std::string line = command;
  for (char& c : line)
    if (static_cast<uint8_t>(c) < 0x20) c = ' ';
  text += line + "\r\n";
  return append_locked(fd, text);
}

int email_in_add_file(int fd, const std::string& path) { return append_locked(fd, path + "\r\n"); }

}  // namespace torvane::uucp
