#include "uucp/spool_keep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uucp/spool.h"
#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::uucp {

namespace {

constexpr size_t kPiece = 65536;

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

}  // namespace

int keep_untaken_locked(int fd, const std::string& path, const std::vector<SpoolRange>& taken) {
  if (!same_file(identity_of(fd), identity_of(path))) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string fresh = path + ".XXXXXX";
  int out = ::mkstemp(fresh.data());
  if (out < 0) return errno;
  bool marker = false;
  uint64_t at = 0;
  int rc = 0;
  for (const SpoolRange& r : taken) {
    if (rc == 0 && r.start > at) rc = copy_span(fd, out, at, r.start < size ? r.start : size, &marker);
    if (r.end > at) at = r.end;
  }
  if (rc == 0 && at < size) rc = copy_span(fd, out, at, size, &marker);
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
