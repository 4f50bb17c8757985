// email.in as torvane-mail reads and rewrites it. The program appends, for
// every file the remote sends, an entry:
//   0x03 'C' CR LF
//   the S command as received, CR LF
//   the full name of the temporary file, CR LF   (only once the file arrived)
// The S command's third field is the name the remote gave the file
// (D.remoteN0001, X.remoteN0002, ~/name ...).
#pragma once

#include <string>
#include <vector>

namespace torvane::mail {

struct InEntry {
  size_t begin = 0;  // bytes [begin, end) of email.in
  size_t end = 0;
  std::string command;
  std::string destination;  // third field of the S command
  std::string file;         // "" until the file arrived
};

// The entries in order; bytes outside any entry (lines the program did
// not write) belong to none and are kept by a rewrite.
std::vector<InEntry> parse_email_in(const std::string& text);

// The text without the given entries.
std::string without_entries(const std::string& text, const std::vector<InEntry>& removed);

// The temporary file of an entry inside the spool directory: its name must
// be one the program makes ("$HHMMSS$.nnn"); whatever directory the entry
// names, only that name in spool is used. "" when it is not such a name.
std::string received_file_path(const std::string& spool, const std::string& listed);

}  // namespace torvane::mail
