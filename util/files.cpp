/*
 * Wraps POSIX descriptor calls and turns their results into the small codes that callers test. The
 * writers go through write_all, which loops until the last byte is out or a write fails. The line
 * reader takes its bytes one by one through read_byte, so nothing is read ahead and the descriptor
 * stands just behind the line afterwards. No state is kept between calls.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace torvane {

// Writes all of it, as one file write does on the original system.
int write_all(int handle, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(handle, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // Without this, a write that takes nothing would be repeated for ever.
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

bool file_exists(const char* name) {
  if (!name || !*name) return false;
  // O_NONBLOCK keeps a FIFO that has no writer from stalling the open.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int read_line(int handle, char* buffer, int limit) {
  return read_line_from([handle] { return read_byte(handle); }, buffer, limit);
}

int write_line(int handle, const char* text) {
  size_t len = std::strlen(text);
  if (write_all(handle, text, len) != 0) return 1;
  return write_all(handle, "\r\n", 2);
}

int write_byte(int handle, uint8_t byte) {
  char c = static_cast<char>(byte);
  return write_all(handle, &c, 1);
}

int read_byte(int handle) {
  for (;;) {
    unsigned char c;
    ssize_t r = ::read(handle, &c, 1);
    if (r == 1) return c;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

long file_length(int handle) {
  struct stat st{};
  if (::fstat(handle, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

int seek_file(int handle, long position) {
  if (position < 0) return 1;
  return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) < 0 ? 1 : 0;
}

long file_position(int handle) {
  off_t p = ::lseek(handle, 0, SEEK_CUR);
  return p < 0 ? -1 : static_cast<long>(p);
}

}  // namespace torvane
