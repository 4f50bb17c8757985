/*
 * Reads a spool file into memory and cuts such text into records; records_of works on the text
 * alone and touches neither file nor lock.
 */
#include "tools/torvane_mail/spool_records.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane::mail {

std::vector<Record> records_of(const std::string& text) {
  std::vector<Record> out;
  size_t pos = text.find(static_cast<char>(uucp::kMarkerByte));
  while (pos != std::string::npos) {
    size_t lf = text.find('\n', pos);
    // A marker line with no line end yet yields no record.
    if (lf == std::string::npos) break;
    std::string line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Searched from after the line end, so a marker byte within the marker line starts no record.
    size_t next = text.find(static_cast<char>(uucp::kMarkerByte), lf + 1);
    // A line too short for a type or a tag still gives a record, with '?' or an empty tag.
    Record r{line.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[1]))) : '?',
             line.size() > uucp::kMarkerTagOffset ? line.substr(uucp::kMarkerTagOffset) : "",
             text.substr(lf + 1, (next == std::string::npos ? text.size() : next) - lf - 1)};
    out.push_back(r);
    pos = next;
  }
  return out;
}

bool read_spool_locked(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool locked = uucp::lock_spool_file(fd, false) == 0;
  out->clear();
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  if (locked) uucp::unlock_spool_file(fd);
  ::close(fd);
  // n is 0 only at the end of the file; after a read error *out holds the part read so far.
  return n == 0;
}

}  // namespace torvane::mail
