#include "bench/uucp/callers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/uucp/line.h"
#include "bench/uucp/process.h"
#include "bench/uucp/remote.h"

namespace uucp_bench {

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The line is a pty: no modem to initialise, no CTS to wait for.
std::string modem_config(const std::string& device) {
  return "MODEM:    None\r\nBAUD:     38400\r\nINIT1: \r\nINIT2: \r\nINIT3: \r\nRESET: \r\nDEVICE:   " + device +
         "\r\nPARITY:   N\r\nDATABITS: 8\r\nSTOPBITS: 1\r\nOPENMODE: N\r\nCTSFLOW:  N\r\n\x1a";
}

}  // namespace

std::string spool_bytes(size_t n) {
  std::string out;
  out.reserve(n);
  for (unsigned v = 0; out.size() < n; ++v) {
    char c = static_cast<char>(v & 0xFF);
    if (c != 0 && c != 3 && c != '\r') out.push_back(c);
  }
  return out;
}

std::string all_bytes(size_t n) {
  std::string out(n, 0);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i & 0xFF);
  return out;
}

TorvaneCaller::~TorvaneCaller() { remove_tree(dir_); }

bool TorvaneCaller::prepare(const Line& line, char protocol, const std::string& data) {
  remove_tree(dir_);
  dir_ = make_directory("uucp-bench-torvane");
  if (dir_.empty() || ::mkdir((dir_ + "/work").c_str(), 0755) != 0) return false;
  // Script 0 names both systems, so the greeting of "remote" starts the
  // conversation whether or not the program insists on the name it expects.
  std::string script = "set caller_hostname caller\nset called_hostname remote\nset uucp_protocol " +
                       std::string(1, protocol) + "\nset workdir work\n";
  bool ok = write_file(dir_ + "/torvane.dat", modem_config(line.caller_device())) &&
            write_file(dir_ + "/torvane.0", script);
  if (ok && !data.empty()) {
    // One data file, as the mail software writes it: C record, S command, D record.
    std::string spool = "\x03" "C  bench\nS D.callerB0001 D.callerB0001 alice - D.callerB0001 0666\n\x03" "D  bench\n";
    ok = write_file(dir_ + "/work/email.out", spool + data);
  }
  return ok;
}

pid_t TorvaneCaller::start(const Line& line) {
  pid_t pid = spawn({.argv = {binary_}, .dir = dir_, .terminal = line.terminal_slave(),
                     .env = {{"TERM", "xterm"}, {"HOME", dir_}, {"TORVANE_LOCK_DIR", dir_}}});
  if (pid < 0) return -1;
  // Listening once its start-up screen is drawn and the terminal is quiet.
  for (int waited = 0; waited < 10000; waited += 20) {
    if (line.terminal_ever_written() && line.terminal_quiet_us() > 500000) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    pause_ms(20);
  }
  return pid;
}

std::string TorvaneCaller::logs() const {
  std::string in = read_file(dir_ + "/work/email.in");
  return "----- torvane's email.in -----\n" + in.substr(0, 2000) + "\n";
}

UucicoCaller::~UucicoCaller() { remove_tree(root_); }

bool UucicoCaller::prepare(const Line& line, char protocol, const std::string& data) {
  remove_tree(root_);
  root_ = make_directory("uucp-bench-uucico");
  if (root_.empty()) return false;
  std::string sys = "system remote\ntime any\nport bench\nchat \"\"\nprotocol " + std::string(1, protocol) + "\n";
  std::string port = "port bench\ntype direct\ndevice " + line.caller_device() + "\nspeed 38400\ncarrier false\n";
  if (!make_uucp_root(root_, "caller", sys) || !write_file(root_ + "/etc/port", port)) return false;
  if (data.empty()) return true;
  std::string file = root_ + "/pub/outgoing";
  if (!write_file(file, data)) return false;
  pid_t pid = spawn({.argv = {"/usr/bin/uucp", "-I", root_ + "/etc/config", "-r", "-C", file, "remote!~/outgoing"},
                     .dir = root_});
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(file.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t UucicoCaller::start(const Line&) {
  // -D: stay in the foreground, so that its CPU time is that of our child.
  pid_t pid = spawn({.argv = {"/usr/sbin/uucico", "-I", root_ + "/etc/config", "-D", "-q", "-S", "remote"},
                     .dir = root_});
  if (pid < 0) return -1;
  // It empties its port when it opens it: the remote starts after that.
  for (int waited = 0; waited < 10000; waited += 10) {
    if (read_file(root_ + "/log/Log").find("Calling system") != std::string::npos) break;
    pause_ms(10);
  }
  pause_ms(200);
  return pid;
}

std::string UucicoCaller::logs() const { return "----- the calling uucico's Log -----\n" + read_file(root_ + "/log/Log"); }

}  // namespace uucp_bench
