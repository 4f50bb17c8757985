/*
 * Sets up one UUCP conversation, runs it in a forked child and collects what it left. The child
 * inherits the shared state that the constructor filled, but what it changes in memory, the
 * hang-up count included, never reaches the parent; that comes back through a result file, a
 * screen file and the exit status. The setup has to stay alive until the run is over, since its
 * destructor resets the hooks and removes the work directory. The other functions read the screen
 * and build or parse spool text.
 */
#include "tests/uucp/conversation_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/line_watch.h"
#include "platform/console/console.h"
#include "platform/system/exit.h"
#include "core/shared_state.h"
#include "uucp/conversation.h"
#include "uucp/line.h"

namespace torvane_test {

int ConversationSetup::hang_ups = 0;

namespace {
void no_watchdog() {}
void count_hang_up() { ++ConversationSetup::hang_ups; }
}  // namespace

ConversationSetup::ConversationSetup(char protocol, bool real_watchdog) {
  torvane::reset_shared_state_for_tests();
  torvane::SharedState& s = torvane::shared();
  std::snprintf(s.caller_hostname, sizeof s.caller_hostname, "caller");
  std::snprintf(s.called_hostname, sizeof s.called_hostname, "remote");
  std::snprintf(s.supported_protocols, sizeof s.supported_protocols, "efgtTy");
  s.uucp_protocol = protocol;
  s.uucp_requested = 1;
  char pattern[] = "/tmp/torvane-work-XXXXXX";
  // When no directory can be made or entered, workdir ends up empty, which a test can check before
  // it goes on.
  if (::mkdtemp(pattern) != nullptr) {
    workdir = pattern;
    std::snprintf(s.workdir, sizeof s.workdir, "%s", workdir.c_str());
    if (::chdir(workdir.c_str()) != 0) workdir.clear();
  }
  // The count is static, so a second setup in the same process has to start it from 0 again.
  hang_ups = 0;
  torvane::uucp::line_reset();
  torvane::uucp::set_conversation_hooks(
      {real_watchdog ? torvane::start_watchdog_thread : no_watchdog, count_hang_up});
}

ConversationSetup::~ConversationSetup() {
  torvane::uucp::reset_conversation_hooks();
  if (!workdir.empty() && std::getenv("TORVANE_KEEP_PEER") == nullptr) {
    // Leaves the work directory before deleting it, so that the process does not go on in a
    // directory that is gone.
    if (::chdir("/") != 0) return;
    std::string command = "rm -rf '" + workdir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", workdir.c_str());
  }
}

ConversationResult run_uucp_in_child(int timeout_ms) { return run_uucp_in_child(timeout_ms, {}); }

ConversationResult run_uucp_in_child(int timeout_ms, const std::function<bool()>& in_child_first) {
  ConversationResult r;
  // Beside the work directory, not in it: a test may leave no room there.
  char results[] = "/tmp/torvane-conversation-XXXXXX";
  if (::mkdtemp(results) == nullptr) return r;
  const std::string results_dir = results;
  std::string result_path = results_dir + "/result";
  std::string screen_path = results_dir + "/screen";
  clear_screen_model();
  // Text still in stdout's buffer would be copied by the fork and could then be written by both
  // processes.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::rmdir(results_dir.c_str());
    return r;
  }
  if (pid == 0) {
    static std::string screen_file;
    screen_file = screen_path;
    auto save_screen = [] {
      FILE* f = std::fopen(screen_file.c_str(), "w");
      if (f != nullptr) {
        std::string text = screen_text();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
    };
    // A conversation that the protocol or the watchdog ends from inside
    // leaves its screen too.
    platform::at_exit_process(save_screen);
    if (in_child_first && !in_child_first()) {
      std::fflush(stdout);
      // _exit skips the exit handlers and the rest of the test program, which is the parent's to
      // finish. It does not flush stdio either, hence the fflush before it.
      _exit(3);
    }
    torvane::run_uucp();
    save_screen();
    torvane::SharedState& s = torvane::shared();
    // Written only after run_uucp has returned, so without a complete result file the parent
    // leaves returned false.
    FILE* f = std::fopen(result_path.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "%d %d %c\n", s.uucp_requested.load(), ConversationSetup::hang_ups, s.uucp_protocol.load());
      std::fclose(f);
    }
    std::fflush(stdout);
    _exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // Polled every 10 ms instead of waited for, so that the deadline can be checked in between.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "the conversation did not end within %d ms\n", timeout_ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::unlink(result_path.c_str());
      ::unlink(screen_path.c_str());
      ::rmdir(results_dir.c_str());
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal gives 128 plus the signal's number, as a shell reports it: 15
  // becomes 143.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* f = std::fopen(result_path.c_str(), "r");
  if (f != nullptr) {
    char letter = 0;
    if (std::fscanf(f, "%d %d %c", &r.uucp_requested, &r.hang_ups, &letter) == 3) {
      r.returned = true;
      r.protocol = letter;
    }
    std::fclose(f);
    ::unlink(result_path.c_str());
  }
  std::ifstream in(screen_path, std::ios::binary);
  r.screen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(screen_path.c_str());
  ::rmdir(results_dir.c_str());
  return r;
}

std::string screen_text() {
  platform::Console& c = platform::console();
  std::string out;
  for (int r = 0; r < c.rows(); ++r) {
    std::string row = c.row_text(r);
    // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    row.erase(row.find_last_not_of(' ') + 1);
    out += row + "\n";
  }
  return out;
}

void clear_screen_model() { platform::console().reset(100); }

bool parse_email_in(const std::string& text, std::vector<EmailInEntry>* entries, std::string* error) {
  entries->clear();
  size_t pos = 0;
  auto line = [&](std::string* out) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) return false;
    *out = text.substr(pos, end - pos);
    pos = end + 2;
    return true;
  };
  while (pos < text.size()) {
    std::string l;
    if (!line(&l) || l != "\x03" "C") {
      *error = "expected a C marker line at byte " + std::to_string(pos);
      return false;
    }
    EmailInEntry e;
    if (!line(&e.command)) {
      *error = "missing the command line";
      return false;
    }
    // The file line is optional: a 0x03 here already starts the next entry, and file then stays
    // empty, as it does at the end of the text.
    if (pos < text.size() && text[pos] != '\x03') {
      if (!line(&e.file)) {
        *error = "unterminated file line";
        return false;
      }
    }
    entries->push_back(e);
  }
  return true;
}

std::string email_out_message(const std::string& tag, int number, const std::string& content,
                              const std::string& recipient) {
  char data[32], exec[32];
  std::snprintf(data, sizeof data, "D.callerB%04d", number);
  std::snprintf(exec, sizeof exec, "D.callerX%04d", number);
  // Skips the 9 characters of D.callerX to take the number alone, so D.callerX0001 gives
  // X.callerX0001.
  std::string x_name = std::string("X.callerX") + (exec + 9);
  std::string out;
  // The literal is split after 0x03, since C is a hex digit and would otherwise join the escape.
  out += "\x03" "C  " + tag + "\n";
  out += std::string("S ") + data + " " + data + " alice - " + data + " 0666\n";
  out += "\x03" "D  " + tag + "\n";
  out += content;
  out += "\x03" "C  " + tag + "\n";
  out += std::string("S ") + exec + " " + x_name + " alice - " + exec + " 0666\n";
  out += "\x03" "X  " + tag + "\n";
  out += "U alice caller\n";
  out += std::string("F ") + data + "\n";
  out += std::string("I ") + data + "\n";
  out += "C rmail " + recipient + "\n";
  return out;
}

// The values run from 0 to 255 and start over, so 300 bytes with nothing excluded end at 43. At
// least one value must be left to use, or the loop would not end.
std::string all_bytes(size_t n, const std::string& excluded) {
  std::string out;
  out.reserve(n);
  unsigned v = 0;
  while (out.size() < n) {
    char c = static_cast<char>(v++ & 0xFF);
    if (excluded.find(c) == std::string::npos) out.push_back(c);
  }
  return out;
}

}  // namespace torvane_test
