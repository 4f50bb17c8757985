// End-to-end harness: runs a program (normally build/torvane) in a real tmux
// in a fresh run directory, types at it, waits for text on its screen,
// captures the screen with its colours, reads the virtual modem's line
// trace, and collects the exit code.
//
// Every Session has its own tmux server (`tmux -L <unique>`), its own
// directory under /tmp and its own processes, so tests run in parallel.
// Nothing here depends on GoogleTest: calls return false on failure and
// describe() gives the screen and the trace for the failure message.
//
//   torvane_e2e::Session s;
//   torvane_e2e::SessionOptions o;
//   o.files["vmodem.book"] = "1 exec " + torvane_e2e::demo_host_binary() + "\n";
//   ASSERT_TRUE(s.start(o)) << s.describe();
//   s.type("ATDT1"); s.keys({"Enter"});
//   ASSERT_TRUE(s.wait_for_text("login:")) << s.describe();
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace torvane_e2e {

// Paths of the programs built with the tests ("" when not built).
std::string torvane_binary();
std::string demo_host_binary();
// PATH with the built transfer programs (ulfile, dlfile under tools_dir)
// ahead of the system's.
std::string path_with_transfer_programs(const std::string& tools_dir);
// True when tmux is installed; otherwise *why says what is missing.
bool tmux_available(std::string* why);
// True when the program is built and tmux is installed, so that a Session
// on torvane_binary() can start; otherwise *why says what is missing.
bool program_runnable(std::string* why);

// torvane.dat for the program on the virtual modem.
extern const char kModemConfig[];

// The virtual modem's trace, decoded: what the program sent to the modem,
// what it received from it, and the modem's notes (dialling, results,
// hang-ups), each in order.
struct LineTrace {
  std::string sent;
  std::string received;
  std::vector<std::string> notes;
};
LineTrace read_line_trace(const std::string& path);
// One record's text back to bytes ("\\r" -> CR, "\\x1b" -> ESC, ...).
std::string decode_trace_text(const std::string& text);

struct SessionOptions {
  std::string program;                        // default: torvane_binary()
  std::vector<std::string> args;
  std::map<std::string, std::string> files;   // written into the run directory
  std::map<std::string, std::string> env;     // added to the environment
  int width = 80;
  int height = 25;
  // The virtual modem's pause before CONNECT and the like, and its trace
  // (TORVANE_VMODEM_DELAY_MS, TORVANE_VMODEM_TRACE = <dir>/vmodem.trace).
  int vmodem_delay_ms = 50;
  bool vmodem_trace = true;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool start(const SessionOptions& options);

  // tmux key names, one per element: "Enter", "Escape", "M-h", "F1",
  // "C-c", "Space", "BSpace", "Up", "PageUp"...
  bool keys(const std::vector<std::string>& names);
  // Literal text, typed as it stands.
  bool type(const std::string& text);

  // Polls the screen until `text` shows (anywhere, or on one line when the
  // text has no newline), or the time-out passes.
  bool wait_for_text(const std::string& text, int timeout_ms = 10000);
  // Until the text is gone from the screen.
  bool wait_for_no_text(const std::string& text, int timeout_ms = 10000);
  // Until the decoded trace satisfies a condition (e.g. a note appears).
  bool wait_for_trace_note(const std::string& fragment, int timeout_ms = 10000);
  bool wait_for_received(const std::string& bytes, int timeout_ms = 10000);

  // The screen as text (rows joined by '\n', trailing blanks dropped), and
  // with its colours as SGR sequences (capture-pane -e).
  std::string screen();
  std::string screen_with_colours();
  std::vector<std::string> rows();

  std::string trace_path() const { return dir_ + "/vmodem.trace"; }
  LineTrace trace() const;

  // The program's process id (the child of the pane's wrapper), or -1
  // when it is not running.
  int program_pid();

  // Waits for the program to end; *code is its exit status.
  bool wait_for_exit(int* code, int timeout_ms = 10000);
  bool exited();

  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  // The screen, the exit state and the end of the trace, for messages.
  std::string describe();

 private:
  bool tmux(const std::vector<std::string>& args, std::string* out = nullptr);

  std::string dir_;
  std::string socket_;
  bool started_ = false;
};

// Polls a condition (every few tens of milliseconds) until it holds or
// the time-out passes.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);

// A pty pair in raw mode; 0 on success. Both descriptors are close-on-exec.
int open_pty_pair(int* master, int* slave, std::string* slave_name);

// Runs argv and returns its standard output (and error when merge_stderr);
// the exit status goes to *status. False when it could not be started.
bool run_capture(const std::vector<std::string>& argv, std::string* out, int* status, bool merge_stderr = true);

}  // namespace torvane_e2e
