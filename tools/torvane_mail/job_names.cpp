/*
 * Builds UUCP job names and reserves the numbers in them. A caller takes a block of numbers from
 * SEQF under its lock, then formats each one into a name.
 */
#include "tools/torvane_mail/job_names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::mail {

namespace {
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr long kBase = 62;
constexpr size_t kHostLength = 7;
}  // namespace

std::string sequence_text(long number) {
  std::string out(kSequenceLength, '0');
  // Filled from the right, so 62 gives "0010", and digits beyond the fourth are dropped. A
  // negative number would index outside kDigits.
  for (int i = kSequenceLength - 1; i >= 0; --i) {
    out[i] = kDigits[number % kBase];
    number /= kBase;
  }
  return out;
}

std::string job_name(const char* prefix, const std::string& host, long number) {
  return std::string(prefix) + host.substr(0, kHostLength) + kGrade + sequence_text(number);
}

int take_sequence_numbers(const std::string& spool, int count, long* first) {
  std::string path = spool + "/SEQF";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int rc = uucp::lock_spool_file(fd, true);
  if (rc == 0) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    // A new, empty file starts at 1. With 7 stored and count 2, the caller gets 7 and 8, and 9 is
    // written back.
    long next = n > 0 ? std::strtol(text, nullptr, 10) : 1;
    if (next < 1) next = 1;
    *first = next;
    int len = std::snprintf(text, sizeof text, "%ld\n", next + count);
    // Synced before the unlock, so the next holder of the lock starts after this block.
    if (::pwrite(fd, text, static_cast<size_t>(len), 0) != len || ::ftruncate(fd, len) != 0 || ::fsync(fd) != 0)
      rc = errno != 0 ? errno : EIO;
    uucp::unlock_spool_file(fd);
  }
  ::close(fd);
  return rc;
}

}  // namespace torvane::mail
