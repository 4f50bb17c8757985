/*
 * Opens a file by name and then judges the open descriptor, while a second check looks at the name
 * alone; both report errno values, which the last function puts into words.
 */
#include "platform/system/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace torvane {

int open_regular_file(const char* name, int flags, int mode, int64_t max_size, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming ours.
  int fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  struct stat st{};
  int refused = 0;
  // Asking the descriptor, not the name, judges the very file that was opened. With max_size 100,
  // a file of 100 bytes passes and one of 101 gives EFBIG.
  if (::fstat(fd, &st) != 0) refused = errno != 0 ? errno : EIO;
  else if (S_ISDIR(st.st_mode)) refused = EISDIR;
  else if (!S_ISREG(st.st_mode)) refused = kNotRegularFile;
  else if (max_size > 0 && st.st_size > max_size) refused = EFBIG;
  // O_NONBLOCK served only the open; the other status flags are kept.
  if (refused == 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) refused = errno != 0 ? errno : EIO;
  }
  if (refused != 0) {
    ::close(fd);
    *error = refused;
    return -1;
  }
  return fd;
}

int regular_file_check(const char* name) {
  struct stat st{};
  if (::stat(name, &st) != 0) return errno != 0 ? errno : EIO;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  return 0;
}

const char* regular_file_error_text(int error) {
  // Tested before strerror, whose text for ENODEV would speak of a device.
  if (error == kNotRegularFile) return "not a regular file";
  if (error == EISDIR) return "a directory, not a file";
  if (error == EFBIG) return "too large";
  return std::strerror(error);
}

}  // namespace torvane
