// The real Taylor uucico as the remote UUCP system of a test.
//
// Each peer has a private configuration in a fresh directory ROOT under /tmp
// (nodename "remote", one system "caller"), and runs
//   /usr/sbin/uucico -I ROOT/etc/config -r0 -q -x all
// in its own session on the slave side of a pty. The master side is
// registered as the program's port (com_handle) with the carrier on.
//
// uucico needs root (it then drops to the uucp user): available() says why
// a test has to be skipped. When a test has failed, the destructor prints
// ROOT/log/Log and ROOT/log/Debug; it always ends uucico by its pid. A time
// limit per peer ends a hung test with the logs printed.
//
// The remote's rmail (ROOT/bin/rmail) appends its standard input to
// ROOT/mail/<first argument>, so a test reads each delivered message whole.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace torvane_test {

struct UucicoPeerOptions {
  std::string protocols = "t";       // the sys "protocol" line; empty: none
  std::string system = "caller";     // the system the remote knows
  std::vector<std::string> sys_lines;  // more lines for that system in sys
  int time_limit_seconds = 100;      // then logs, kill, and the test fails
  std::string debug = "all";         // uucico -x; empty: no debug log (benchmarks)
  // A tty for uucico made elsewhere (a LineRelay's remote side): start()
  // then runs uucico on it and leaves com_handle alone.
  std::string line_path;
};

class UucicoPeer {
 public:
  // False, with the reason, when uucico cannot run here (not root, missing).
  static bool available(std::string* why);

  explicit UucicoPeer(UucicoPeerOptions options = {});
  ~UucicoPeer();
  UucicoPeer(const UucicoPeer&) = delete;
  UucicoPeer& operator=(const UucicoPeer&) = delete;

  // Makes ROOT and its configuration. Jobs may be queued after this and
  // before start().
  bool prepare();
  // Opens the pty, starts uucico on it, registers the master as com_handle
  // and sets carrier_present (with line_path: starts uucico on that tty).
  bool start();
  // The tty the next start() runs uucico on (empty: a pty of its own).
  void set_line_path(const std::string& path) { options_.line_path = path; }
  // Reads the greeting "DLE Shere=remote NUL" from the port and stores the
  // name in called_hostname, as the script matcher does.
  bool read_greeting(int timeout_ms = 10000);

  // uux -r - 'caller!rmail' address < message
  bool queue_mail(const std::string& address, const std::string& message);
  // uucp -r -C file 'caller!~/name'
  bool queue_file(const std::string& name, const std::string& contents);
  // uuxqt on the remote's spool (after the conversation).
  bool run_uuxqt();
  // The jobs still queued for the caller (its C. files).
  int queued_jobs() const;

  // Waits for uucico to end: its exit status, or -1 after the time-out.
  int wait_exit(int timeout_ms);
  bool running();
  void kill_peer();
  // Closes our side of the pty, as the modem's hang-up ends a real call:
  // uucico gets its hang-up signal.
  void hang_up();

  const std::string& root() const { return root_; }
  std::string mailbox(const std::string& address) const;  // "" if none
  std::string log() const;
  std::string debug() const;
  void print_logs() const;
  int master_fd() const { return master_; }
  pid_t pid() const { return pid_; }

 private:
  bool write_file(const std::string& path, const std::string& text, int mode = 0644) const;
  int run(const std::vector<std::string>& argv, const std::string& stdin_path) const;

  UucicoPeerOptions options_;
  std::string root_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool limit_armed_ = false;
};

// Reads a whole file; "" when it cannot be read.
std::string read_whole_file(const std::string& path);
bool file_present(const std::string& path);

}  // namespace torvane_test
