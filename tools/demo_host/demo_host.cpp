// demo_host: a small bulletin board for the virtual modem to call. It talks
// on its standard input and output (the pty the modem gives a command
// target) the way a BBS of the modem era did: a coloured welcome screen in
// code page 437 with box characters, a log-in, a menu, a paged bulletin with
// a "More?" prompt, and a door that hands the line to a UUCP system.
//
//   demo_host           the BBS (log in as "guest", password "demo")
//   demo_host --uucp    the UUCP system at once: uucico prompts "login:"
//                       ("uucp") and "Password:" ("demo"), then greets
//
// The UUCP system is Taylor uucico with a private configuration in
// demo-uucp/ of the directory it runs in (the virtual modem runs it from
// its phone book's, the run directory), so that every run directory has a
// demo system of its own; it accepts any caller's name. After each call
// uuxqt runs the jobs received, so mail sent to it lands in
// demo-uucp/mail/mailbox.
// Ends when the caller logs off, hangs up (SIGHUP, end of input) or stays
// idle for five minutes.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kUucico = "/usr/sbin/uucico";
constexpr const char* kUuxqt = "/usr/sbin/uuxqt";
constexpr const char* kHomeName = "demo-uucp";
constexpr const char* kUser = "guest";
constexpr const char* kPassword = "demo";
constexpr const char* kUucpLogin = "uucp";
constexpr const char* kUucpPassword = "demo";
constexpr const char* kUucpNode = "demo";
constexpr int kIdleMs = 5 * 60 * 1000;
constexpr int kPageLines = 18;

// CP437 box drawing and shading.
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kBottomLeft = '\xC8', kBottomRight = '\xBC';
constexpr char kHorizontal = '\xCD', kVertical = '\xBA';
constexpr char kTeeLeft = '\xCC', kTeeRight = '\xB9';
constexpr char kLight = '\xB0', kMedium = '\xB1', kDark = '\xB2', kFull = '\xDB';

void out(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(1, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(0);  // the line is gone
    done += size_t(w);
  }
}

std::string sgr(const char* codes) { return std::string("\x1b[") + codes + "m"; }

// One byte from the caller; -1 at the end of the line or after the idle
// time.
int get_byte() {
  pollfd p = {0, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, kIdleMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      out("\r\n" + sgr("0;31") + "Idle time-out. Goodbye." + sgr("0") + "\r\n");
      return -1;
    }
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    return c;
  }
}

// A line typed by the caller, echoed (or masked) as a BBS does.
bool get_line(std::string* line, size_t limit, bool masked) {
  line->clear();
  for (;;) {
    int c = get_byte();
    if (c < 0) return false;
    if (c == '\r' || c == '\n') {
      out("\r\n");
      return true;
    }
    if (c == 8 || c == 127) {
      if (!line->empty()) {
        line->pop_back();
        out("\b \b");
      }
      continue;
    }
    if (c < 0x20 || line->size() >= limit) continue;
    *line += char(c);
    out(masked ? std::string("*") : std::string(1, char(c)));
  }
}

std::string row(char left, char fill, char right, int width) {
  return std::string(1, left) + std::string(size_t(width - 2), fill) + std::string(1, right);
}

// A framed line: the text centred between two verticals.
std::string framed(const std::string& text, int visible, const char* text_colour, int width,
                   const char* frame_colour = "1;36") {
  int pad = width - 2 - visible;
  int left = pad / 2, right = pad - left;
  return sgr(frame_colour) + kVertical + std::string(size_t(left), ' ') + sgr(text_colour) + text +
         sgr(frame_colour) + std::string(size_t(right), ' ') + kVertical;
}

void welcome() {
  const int w = 78;
  // No clearing here: the modem's CONNECT line stays on the caller's screen.
  std::string s = sgr("0") + "\r\n";
  s += " " + sgr("1;36") + row(kTopLeft, kHorizontal, kTopRight, w) + "\r\n";
  s += " " + framed("T O R V A N E   D E M O   B B S", 31, "1;33", w) + "\r\n";
  s += " " + sgr("1;36") + row(kTeeLeft, kHorizontal, kTeeRight, w) + "\r\n";
  s += " " + framed("A bulletin board behind the virtual modem", 41, "0;37", w) + "\r\n";
  s += " " + framed("Node 1 - 8N1 - all speeds welcome", 33, "0;32", w) + "\r\n";
  s += " " + sgr("1;36") + row(kBottomLeft, kHorizontal, kBottomRight, w) + "\r\n";
  std::string bar;
  for (char c : {kLight, kMedium, kDark, kFull}) bar += std::string(19, c);
  s += " " + sgr("0;34") + bar + "\r\n" + sgr("0") + "\r\n";
  s += "  Log in as " + sgr("1;37") + kUser + sgr("0") + ", password " + sgr("1;37") + kPassword + sgr("0") + ".\r\n\r\n";
  out(s);
}

bool log_in() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string user, password;
    out(sgr("1;32") + "login: " + sgr("0"));
    if (!get_line(&user, 20, false)) return false;
    out(sgr("1;32") + "Password: " + sgr("0"));
    if (!get_line(&password, 20, true)) return false;
    if (user == kUser && password == kPassword) return true;
    out(sgr("1;31") + "Login incorrect" + sgr("0") + "\r\n\r\n");
  }
  out("Too many attempts. Goodbye.\r\n");
  return false;
}

void menu_screen() {
  const int w = 40;
  std::string s = sgr("0") + "\x1b[2J\x1b[H\r\n";
  s += "  " + sgr("1;35") + row(kTopLeft, kHorizontal, kTopRight, w) + "\r\n";
  s += "  " + framed("Main menu", 9, "1;37", w, "1;35") + "\r\n";
  s += "  " + sgr("1;35") + row(kBottomLeft, kHorizontal, kBottomRight, w) + "\r\n" + sgr("0") + "\r\n";
  struct Item {
    char key;
    const char* text;
  };
  const Item items[] = {{'B', "Bulletins"}, {'W', "Who is on line"}, {'U', "UUCP mail exchange"}, {'G', "Goodbye (log off)"}};
  for (const Item& it : items) {
    s += "    " + sgr("1;33") + "[" + it.key + "]" + sgr("0") + " " + it.text + "\r\n";
  }
  s += "\r\n  Your choice: ";
  out(s);
}

// A long text shown a page at a time.
bool bulletins() {
  out(sgr("0") + "\x1b[2J\x1b[H" + sgr("1;37") + "Bulletins" + sgr("0") + "\r\n\r\n");
  int shown = 0;
  for (int i = 1; i <= 40; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "  %2d. %s\r\n", i,
                  i % 3 == 0   ? "The file area has new uploads this week."
                  : i % 3 == 1 ? "Mail is exchanged by UUCP every night at two."
                               : "Please keep the chat area friendly.");
    out(line);
    if (++shown == kPageLines && i < 40) {
      shown = 0;
      out(sgr("1;33") + "More? (Y/n) " + sgr("0"));
      int c = get_byte();
      if (c < 0) return false;
      out("\r\n");
      if (c == 'n' || c == 'N') return true;
    }
  }
  out("\r\n" + sgr("1;33") + "End of bulletins. Press Enter." + sgr("0"));
  for (;;) {
    int c = get_byte();
    if (c < 0) return false;
    if (c == '\r' || c == '\n') return true;
  }
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::trunc);
  if (!f) return false;
  f << text;
  f.close();
  return chmod(path.c_str(), mode) == 0;
}

// True when every directory from / down to path can be searched by others:
// uucico and uuxqt work as the uucp user, which must reach the spool.
bool reachable_by_others(const std::string& path) {
  std::string at;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    at = path.substr(0, next);
    struct stat st{};
    if (stat(at.empty() ? "/" : at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    pos = next;
  }
  return true;
}

// The demo system's directory: demo-uucp/ in the current directory. Where
// the uucp user could not reach it (a home directory closed to others), it
// lies in the temporary directory under a name made from the current
// directory's, and demo-uucp/ is a link to it.
std::string uucp_home() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  const std::string here = cwd;
  const std::string link = here + "/" + kHomeName;
  if (reachable_by_others(here)) {
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
    return link;
  }
  unsigned long long hash = 1469598103934665603ull;  // FNV-1a of the directory's name
  for (unsigned char c : here) hash = (hash ^ c) * 1099511628211ull;
  const char* tmp = std::getenv("TMPDIR");
  char name[96];
  std::snprintf(name, sizeof name, "/torvane-demo-uucp-%u-%016llx", static_cast<unsigned>(getuid()), hash);
  const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + name;
  unlink(link.c_str());
  if (symlink(root.c_str(), link.c_str()) != 0) {
    // Without the link the system still works; only its files are harder to find.
  }
  return root;
}

// A private Taylor UUCP configuration. uucico runs as the uucp user (it is
// set-user-ID, and as root it switches), so its directories belong to uucp
// when we can arrange that and are open to everybody when we cannot.
std::string prepare_uucp() {
  std::string root = uucp_home();
  if (root.empty()) return root;
  mkdir(root.c_str(), 0755);
  chmod(root.c_str(), 0755);
  const bool root_user = geteuid() == 0;
  for (const char* d : {"/etc", "/bin", "/spool", "/pub", "/log", "/lock", "/mail"}) {
    std::string p = root + d;
    mkdir(p.c_str(), 0755);
    bool shared = std::strcmp(d, "/etc") != 0 && std::strcmp(d, "/bin") != 0;
    if (shared) {
      if (root_user) {
        if (chown(p.c_str(), 10, 10) != 0) chmod(p.c_str(), 0777);  // uid/gid 10: Debian's uucp
      } else {
        chmod(p.c_str(), 0777);
      }
    }
  }
  std::string e = root + "/etc/";
  std::string config = "nodename " + std::string(kUucpNode) + "\n";
  struct Setting {
    const char* key;
    const char* path;
  };
  const Setting settings[] = {{"spool", "/spool"},         {"pubdir", "/pub"},          {"lockdir", "/lock"},
                              {"logfile", "/log/Log"},     {"statfile", "/log/Stats"},  {"debugfile", "/log/Debug"},
                              {"sysfile", "/etc/sys"},     {"portfile", "/etc/port"},   {"dialfile", "/etc/dial"},
                              {"dialcodefile", "/etc/dialcode"}, {"callfile", "/etc/call"}, {"passwdfile", "/etc/passwd"}};
  for (const Setting& kv : settings) config += std::string(kv.key) + " " + root + kv.path + "\n";
  config += "hdb-files false\nv2-files false\nrun-uuxqt never\n";
  // Any caller may log in and send mail; what it sends lands in mail/.
  config += "unknown called-login ANY\nunknown commands rmail\nunknown command-path " + root + "/bin\n";
  bool ok = write_file(e + "config", config, 0644) &&
            write_file(e + "sys", "system caller\ncalled-login ANY\ncommands rmail\ncommand-path " + root + "/bin\n", 0644) &&
            write_file(e + "passwd", std::string(kUucpLogin) + " " + kUucpPassword + "\n", 0644) &&
            write_file(e + "port", "", 0644) && write_file(e + "dial", "", 0644) && write_file(e + "dialcode", "", 0644) &&
            write_file(e + "call", "", 0644) &&
            write_file(root + "/bin/rmail", "#!/bin/sh\n{ echo \"From uucp $*\"; /bin/cat; echo; } >> " + root + "/mail/mailbox\n", 0755);
  return ok ? root : std::string();
}

// Runs the jobs that the call brought (mail for rmail) with uuxqt, in a
// session of its own: the modem ends what is left of the call's session
// soon after a hang-up, and the mail must not go with it.
void run_uuxqt(const std::string& config) {
  if (access(kUuxqt, X_OK) != 0) return;
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    return;
  }
  setsid();
  if (fork() != 0) _exit(0);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  execl(kUuxqt, "uuxqt", "-I", config.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// Hands the line to uucico and, when the call is over, runs what it
// received.
void run_uucico(bool with_login) {
  if (access(kUucico, X_OK) != 0) {
    out("\r\n" + sgr("1;31") + "UUCP is not installed on this host." + sgr("0") + "\r\n");
    return;
  }
  std::string root = prepare_uucp();
  if (root.empty()) {
    out("\r\n" + sgr("1;31") + "UUCP could not be set up." + sgr("0") + "\r\n");
    return;
  }
  std::string config = root + "/etc/config";
  pid_t pid = fork();
  if (pid == 0) {
    if (with_login) {
      execl(kUucico, "uucico", "-I", config.c_str(), "-l", "-q", static_cast<char*>(nullptr));
    } else {
      execl(kUucico, "uucico", "-I", config.c_str(), "-r0", "-q", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (pid < 0) {
    out("\r\nUUCP could not be started.\r\n");
    return;
  }
  // The caller's hang-up ends uucico; this process stays for what follows.
  signal(SIGHUP, SIG_IGN);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    out("\r\nUUCP could not be started.\r\n");
    return;
  }
  run_uuxqt(config);
}

void raw_line() {
  termios t;
  if (tcgetattr(0, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &t);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raw_line();
  if (argc > 1 && std::strcmp(argv[1], "--uucp") == 0) {
    run_uucico(true);
    return 0;
  }
  welcome();
  if (!log_in()) return 0;
  out("\r\n" + sgr("1;32") + "Welcome, " + kUser + "!" + sgr("0") + " You are caller number 1987.\r\n");
  out("Press Enter for the menu.");
  for (;;) {
    int c = get_byte();
    if (c < 0) return 0;
    if (c == '\r' || c == '\n') break;
  }
  for (;;) {
    menu_screen();
    int c = get_byte();
    if (c < 0) return 0;
    if (c >= 0x20 && c < 0x7F) out(std::string(1, char(c)));
    out("\r\n");
    switch (c) {
      case 'b':
      case 'B':
        if (!bulletins()) return 0;
        break;
      case 'w':
      case 'W':
        out("\r\n  Node 1: " + std::string(kUser) + ", reading the menu.\r\n\r\nPress Enter.");
        while ((c = get_byte()) != '\r' && c != '\n') {
          if (c < 0) return 0;
        }
        break;
      case 'u':
      case 'U':
        out("\r\nHanding the line to the UUCP system ...\r\n");
        run_uucico(false);
        out("Press Enter.");
        while ((c = get_byte()) != '\r' && c != '\n') {
          if (c < 0) return 0;
        }
        break;
      case 'g':
      case 'G':
        out("\r\n" + sgr("1;36") + "Thank you for calling. Goodbye!" + sgr("0") + "\r\n");
        return 0;
      default:
        break;
    }
  }
}
