/*
 * Builds a private UUCP system in a temporary directory and gives the command lines that run
 * uucico on it. create() has to succeed first, because the configuration path, the command lines
 * and the logs are all derived from the root_ it sets. Through the generated config file, uucico's
 * spool, locks, logs and mailbox stay below that root. The destructor removes the tree unless
 * TORVANE_E2E_KEEP is set.
 */
#include "tests/e2e/uucico_peer.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvane_e2e {

namespace {

// The stream is closed before its state is tested, so a failed flush counts as a failure too.
// chmod then sets the exact mode, whatever the umask was.
bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  return f.good() && chmod(path.c_str(), mode) == 0;
}

// A file that cannot be opened reads as an empty string, so logs() works before uucico has written
// anything.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

bool UucicoPeer::installed() { return access(binary().c_str(), X_OK) == 0; }

UucicoPeer::~UucicoPeer() {
  if (!root_.empty() && getenv("TORVANE_E2E_KEEP") == nullptr) {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool UucicoPeer::create(const UucicoOptions& o) {
  char tmpl[] = "/tmp/torvane-uucico-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  // Set before the later steps, so that the destructor also removes a tree left half built by a
  // failure below.
  root_ = tmpl;
  // uucico works as the uucp user: the root must be searchable by it and
  // its working directories must be its own (or, when we cannot give them
  // away, open to it).
  chmod(root_.c_str(), 0755);
  const passwd* pw = getpwnam("uucp");
  for (const char* d : {"etc", "bin", "spool", "pub", "log", "lock", "mail"}) {
    std::string p = root_ + "/" + d;
    if (mkdir(p.c_str(), 0755) != 0) return false;
    std::string dir = d;
    // etc and bin are only read by uucico and keep mode 0755; the others are written to and need
    // the new owner or mode 0777.
    if (dir == "etc" || dir == "bin") continue;
    if (pw == nullptr || chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) chmod(p.c_str(), 0777);
  }
  const std::string& r = root_;
  std::string config = "nodename " + o.nodename + "\nspool " + r + "/spool\npubdir " + r + "/pub\nlockdir " + r +
                       "/lock\nlogfile " + r + "/log/Log\nstatfile " + r + "/log/Stats\ndebugfile " + r +
                       "/log/Debug\nsysfile " + r + "/etc/sys\nportfile " + r + "/etc/port\ndialfile " + r +
                       "/etc/dial\ndialcodefile " + r + "/etc/dialcode\ncallfile " + r + "/etc/call\npasswdfile " + r +
                       "/etc/passwd\nhdb-files false\nv2-files false\nrun-uuxqt never\n";
  std::string sys = "system " + o.caller + "\ncalled-login ANY\n";
  if (!o.protocol.empty()) sys += "protocol " + o.protocol + "\n";
  sys += "commands rmail\ncommand-path " + r + "/bin\n" + o.extra_sys;
  std::string rmail = "#!/bin/sh\n{ echo \"rmail $*\"; /bin/cat; } >> " + r + "/mail/mailbox\n";
  // The chain stops at the first file that fails, and create() then returns false.
  return write_file(r + "/etc/config", config, 0644) && write_file(r + "/etc/sys", sys, 0644) &&
         write_file(r + "/etc/passwd", o.login + " " + o.password + "\n", 0644) &&
         write_file(r + "/etc/port", "", 0644) && write_file(r + "/etc/dial", "", 0644) &&
         write_file(r + "/etc/dialcode", "", 0644) && write_file(r + "/etc/call", "", 0644) &&
         write_file(r + "/bin/rmail", rmail, 0755);
}

std::vector<std::string> UucicoPeer::argv(bool login) const {
  std::vector<std::string> a = {binary(), "-I", config()};
  if (login) {
    a.push_back("-l");
  } else {
    a.push_back("-r0");
  }
  a.insert(a.end(), {"-q", "-x", "all"});
  return a;
}

std::string UucicoPeer::command(bool login) const {
  std::string s;
  // The words are joined by single blanks without quoting, which holds as long as none of them
  // contains a blank or a shell character.
  for (const std::string& w : argv(login)) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::string UucicoPeer::logs() const {
  return "--- uucico Log ---\n" + read_file(root_ + "/log/Log") + "--- uucico Debug ---\n" +
         read_file(root_ + "/log/Debug");
}

}  // namespace torvane_e2e
