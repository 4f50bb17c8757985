/* Makes the pty behind ser2net behave as a serial port with modem lines,
 * for the network line tests: a pty keeps only the speed and stop bits of
 * what is set on it and has no DTR, RTS or carrier, so ser2net's calls on
 * it are answered here and written, one line each, to a log the test reads.
 *
 *   FAR_PORT_DEVICE  the pty's path; calls on other descriptors pass on
 *   FAR_PORT_LOG     the log: "termios SPEED BITS PARITY STOP FLOW", "dtr 0|1",
 *                    "rts 0|1", "break 0|1", "flush N"
 *   FAR_PORT_LINES   a file whose first byte is '1' while carrier detect is
 *                    up (read at every TIOCMGET); no file: carrier up
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

static struct termios shadow;
static int have_shadow;

/* The kernel's termios2 (TCGETS2/TCSETS2, what gensio uses for any bit
 * rate): asm/termbits.h cannot be included beside termios.h. */
struct kernel_termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
#define K_TCGETS2 0x802c542aUL
#define K_TCSETS2 0x402c542bUL
#define K_TCSETSW2 0x402c542cUL
#define K_TCSETSF2 0x402c542dUL
#define K_BOTHER 0010000
static struct kernel_termios2 shadow2;
static int have_shadow2;
static int lines = TIOCM_DTR | TIOCM_RTS;

static int is_far_port(int fd) {
  const char* dev = getenv("FAR_PORT_DEVICE");
  struct stat a, b;
  if (dev == NULL || fstat(fd, &a) != 0 || stat(dev, &b) != 0) return 0;
  return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

static void note(const char* format, ...) {
  const char* path = getenv("FAR_PORT_LOG");
  if (path == NULL) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)n);
  (void)w;
  close(fd);
}

static unsigned rate_of(speed_t s) {
  static const struct { speed_t s; unsigned r; } t[] = {
      {B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
      {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
      {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (size_t i = 0; i < sizeof t / sizeof t[0]; ++i)
    if (t[i].s == s) return t[i].r;
  return 1;
}

static void note_flags(unsigned rate, tcflag_t cflag, tcflag_t iflag) {
  int bits = 5;
  switch (cflag & CSIZE) {
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    case CS8: bits = 8; break;
  }
  char parity = 'N';
  if (cflag & PARENB) {
    if (cflag & CMSPAR) parity = (cflag & PARODD) ? 'M' : 'S';
    else parity = (cflag & PARODD) ? 'O' : 'E';
  }
  const char* flow = (cflag & CRTSCTS) ? "rtscts" : (iflag & IXON) ? "xonxoff" : "none";
  note("termios %u %d %c %d %s", rate, bits, parity, (cflag & CSTOPB) ? 2 : 1, flow);
}

static void note_termios(const struct termios* t) { note_flags(rate_of(cfgetospeed(t)), t->c_cflag, t->c_iflag); }

static void note_termios2(const struct kernel_termios2* t) {
  unsigned rate = (t->c_cflag & CBAUD) == K_BOTHER ? t->c_ospeed : rate_of(t->c_cflag & CBAUD);
  note_flags(rate, t->c_cflag, t->c_iflag);
}

int tcsetattr(int fd, int when, const struct termios* t) {
  static int (*real)(int, int, const struct termios*);
  if (real == NULL) real = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
  if (!is_far_port(fd)) return real(fd, when, t);
  int rc = real(fd, when, t);
  shadow = *t;
  have_shadow = 1;
  note_termios(t);
  return rc;
}

int tcgetattr(int fd, struct termios* t) {
  static int (*real)(int, struct termios*);
  if (real == NULL) real = (int (*)(int, struct termios*))dlsym(RTLD_NEXT, "tcgetattr");
  int rc = real(fd, t);
  if (rc == 0 && have_shadow && is_far_port(fd)) *t = shadow;
  return rc;
}

int tcsendbreak(int fd, int duration) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "tcsendbreak");
  if (!is_far_port(fd)) return real(fd, duration);
  note("break pulse");
  return 0;
}

int tcflush(int fd, int queue) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
  if (is_far_port(fd)) note("flush %d", queue);
  return real(fd, queue);
}

static int carrier(void) {
  const char* path = getenv("FAR_PORT_LINES");
  if (path == NULL) return 1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char c = '1';
  ssize_t r = read(fd, &c, 1);
  close(fd);
  return r != 1 || c == '1';
}

static void set_lines(int now) {
  if ((now & TIOCM_DTR) != (lines & TIOCM_DTR)) note("dtr %d", (now & TIOCM_DTR) ? 1 : 0);
  if ((now & TIOCM_RTS) != (lines & TIOCM_RTS)) note("rts %d", (now & TIOCM_RTS) ? 1 : 0);
  lines = now;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_far_port(fd)) return real(fd, request, arg);
  switch (request) {
    case TIOCMGET:
      *(int*)arg = lines | TIOCM_CTS | TIOCM_DSR | (carrier() ? TIOCM_CAR : 0);
      return 0;
    case TIOCMSET: set_lines(*(int*)arg & (TIOCM_DTR | TIOCM_RTS)); return 0;
    case TIOCMBIS: set_lines(lines | (*(int*)arg & (TIOCM_DTR | TIOCM_RTS))); return 0;
    case TIOCMBIC: set_lines(lines & ~(*(int*)arg & (TIOCM_DTR | TIOCM_RTS))); return 0;
    case K_TCGETS2: {
      int rc = real(fd, request, arg);
      if (rc == 0 && have_shadow2) *(struct kernel_termios2*)arg = shadow2;
      return rc;
    }
    case K_TCSETS2:
    case K_TCSETSW2:
    case K_TCSETSF2: {
      int rc = real(fd, request, arg);
      shadow2 = *(const struct kernel_termios2*)arg;
      have_shadow2 = 1;
      note_termios2(&shadow2);
      return rc;
    }
    case TCFLSH: note("flush %d", (int)(long)arg); return real(fd, request, arg);
    case TIOCSBRK: note("break 1"); return 0;
    case TIOCCBRK: note("break 0"); return 0;
    default:
      if (getenv("FAR_PORT_DEBUG")) note("ioctl %lx", request);
      return real(fd, request, arg);
  }
}
