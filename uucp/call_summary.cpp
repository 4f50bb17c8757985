/*
 * Collects what happens in a call in one process-wide record and formats it as a short report.
 * Beginning a call clears the record; a command then leaves a destination name that the next sent
 * file is listed under, and received files and the ending are added as they come. The public
 * functions that touch the record take summary_mutex, so the exit handler can format it while
 * another thread still runs the conversation. The handler prints the text on descriptor 1 and can
 * also leave a copy in a file.
 */
#include "uucp/call_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/console/console.h"
#include "platform/system/exit.h"

namespace torvane::uucp {

namespace {

struct CallFile {
  bool sent = false;
  std::string name;
  long long bytes = -1;  // -1: not known (the file did not arrive)
  bool ok = false;
};

struct CallSummary {
  bool begun = false;
  std::string remote;
  char protocol = 0;
  std::string pending_name;  // destination of the S command being sent
  std::vector<CallFile> files;
  std::string end;
};

// The conversation writes on the main thread while the watchdog may end
// the process and print from its own.
std::mutex summary_mutex;
CallSummary summary;

// The destination of an S command, "S from to user - temp mode": the name
// the file has on the other side.
std::string destination_of(const char* command) {
  // "S a b user - t 0600" gives from "a" and to "b"; a command that stops after "a" is listed as
  // "a".
  std::istringstream words(command);
  std::string verb, from, to;
  words >> verb >> from >> to;
  return to.empty() ? from : to;
}

long long size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The last line of email.in: the copy that the last received file went to.
std::string last_line_of(int fd) {
  char tail[1100];
  // This moves the descriptor's position, which does no harm to later writes: the exchange opens
  // email.in with O_APPEND.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return "";
  off_t start = end > static_cast<off_t>(sizeof tail) ? end - static_cast<off_t>(sizeof tail) : 0;
  ssize_t n = ::pread(fd, tail, static_cast<size_t>(end - start), start);
  if (n <= 0) return "";
  std::string text(tail, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // From "a\r\nb\r\n" the loop above leaves "a\r\nb"; at is then 2 and the result is "b".
  size_t at = text.find_last_of("\r\n");
  return at == std::string::npos ? text : text.substr(at + 1);
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // A failure drops the rest without a report, so a screen that cannot be written does not keep
    // show_at_exit from writing the file.
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void show_at_exit() {
  // The lock is held only while the text is built, not during the output below. With no call begun
  // the text is empty and the terminal is left alone.
  std::string text = call_summary_text();
  if (text.empty()) return;
  // The full screen goes first, so that the report lands on the normal one.
  platform::console().restore_terminal();
  write_all(1, "\r\n" + text);
  if (const char* path = std::getenv("TORVANE_CALL_SUMMARY"); path != nullptr && *path != 0) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, text);
      ::close(fd);
    }
  }
}

}  // namespace

void call_summary_begin(const char* remote) {
  std::lock_guard<std::mutex> lock(summary_mutex);
  summary = CallSummary{};
  summary.begun = true;
  summary.remote = remote;
}

void call_summary_protocol(char letter) {
  std::lock_guard<std::mutex> lock(summary_mutex);
  summary.protocol = letter;
}

void call_summary_command(const char* command) {
  std::lock_guard<std::mutex> lock(summary_mutex);
  summary.pending_name = destination_of(command);
}

void call_summary_sent(long long bytes, bool ok) {
  std::lock_guard<std::mutex> lock(summary_mutex);
  // pending_name is not cleared: it holds until the next command replaces it.
  summary.files.push_back(CallFile{true, summary.pending_name, bytes, ok});
}

void call_summary_received(const char* command, int email_in, bool ok) {
  // The file is looked up before the lock is taken, so disk access does not hold up a report on
  // another thread. A failed file gets -1, as the last line of email.in need not name a copy of
  // it.
  long long bytes = ok ? size_of(last_line_of(email_in)) : -1;
  std::lock_guard<std::mutex> lock(summary_mutex);
  summary.files.push_back(CallFile{false, destination_of(command), bytes, ok});
}

void call_summary_end(const std::string& how) {
  std::lock_guard<std::mutex> lock(summary_mutex);
  summary.end = how;
}

bool call_summary_ended() {
  std::lock_guard<std::mutex> lock(summary_mutex);
  return !summary.end.empty();
}

std::string call_summary_text() {
  std::lock_guard<std::mutex> lock(summary_mutex);
  if (!summary.begun) return "";
  std::string text = "UUCP call with \"" + summary.remote + "\"";
  if (summary.protocol != 0) text += std::string(", protocol '") + summary.protocol + "'";
  text += "\r\n";
  size_t sent = 0, received = 0;
  for (const CallFile& f : summary.files) {
    char line[200];
    char size[32] = "";
    if (f.bytes >= 0) std::snprintf(size, sizeof size, "%lld bytes", f.bytes);
    std::snprintf(line, sizeof line, "  %-9s %-24s %12s%s\r\n", f.sent ? "sent" : "received", f.name.c_str(), size,
                  f.ok ? "" : "  (failed)");
    text += line;
    // A failed file has its line in the list but is left out of both counts.
    if (f.ok) ++(f.sent ? sent : received);
  }
  char counts[96];
  std::snprintf(counts, sizeof counts, "  %zu file%s sent, %zu received\r\n", sent, sent == 1 ? "" : "s", received);
  text += counts;
  text += "  " + (summary.end.empty() ? std::string("The call ended before the conversation was over") : summary.end) +
          "\r\n";
  return text;
}

void call_summary_show_at_exit() { platform::at_exit_process(show_at_exit); }

}  // namespace torvane::uucp
