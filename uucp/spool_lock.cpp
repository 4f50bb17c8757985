/*
 * Wraps flock and compares device and inode numbers, so that a lock is relied on only while the
 * path still names the locked file. Appending opens, locks and then compares, starting over when
 * the file was replaced or deleted in between. Deleting makes the same comparison under the same
 * lock, which is what lets a waiting appender notice that its file has gone.
 */
#include "uucp/spool_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"

namespace torvane::uucp {

int lock_spool_file(int fd, bool exclusive) {
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void unlock_spool_file(int fd) { ::flock(fd, LOCK_UN); }

namespace {
FileIdentity from_stat(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino, true}; }
}  // namespace

FileIdentity identity_of(int fd) {
  struct stat st;
  // A descriptor keeps a deleted file alive, so fstat still succeeds; a link count of zero reveals
  // the deletion and yields an invalid identity.
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return FileIdentity{};
  return from_stat(st);
}

FileIdentity identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
  return from_stat(st);
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // Two invalid identities do not match: a deleted file and a missing path both hold zeros, and
  // would otherwise compare equal.
  return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

int open_locked_for_append(const std::string& path, int* error) {
  for (;;) {
    // O_CREAT matters on the retry too: after a deletion the next pass makes a fresh, empty file
    // under the same name.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    if (int rc = lock_spool_file(fd, true)) {
      ::close(fd);
      *error = rc;
      return -1;
    }
    // The reader deletes the file under this lock: once we hold it, a file
    // that the path still names stays there until we let go.
    if (same_file(identity_of(fd), identity_of(path))) return fd;
    ::close(fd);
  }
}

int append_spool_file(const std::string& path, const void* data, size_t n) {
  int error = 0;
  int fd = open_locked_for_append(path, &error);
  if (fd < 0) return error;
  struct stat st;
  int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (rc == 0) rc = write_all(fd, data, n);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (rc != 0 && ::ftruncate(fd, st.st_size) != 0) {
    // Nothing more can be done: the error is reported either way.
  }
  unlock_spool_file(fd);
  ::close(fd);
  return rc;
}

bool remove_if_same(int fd, const std::string& path) {
  if (lock_spool_file(fd, true) != 0) return false;
  // The unlink comes before the unlock. A writer blocked in open_locked_for_append then wakes
  // holding a file with no name, sees the mismatch and opens the path again.
  bool removed = same_file(identity_of(fd), identity_of(path)) && ::unlink(path.c_str()) == 0;
  unlock_spool_file(fd);
  return removed;
}

}  // namespace torvane::uucp
