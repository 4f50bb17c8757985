#include "transfer/buffered_bytes.h"

#include <fcntl.h>
#include <sys/socket.h>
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

int line_bytes_channel(const std::string& bytes, int* ours) {
  *ours = -1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return buffered_bytes_pipe(bytes);
  // As with the pipe, nobody reads before the borrower starts.
  if (bytes.size() > 65536) {
    int size = static_cast<int>(bytes.size());
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done < bytes.size()) {
    ::close(fds[0]);
    ::close(fds[1]);
    return buffered_bytes_pipe(bytes);
  }
  // The end of the bytes read ahead, as the borrower sees it.
  ::shutdown(fds[0], SHUT_WR);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  *ours = fds[0];
  return fds[1];
}

bool take_returned_bytes(int ours, std::string* out) {
  if (ours < 0) return false;
  char data[16384];
  for (;;) {
    ssize_t got = ::read(ours, data, sizeof data);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    out->append(data, static_cast<size_t>(got));
  }
}

}  // namespace torvane
