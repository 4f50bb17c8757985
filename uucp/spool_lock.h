// The advisory lock that the program and the mail software (torvane-mail)
// take on the spool files, so that neither loses what the other writes.
//
//   email.out  the mail software appends a whole message under an exclusive
//              lock; the program reads under a shared lock, so it sees
//              whole messages only, and deletes the file under the exclusive
//              lock, only when nothing was appended after what it read.
//   email.in   the program appends each entry under the exclusive lock;
//              torvane-mail deliver rewrites it in place under the same
//              lock (the program keeps the file open, so it is never
//              replaced by another file).
//
// The locks are flock(2) locks on the spool file itself.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace torvane::uucp {

// Blocks until the lock is held (interruptions retried); 0 or errno.
int lock_spool_file(int fd, bool exclusive);
void unlock_spool_file(int fd);

// Where a file lives: the file an open descriptor refers to, or the one a
// path names now.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool valid = false;
};
FileIdentity identity_of(int fd);
FileIdentity identity_of(const std::string& path);
bool same_file(const FileIdentity& a, const FileIdentity& b);

// Opens path for appending (created 0600 when missing) and returns it with
// the exclusive lock held, making sure that the locked file is still the one
// the path names: a file deleted between the open and the lock is left and
// the path opened anew. -1 with errno's value in *error.
int open_locked_for_append(const std::string& path, int* error);

// Appends data whole to the spool file at path under the exclusive lock:
// when a write fails, the file is cut back to its length before, so no part
// of a record is left behind. 0 or errno's value.
int append_spool_file(const std::string& path, const void* data, size_t n);

// Deletes path under the exclusive lock of fd, only when the path still
// names the file fd refers to (never a newer file of the same name).
// True when it was deleted.
bool remove_if_same(int fd, const std::string& path);

}  // namespace torvane::uucp
