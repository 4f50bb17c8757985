// What the torvane-mail tests share: a fresh directory, whole-file reading
// and writing, running the built torvane-mail with standard input from a
// text, and the parts of an email.in entry as the program writes them.
#pragma once

#include <string>
#include <vector>

namespace torvane_mail_test {

// A new directory under /tmp (mode 0755, so that the mail user of exim and
// the uucp user can enter it), removed by the destructor unless the test
// failed or TORVANE_KEEP_PEER is set.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text, int mode = 0644);
bool exists(const std::string& path);
int file_mode(const std::string& path);  // permission bits, -1 when missing

struct RunResult {
  int status = -1;  // exit code; 128 + signal; -1 when it could not start
  std::string out;
  std::string err;
};
// Runs argv with input on standard input, in directory cwd ("" = here),
// with extra environment entries NAME=value.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "", const std::string& cwd = "",
              const std::vector<std::string>& env = {});

std::string mail_binary();     // the built torvane-mail
std::string program_binary();  // the built torvane
std::string source_dir();      // of the source tree
std::string build_dir();       // where the programs were built

// An email.in entry: 0x03 'C' CR LF, the S command CR LF, and the file's
// name CR LF when it arrived (file empty: not yet).
std::string email_in_entry(const std::string& command, const std::string& file);
// The S command the remote's uucico sends for a file it names destination.
std::string s_command(const std::string& destination);

// n bytes through every byte value but 0x03 and CR: what a mail message in
// email.out can hold.
std::string binary_bytes(size_t n, unsigned seed);

}  // namespace torvane_mail_test
