#include "transfer/buffered_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace torvane {

int buffered_bytes_pipe(const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  // Nobody reads before the program starts: the pipe must hold them all.
  if (bytes.size() > 65536) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fds[1]);
  if (done < bytes.size()) {
    ::close(fds[0]);
    return -1;
  }
  // The reader wants to wait for the end of what there is.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  return fds[0];
}

}  // namespace torvane
