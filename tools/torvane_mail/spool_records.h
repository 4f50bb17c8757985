// The records of email.out and email.failed as torvane-mail reads them: a
// marker line (0x03, the type, two bytes, the tag) and the bytes up to the
// next 0x03. Read under the spool file's shared lock, so that a message
// the program or queue is appending is seen whole or not at all.
#pragma once

#include <string>
#include <vector>

namespace torvane::mail {

struct Record {
  char type;            // the marker's type letter, in capitals; '?' when missing
  std::string tag;
  std::string content;  // the bytes after the marker line
};

std::vector<Record> records_of(const std::string& text);

// The whole file at path under its shared lock (no symbolic link
// followed); false when it cannot be opened or read.
bool read_spool_locked(const std::string& path, std::string* out);

}  // namespace torvane::mail
