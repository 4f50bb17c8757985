/*
 * Helpers that write files, run one receive through the transfer layer and read back what it
 * listed, and print a process's last output to descriptor 2. shown and on_wire wrap text in the
 * same way for the report and for a test's expectation, so a test can match the report with
 * strings it builds itself.
 */
#include "tests/uucp_fy/fy_line.h"

#include <fcntl.h>
#include <unistd.h>

#include "console/output.h"
#include "platform/system/exit.h"
#include "tests/uucp/uucico_peer.h"
#include "uucp/transfer.h"

namespace torvane_test {

std::string write_file_in(const std::string& dir, const std::string& name, const std::string& contents) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "";
  bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  return ok ? path : "";
}

int receive_listed(const std::string& dir, std::string* contents, std::string* listed) {
  std::string in = dir + "/email.in";
  int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_APPEND | O_TRUNC, 0600);
  torvane::uucp::IncomingFile file;
  int rc = torvane::uucp::create_incoming(&file) == 0 ? torvane::uucp::receive_file(file, fd) : 1;
  ::close(fd);
  *listed = read_whole_file(in);
  contents->clear();
  // The path is the listing without its last two characters, so this works for one entry with a
  // two-byte ending; a shorter listing leaves contents empty.
  if (listed->size() > 2) *contents = read_whole_file(listed->substr(0, listed->size() - 2));
  return rc;
}

std::string shown(const std::string& text) { return "shown<" + text + ">"; }
std::string on_wire(const std::string& bytes) { return "wire<" + visible(bytes) + ">"; }

void report_at_exit(const std::shared_ptr<ScriptedLine>& line) {
  torvane::capture_stdout();
  platform::at_exit_process([line] {
    std::string report = shown(torvane::captured_stdout()) + "\n" + on_wire(line->written()) + "\n";
    if (::write(2, report.data(), report.size()) < 0) return;
  });
}

std::string cycling_bytes(size_t n, unsigned start) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((start + i) & 0xFF);
  return out;
}

}  // namespace torvane_test
