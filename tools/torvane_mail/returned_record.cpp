/*
 * Keeps a log of report steps that is replayed from top to bottom to get the present state. The
 * note functions append lines, read_returned_record folds them into a map by key, and
 * forget_other_failures writes such a map back as lines, so the formats on both sides must change
 * together. Writing takes no lock here and relies on the caller's.
 */
#include "tools/torvane_mail/returned_record.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "tools/torvane_mail/spool_records.h"
#include "uucp/spool.h"
#include "util/files.h"

namespace torvane::mail {

namespace {

int append_synced(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int rc = write_all(fd, line.data(), line.size());
  // Synced because the caller acts on the line next; the first error met is the one returned.
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  ::close(fd);
  return rc;
}

// Local time, 19 characters with a blank in the middle, which is why the reader takes the rest of
// the line as the date.
std::string date_text(time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  return date;
}

}  // namespace

std::string returned_record_path(const std::string& spool) {
  return uucp::spool_path(spool.c_str(), "email.failed.returned");
}

ReturnedRecord read_returned_record(const std::string& spool) {
  ReturnedRecord out;
  std::string text;
  if (!read_spool_locked(returned_record_path(spool), &text)) return out;
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) break;  // a line a stopped run did not finish
    std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    char state[16], key[32], address[600];
    // Each width is one less than its array, to leave room for the closing zero. Lines with fewer
    // than three words are passed over.
    if (std::sscanf(line.c_str(), "%15s %31s %599s", state, key, address) != 3) continue;
    if (std::string(state) == "failed") {
      out.erase(key);  // as if it had never been tried
      continue;
    }
    ReturnState& s = out[key];
    if (std::string(state) == "returned") {
      s.returned = true;
      // Finds the third blank: in "returned k1 a@b 2024-01-02 03:04:05" the blanks are at 8, 11
      // and 15, so the date is taken from 16 on.
      size_t at = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
      s.when = at == std::string::npos ? "" : line.substr(at + 1);
    } else if (std::string(state) != "sending") {
      continue;
    }
    s.address = address;
  }
  return out;
}

int note_sending(const std::string& spool, const std::string& key, const std::string& address) {
  return append_synced(returned_record_path(spool), "sending " + key + " " + address + "\n");
}

int note_failed(const std::string& spool, const std::string& key, const std::string& address) {
  return append_synced(returned_record_path(spool), "failed " + key + " " + address + "\n");
}

int note_returned(const std::string& spool, const std::string& key, const std::string& address, time_t when) {
  return append_synced(returned_record_path(spool), "returned " + key + " " + address + " " + date_text(when) + "\n");
}

void forget_other_failures(const std::string& spool, const ReturnedRecord& record, const std::set<std::string>& keep) {
  std::string text;
  bool others = false;
  for (const auto& [key, s] : record) {
    if (keep.count(key) == 0) {
      others = true;
      continue;
    }
    // Written for finished reports too; the "returned" line after it then restores the same state
    // on reading.
    text += "sending " + key + " " + s.address + "\n";
    if (s.returned) text += "returned " + key + " " + s.address + " " + s.when + "\n";
  }
  // With no key to drop, the file is left untouched.
  if (!others) return;
  const std::string path = returned_record_path(spool);
  if (text.empty()) {
    ::unlink(path.c_str());
    return;
  }
  // Whole or not at all: a stop half-way leaves the old file.
  const std::string part = path + ".new";
  // O_TRUNC clears what a stopped run may have left under this name.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = write_all(fd, text.data(), text.size()) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // The data is synced before the rename, so the real name does not come to stand for unwritten
  // data. On failure the old record stays, and its extra keys can be dropped by a later call.
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

}  // namespace torvane::mail
