#include "uucp/spool_keep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uucp/spool.h"
#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::uucp {

namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kMarkerLineRead = 160;  // a marker line as the exchange reads it, and more

// Copies [from, to) of in to out; *marker set when a record's marker byte
// went across. 0 or errno's value.
int copy_span(int in, int out, uint64_t from, uint64_t to, bool* marker) {
  static uint8_t piece[kPiece];  // one strike at a time (spool_keep_at_exit.cpp)
  while (from < to) {
    const size_t want = static_cast<size_t>(to - from < kPiece ? to - from : kPiece);
    ssize_t r = ::pread(in, piece, want, static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return 0;  // shorter than the ranges say: nothing more to keep
    const size_t n = static_cast<size_t>(r);
    if (std::memchr(piece, kMarkerByte, n) != nullptr) *marker = true;
    if (int rc = write_all(out, piece, n)) return rc;
    from += n;
  }
  return 0;
}

// The marker line that begins at offset at: its type letter and tag (the
// tag cut where the line ends, as the exchange reads it).
bool marker_at(int fd, uint64_t at, char* type, std::string* tag) {
  char line[kMarkerLineRead];
  ssize_t r = ::pread(fd, line, sizeof line, static_cast<off_t>(at));
  if (r < 2 || static_cast<uint8_t>(line[0]) != kMarkerByte) return false;
  const size_t n = static_cast<size_t>(r);
  size_t end = kMarkerTagOffset < n ? kMarkerTagOffset : n;
  while (end < n && std::strchr("\r\n\x1a", line[end]) == nullptr && line[end] != 0) ++end;
  *type = line[1];
  *tag = n > kMarkerTagOffset ? std::string(line + kMarkerTagOffset, end - kMarkerTagOffset) : "";
  return true;
}

}  // namespace

uint64_t message_end(int fd, uint64_t start) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return start;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char type = 0;
  std::string tag;
  if (!marker_at(fd, start, &type, &tag)) return size;
  static uint8_t piece[kPiece];  // one strike at a time, as copy_span
  uint64_t at = start + 1;
  while (at < size) {
    ssize_t r = ::pread(fd, piece, sizeof piece, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const auto n = static_cast<size_t>(r);
    for (const uint8_t* p = piece; (p = static_cast<const uint8_t*>(std::memchr(p, kMarkerByte, n - static_cast<size_t>(p - piece))));
         ++p) {
      const uint64_t marker = at + static_cast<uint64_t>(p - piece);
      char next_type = 0;
      std::string next_tag;
      if (marker_at(fd, marker, &next_type, &next_tag) && next_type == 'C' &&
          strcasecmp(next_tag.c_str(), tag.c_str()) != 0)
        return marker;
      if (p + 1 == piece + n) break;
    }
    at += n;
  }
  return size;
}

int keep_untaken_locked(int fd, const std::string& path, const std::vector<SpoolRange>& taken, uint64_t unanswered) {
  if (!same_file(identity_of(fd), identity_of(path))) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string fresh = path + ".XXXXXX";
  int out = ::mkstemp(fresh.data());
  if (out < 0) return errno;
  // The unanswered message is cut out of its place and copied last (the
  // remote never took any part of it: a job it took lies before it).
  SpoolRange last{size, size};
  if (unanswered < size) last = SpoolRange{unanswered, message_end(fd, unanswered)};
  std::vector<SpoolRange> left_out = taken;
  if (last.start < last.end) {
    auto at = left_out.begin();
    while (at != left_out.end() && at->start < last.start) ++at;
    left_out.insert(at, last);
  }
  bool marker = false;
  uint64_t at = 0;
  int rc = 0;
  for (const SpoolRange& r : left_out) {
    if (rc == 0 && r.start > at) rc = copy_span(fd, out, at, r.start < size ? r.start : size, &marker);
    if (r.end > at) at = r.end;
  }
  if (rc == 0 && at < size) rc = copy_span(fd, out, at, size, &marker);
  if (rc == 0 && last.start < last.end) rc = copy_span(fd, out, last.start, last.end, &marker);
  // The mail software's own file keeps its owner and mode.
  if (rc == 0 && ::fchmod(out, st.st_mode & 07777) != 0) rc = errno;
  if (rc == 0 && ::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) rc = errno;
  if (rc == 0 && ::fsync(out) != 0) rc = errno;
  ::close(out);
  if (rc == 0 && !marker) {
    ::unlink(fresh.c_str());
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
  if (rc == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) ::unlink(fresh.c_str());
  return rc;
}

}  // namespace torvane::uucp
