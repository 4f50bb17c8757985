// far_relay PROGRAM [ARGS...]: runs the far side's lrzsz program on a
// socket and copies between that socket and our standard input and output
// (the far end's tty), then ends with the program's exit code.
//
// lrzsz ends a session by writing its last word (the receiver's final ACK)
// and then draining and flushing its line both ways. A pty has nothing to
// drain, so the flush throws away whatever the kernel had not yet handed
// to the master's reader, and the sender on the other end waits for an
// answer that never comes. A flush on a socket does nothing: the program's
// last word gets through as it would on a real serial line.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

namespace {

pid_t child = -1;

void forward(int signal_number) {
  if (child > 0) kill(child, signal_number);
}

bool write_all(int fd, const char* data, size_t n, bool socket) {
  while (n > 0) {
    ssize_t w = socket ? send(fd, data, n, MSG_NOSIGNAL) : write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: far_relay PROGRAM [ARGS...]\n");
    return 2;
  }
  int line[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return 126;
  // What the program does to its tty, and cannot do to a socket, is done
  // here: the line raw for the session and as it was after, and what waits
  // on it when the program starts thrown away.
  termios before{};
  bool tty = tcgetattr(0, &before) == 0;
  if (tty) {
    termios raw = before;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    tcflush(0, TCIFLUSH);
  }
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  child = fork();
  if (child < 0) return 126;
  if (child == 0) {
    dup2(line[1], 0);
    dup2(line[1], 1);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "far_relay: %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  close(line[1]);
  int sock = line[0];
  char data[16384];
  for (;;) {
    pollfd p[2] = {{sock, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the program wrote comes first: at its end, its last word is
    // out before the line is let go.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(sock, data, sizeof data);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the program has ended (its end of the socket is closed)
      write_all(1, data, static_cast<size_t>(got), false);
      continue;
    }
    if (p[1].revents & POLLIN) {
      ssize_t got = read(0, data, sizeof data);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) write_all(sock, data, static_cast<size_t>(got), true);
      if (got == 0) break;
    } else if (p[1].revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  close(sock);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (tty) tcsetattr(0, TCSADRAIN, &before);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
