/*
 * Decides what becomes of a message the remote refuses or that cannot be sent, and stores such a
 * message in another file. Two functions read the remote's reply by its fixed leading characters,
 * one for the kind of refusal and one for wording that can serve as the note's reason. A third
 * checks a command line's shape before it is sent. The last appends a note and the message's bytes
 * under the exclusive lock, and cuts the file back if a step fails.
 */
#include "uucp/spool_failed.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "uucp/spool.h"
#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::uucp {

namespace {
constexpr size_t kPiece = 65536;
constexpr int kSendFields = 4;  // source, destination, user, options
}  // namespace

Refusal classify_refusal(const char* reply) {
  // Anything not starting with SN is no refusal, a CN5 verdict included. A bare "SN" has its
  // terminator at index 2 and so falls to the default, final.
  if (std::strncmp(reply, "SN", 2) != 0) return Refusal::none;
  switch (reply[2]) {
    case '8': return Refusal::already_there;
    case '4':  // no work file can be made now
    case '6':  // too large for now
    case '9':  // too many channels
      return Refusal::temporary;
    default: return Refusal::final;
  }
}

const char* refusal_reason(const char* reply) {
  if (std::strncmp(reply, "CN5", 3) == 0) return "the remote took the file but could not move it into place";
  if (reply[0] == 'C') return "not stored by the remote for a reason it did not name";
  if (reply[2] == '2') return "permission denied by the remote";
  if (reply[2] == '7') return "too large for the remote";
  return "refused by the remote for a reason it did not name";
}

bool sendable_command(const char* command) {
  if (command[0] != 'S' || command[1] != ' ') return false;
  int fields = 0;
  // Starts on the space after S, so the letter is not counted: "S a b u -" gives 4 and passes, "S
  // a b u" gives 3 and fails.
  for (const char* p = command + 1; *p != 0;) {
    while (*p == ' ') ++p;
    if (*p == 0) break;
    ++fields;
    while (*p != 0 && *p != ' ') ++p;
  }
  return fields >= kSendFields;
}

int put_aside_message(const std::string& path, int email_out_fd, const SpoolRange& range, const std::string& tag,
                      const std::string& reason) {
  int error = 0;
  int fd = open_locked_for_append(path, &error);
  if (fd < 0) return error;
  struct stat st;
  int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
  // The cut-back below needs the length from before the note, so it is allowed only when fstat
  // delivered one.
  const bool measured = rc == 0;
  std::string note = {static_cast<char>(kMarkerByte), kNoteRecord, ' ', ' '};
  note += tag + "\n" + reason + "\n";
  if (rc == 0) rc = write_all(fd, note.data(), note.size());
  static uint8_t piece[kPiece];  // main thread only
  for (uint64_t at = range.start; rc == 0 && at < range.end;) {
    // A range of 70000 bytes goes across as 65536 and then 4464.
    const size_t want = static_cast<size_t>(range.end - at < kPiece ? range.end - at : kPiece);
    // pread leaves the descriptor's own read position where it was, so whoever is reading
    // email.out through it is not disturbed.
    ssize_t r = ::pread(email_out_fd, piece, want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file inside the range means the message is incomplete; it counts as an error so
      // that the part already copied is cut off again.
      rc = r < 0 ? errno : EIO;
      break;
    }
    rc = write_all(fd, piece, static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  // A message half put aside would be lost to both files: the part goes.
  if (rc != 0 && measured && ::ftruncate(fd, st.st_size) != 0) {
    // Nothing more can be done: the message stays in email.out either way.
  }
  unlock_spool_file(fd);
  ::close(fd);
  return rc;
}

}  // namespace torvane::uucp
