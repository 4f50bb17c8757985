// ser2net started for one test, on a pty of its own and a free port.
#include "ser2net_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#ifndef NET_TEST_HELPER_DIR
#error NET_TEST_HELPER_DIR names the folder of the built helpers
#endif

// Runs a real ser2net as a child process for the life of one Ser2netPeer, and gives tests a view
// of its far port through files in a temporary directory. The constructor writes a config, forks
// ser2net with a preloaded library and waits until the port shows as listening; only then are pid
// and port set, which is what ok() checks. From there log() and wait_log() read far.log, while
// set_carrier() writes the lines file. The destructor ends the child before it removes the
// directory.
std::string net_test_helper(const std::string& name) { return std::string(NET_TEST_HELPER_DIR) + "/" + name; }

bool ser2net_installed() {
  return std::system("command -v ser2net >/dev/null 2>&1") == 0;
}

int net_free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 lets the kernel pick, and getsockname reads the choice back; on failure the result
  // stays 0. Nothing holds the port once the socket is closed, so another process may take it
  // before the caller binds it.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

namespace {

// True when /proc/net/tcp shows a socket listening on 127.0.0.1:port.
bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st;
    f >> slot >> local >> remote >> st;
    if (local == want && st == "0A") return true;
  }
  return false;
}

}  // namespace

bool net_wait_listening(int port, int timeout_ms) {
  return eventually([&] { return listening(port); }, timeout_ms);
}

Ser2netPeer::Ser2netPeer(const std::string& accepter, bool kick_old_user, const std::string& device) {
  char templ[] = "/tmp/torvane-ser2net-XXXXXX";
  if (mkdtemp(templ) == nullptr || (device.empty() && !pty.ok())) return;
  dir = templ;
  const std::string far_port = device.empty() ? pty.slave_path : device;
  // ser2net opens the slave; the master stays the test's.
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    // A fresh port for each attempt, since the last one may have been taken in the meantime.
    int p = net_free_port();
    std::string conf = dir + "/ser2net.yaml";
    {
      // The inner scope closes the stream, so the config is on disk before ser2net reads it.
      std::ofstream c(conf);
      c << "connection: &line\n"
        << "  accepter: " << (accepter.empty() ? "" : accepter + ",") << "tcp,127.0.0.1," << p << "\n"
        << "  connector: serialdev," << far_port << ",9600n81,local\n"
        << "  options:\n    kickolduser: " << (kick_old_user ? "true" : "false") << "\n    chardelay: false\n";
    }
    pid_t child = fork();
    if (child == 0) {
      // Set after the fork, so the preload never touches the test process.
      setenv("LD_PRELOAD", net_test_helper("libfar_port_preload.so").c_str(), 1);
      setenv("FAR_PORT_DEVICE", far_port.c_str(), 1);
      setenv("FAR_PORT_LOG", (dir + "/far.log").c_str(), 1);
      setenv("FAR_PORT_LINES", (dir + "/lines").c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      int err = open((dir + "/ser2net.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      execlp("ser2net", "ser2net", "-n", "-d", "-u", "-P", (dir + "/pid").c_str(), "-c", conf.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (child < 0) break;
    // A child that exits early ends the wait at once; the second listening() tells that case from
    // success.
    bool up = eventually([&] { return listening(p) || waitpid(child, nullptr, WNOHANG) == child; }, 10000) && listening(p);
    if (up) {
      pid = child;
      port = p;
    } else {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
}

Ser2netPeer::~Ser2netPeer() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (!dir.empty() && getenv("TORVANE_NET_KEEP") == nullptr) {
    std::string cmd = "rm -rf '" + dir + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
}

std::string Ser2netPeer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> Ser2netPeer::log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir + "/far.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Ser2netPeer::wait_log(const std::string& text, size_t from, bool prefix) const {
  return eventually([&] {
    std::vector<std::string> l = log();
    // An index, so from = 3 starts at the fourth line.
    for (size_t i = from; i < l.size(); ++i) {
      if (l[i] == text || (prefix && l[i].rfind(text, 0) == 0)) return true;
    }
    return false;
  }, 10000);
}

void Ser2netPeer::set_carrier(bool on) const {
  std::string tmp = dir + "/lines.new";
  {
    std::ofstream f(tmp);
    f << (on ? '1' : '0');
  }
  // The rename swaps the file in whole, so a reader never finds it empty or half written.
  std::rename(tmp.c_str(), (dir + "/lines").c_str());
}
