/*
 * Gives a sender one way to read and rewind either an open descriptor or a spool record, with
 * from_spool picking the branch.
 */
#include "uucp/send_source.h"

#include <cerrno>
#include <unistd.h>

namespace torvane::uucp {

SendSource file_source(int fd) {
  SendSource s;
  s.fd = fd;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  // On a pipe lseek gives -1; 0 is stored, and source_rewind later returns false because its own
  // lseek fails too.
  s.fd_start = at < 0 ? 0 : at;
  return s;
}

SendSource spool_source(const SpoolRecord& record) {
  SendSource s;
  s.from_spool = true;
  s.cursor = record_cursor(record);
  return s;
}

ssize_t source_read(SendSource& source, uint8_t* out, size_t n, int* error) {
  size_t have = 0;
  while (have < n) {
    // Removed carriage returns shorten a spool read: 100 bytes holding 2 give 98, so the loop asks
    // for 2 more.
    ssize_t r = source.from_spool ? read_record(source.cursor, out + have, n - have, error)
                                  : ::read(source.fd, out + have, n - have);
    if (r < 0 && !source.from_spool && errno == EINTR) continue;
    if (r < 0) {
      if (!source.from_spool) *error = errno;
      return -1;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(have);
}

bool source_rewind(SendSource& source) {
  if (source.from_spool) {
    source.cursor.at = source.cursor.record.start;
    return true;
  }
  return ::lseek(source.fd, source.fd_start, SEEK_SET) == source.fd_start;
}

}  // namespace torvane::uucp
