/*
 * Builds a throwaway uucico installation, runs the answering side in it and reads the result from
 * its statistics. prepare must succeed first, since the other methods build their paths from
 * root_. queue_for_caller comes before start when the remote is to send; rate is meaningful once
 * the call has ended. The destructor deletes the tree, so logs and arrived files must be read
 * while the Remote lives.
 */
#include "bench/uucp/remote.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "bench/uucp/process.h"

namespace uucp_bench {

namespace {

// The configuration of a private uucico named `node` in root.
std::string config_text(const std::string& node, const std::string& root) {
  const std::string& r = root;
  return "nodename " + node + "\nspool " + r + "/spool\npubdir " + r + "/pub\nlockdir " + r + "/lock\nlogfile " + r +
         "/log/Log\nstatfile " + r + "/log/Stats\ndebugfile " + r + "/log/Debug\nsysfile " + r +
         "/etc/sys\nportfile " + r + "/etc/port\ndialfile " + r + "/etc/dial\ndialcodefile " + r +
         "/etc/dialcode\ncallfile " + r + "/etc/call\npasswdfile " + r +
         "/etc/passwd\nhdb-files false\nv2-files false\nrun-uuxqt never\n";
}

}  // namespace

// root must exist without these subdirectories, because mkdir fails on one already there. Changing
// their owner to uucp needs root rights.
bool make_uucp_root(const std::string& root, const std::string& node, const std::string& sys) {
  const passwd* pw = ::getpwnam("uucp");
  if (pw == nullptr) return false;
  for (const char* d : {"etc", "spool", "pub", "log", "lock"}) {
    std::string path = root + "/" + d;
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    // uucico stores a file for ~/ in pubdir only when others may write there.
    if (std::string(d) == "pub") ::chmod(path.c_str(), 01777);
    // etc keeps its creator as owner: uucico only has to read it, while it writes in the others.
    if (std::string(d) != "etc" && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  }
  bool ok = write_file(root + "/etc/config", config_text(node, root)) && write_file(root + "/etc/sys", sys);
  // The config names these files, so they exist even with nothing in them; after one failure the
  // rest are not written.
  for (const char* empty : {"port", "dial", "dialcode", "call", "passwd"})
    ok = ok && write_file(root + "/etc/" + empty, "");
  return ok;
}

Remote::~Remote() { remove_tree(root_); }

bool Remote::prepare(char protocol) {
  // Stored before anything can fail, so the destructor also removes a half-built tree.
  root_ = make_directory("uucp-bench-remote");
  if (root_.empty()) return false;
  std::string sys = "system caller\ncalled-login ANY\nprotocol " + std::string(1, protocol) + "\n";
  return make_uucp_root(root_, "remote", sys);
}

bool Remote::queue_for_caller(const std::string& data) {
  std::string file = root_ + "/pub/outgoing";
  if (!write_file(file, data)) return false;
  // -r only queues the job without starting uucico, and -C copies the file into the spool, so the
  // original can be unlinked once uucp exits.
  pid_t pid = spawn({.argv = {"/usr/bin/uucp", "-I", root_ + "/etc/config", "-r", "-C", file, "caller!~/incoming"},
                     .dir = root_});
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(file.c_str());
  // A failed chdir or exec in spawn also lands here, as exit code 126 or 127, and counts as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The caller must collect the returned pid; -1 from a failed fork is passed on.
pid_t Remote::start(int slave) const {
  // No debug log: writing every byte to Debug would slow both setups down.
  return spawn({.argv = {"/usr/sbin/uucico", "-I", root_ + "/etc/config", "-r0", "-q"}, .dir = root_,
                .terminal = slave});
}

double Remote::rate(const char* verb, size_t min_bytes) const {
  // "caller root (2026-12-24 21:00:00.12) received 16777216 bytes in 5.123 seconds (...)"
  std::istringstream in(read_file(root_ + "/log/Stats"));
  std::string line;
  // The closing parenthesis of the timestamp anchors the verb, so the same word earlier in the
  // line does not match.
  std::string key = std::string(") ") + verb + " ";
  double best_bytes = 0, best_rate = 0;
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    char* end = nullptr;
    double bytes = std::strtod(line.c_str() + at + key.size(), &end);
    size_t in_at = std::string(end).find(" bytes in ");
    if (in_at == std::string::npos) continue;
    // " bytes in " is 10 characters long, so parsing starts at the seconds. The sample line gives
    // 16777216 / 5.123, about 3.27 million bytes per second.
    double seconds = std::atof(end + in_at + 10);
    // Transfers below min_bytes are passed over, and of two equally large ones the earlier line
    // counts.
    if (bytes < static_cast<double>(min_bytes) || bytes <= best_bytes) continue;
    best_bytes = bytes;
    best_rate = bytes / (seconds > 0 ? seconds : 0.001);  // below uucico's resolution
  }
  return best_rate;
}

std::string Remote::logs() const {
  return "----- the answering uucico's Log -----\n" + read_file(root_ + "/log/Log") +
         "----- its Stats -----\n" + read_file(root_ + "/log/Stats");
}

}  // namespace uucp_bench
