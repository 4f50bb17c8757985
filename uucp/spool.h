// The spool files through which the UUCP conversation meets the mail
// software, and the temporary files of the transfers.
//
// email.out (written by the mail software, read here; both sides lock it,
// spool_lock.h; after a call only what the remote has not taken stays,
// spool_keep.h) is a sequence of records, each introduced by a marker line:
//
//   byte 0      0x03
//   byte 1      record type: C (the next line is a UUCP command),
//               D (a data file follows) or X (an execute file follows)
//   bytes 2-3   not interpreted
//   bytes 4..   the record's tag; records of one message share a tag
//
// The content of a D or X record is every byte up to the next 0x03 or the end
// of the file, with its carriage returns removed (the mail software writes
// CR LF line ends; the remote gets LF).
//
// email.in (appended here) gets, for every file the remote sends:
//   0x03 'C' CR LF
//   the S command as received, CR LF
//   the full name of the temporary file, CR LF    (only when the file arrived)
//
// Temporary files are named "$HHMMSS$.nnn" from the time of day (nnn the
// hundredths of a second); received ones lie in workdir, outgoing copies in
// the current directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/system/clock.h"
#include "uucp/spool_keep.h"

namespace torvane::uucp {

constexpr uint8_t kMarkerByte = 0x03;
constexpr size_t kMarkerTagOffset = 4;

// workdir (script setting) with '\' read as '/' and a drive letter dropped,
// joined with name; the bare name when workdir is empty.
std::string spool_path(const char* workdir, const char* name);

// "$HHMMSS$.nnn" for a time of day, with nnn (the hundredths) advanced by
// bump (the next free name when the first one is taken).
std::string temporary_name(const platform::TimeOfDay& time, int bump);

// Creates a new temporary file in directory (empty = current directory)
// under a name made from the time of day. An existing file is never touched:
// when the name is taken, the next number is tried. Returns the open fd
// (read/write) and the path, or -1 with errno's value in *error.
int create_temporary(const char* directory, std::string* path, int* error);

// The content of a D or X record as it lies in email.out: bytes [start, end)
// of the file (end on the 0x03 behind it, or where the file ended when it
// was measured), its carriage returns not part of it; length counts what is
// left without them. The records before the end of what was read never
// change in place (the mail software only appends, and the program rewrites
// by a rename), so the content can be read again from there as often as a
// protocol needs it, with no copy of it.
struct SpoolRecord {
  int fd = -1;  // email.out, open for reading; not owned
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length = 0;
};

// A reading position in a record's content: at is the file offset of the
// next byte to look at.
struct RecordCursor {
  SpoolRecord record;
  uint64_t at = 0;
};

RecordCursor record_cursor(const SpoolRecord& record);

// Up to n bytes of content (carriage returns removed) from the cursor on:
// the count, 0 at the end of the record, -1 with errno's value in *error
// when a read failed (EIO when the file ended before the record did). No
// lock is taken: the record's bytes were all read whole under it once, and
// what is appended meanwhile lies behind them.
ssize_t read_record(RecordCursor& cursor, uint8_t* out, size_t n, int* error);

// email.out as the master reads it: lines (for markers and commands) and raw
// record content, from one buffered read position. Each read from the file
// is made under the shared lock, so a message being appended is seen whole
// or not at all.
class EmailOut {
 public:
  // fd: open for reading; owned from here on.
  explicit EmailOut(int fd);
  ~EmailOut();
  EmailOut(const EmailOut&) = delete;
  EmailOut& operator=(const EmailOut&) = delete;

  // One line: tab becomes a blank; the line ends at LF, NUL, Ctrl-Z or the end
  // of the file (the ending byte is consumed, not stored); the text is then
  // cut at its first CR. At most capacity-1 bytes are kept; the rest of a
  // longer line is consumed and dropped. Returns the bytes consumed, 0 at the
  // end of the file.
  size_t read_line(char* out, size_t capacity);

  // Copies the content of a record to fd: every byte up to (not including)
  // the next 0x03 or the end of the file, carriage returns removed. The read
  // position is left on the 0x03, so that the next line read is the marker.
  // 0 on success, else errno's value of the failing write/read.
  int copy_content(int fd);

  // Measures the content of a record as copy_content would copy it and
  // leaves the read position where copy_content does; nothing is copied.
  // 0, or errno's value of a failing read.
  int take_content(SpoolRecord* record);

  // Where the next byte read lies in the file.
  uint64_t offset() const { return buffer_end_ - (len_ - pos_); }

  // The end of the file was read: under the exclusive lock, when nothing was
  // appended after the point read, the file loses the taken ranges (and goes
  // when no record is left; true); otherwise the reading goes on from that
  // point (false). The descriptor stays open, so that the ending can tell
  // this file from a newer one of the same name.
  bool finish(const std::string& path, const std::vector<SpoolRange>& taken);
  // The same with everything read taken: the file is deleted.
  bool finish(const std::string& path) { return finish(path, {SpoolRange{0, offset()}}); }
  // finish() left the file as it should be after the call. When it could
  // not (the lock or the rewrite failed), the file stays whole: sent mail
  // may go again, but none is lost.
  bool settled() const { return settled_; }
  // The call ended before the end of the file: under the exclusive lock, the
  // file loses the taken ranges; the rest stays for the next call, the
  // message of an unanswered job behind it (keep_untaken_locked).
  void keep_untaken(const std::string& path, const std::vector<SpoolRange>& taken,
                    uint64_t unanswered = kNoUnansweredJob);
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_;
  uint8_t buffer_[65536];
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t buffer_end_ = 0;  // the file offset behind the buffer's bytes
  bool settled_ = false;
  bool eof_ = false;
};

// Appends to email.in, each under the exclusive lock (spool_lock.h): the C
// marker line and the command (control bytes in it made blanks, so that a
// command cannot forge lines of its own).
int email_in_add_command(int fd, const char* command);
// Appends the name of a received file and CR LF.
int email_in_add_file(int fd, const std::string& path);

}  // namespace torvane::uucp
