// Where the Zmodem receiver writes when it may resume a file: a private
// directory of its own inside the download directory, empty when it starts,
// the only place it can write (Landlock), so that whatever a sender asks
// for, no file that was there before is touched unless dlfile itself moved
// it in to be resumed. Once the receiver has ended, what it wrote moves out
// into the download directory, where nothing is replaced.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "partial_mark.h"
#include "received_name.h"

// Rights of later Landlock versions than the system's headers may know.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace receiving_directory {

inline int landlock_abi() {
#ifdef SYS_landlock_create_ruleset
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
#else
  return 0;
#endif
}

// Without Landlock the receiver could not be held to its directory: it
// then runs restricted, and nothing is resumed.
inline bool available() { return landlock_abi() > 0; }

constexpr char kPrefix[] = ".torvane-receiving.";

// A new directory beside the received files, or "" when none could be made.
// It stays locked while this program runs, so that another copy can tell
// it from one left behind.
inline std::string make() {
  // Made and locked under another name first: a copy looking for ones left
  // behind never sees it unlocked.
  char made[] = ".torvane-new.XXXXXX";
  if (::mkdtemp(made) == nullptr) return std::string();
  int fd = ::open(made, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string name = std::string(kPrefix) + (made + sizeof ".torvane-new." - 1);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::rename(made, name.c_str()) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(made);
    return std::string();
  }
  return name;  // the lock is held until this program ends
}

// In the receiver, in its directory, before it starts: from now on it can
// create and write regular files there and write nowhere else. False when
// that could not be arranged (the receiver must then not start).
inline bool confine_writes_here() {
#ifdef SYS_landlock_create_ruleset
  int abi = landlock_abi();
  if (abi <= 0) return false;
  uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                     LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                     LANDLOCK_ACCESS_FS_MAKE_SYM;
  uint64_t allowed = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    allowed |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = handled;
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (fd < 0) return false;
  landlock_path_beneath_attr here{};
  here.allowed_access = allowed;
  here.parent_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool ok = here.parent_fd >= 0 &&
            ::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &here, 0) == 0 &&
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, fd, 0) == 0;
  if (here.parent_fd >= 0) ::close(here.parent_fd);
  ::close(fd);
  return ok;
#else
  return false;
#endif
}

// Moves a file into the receiver's directory (to be resumed there).
inline bool take_in(const std::string& dir, const std::string& name) {
  return ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, (dir + "/" + name).c_str(), RENAME_NOREPLACE) == 0;
}

// The received files go out into the download directory under their own
// names; a name taken meanwhile gets ".1", ".2", ... rather than replace
// anything. What is not a plain regular file is removed with the
// directory. A file shorter than its offer announced is marked as a part
// (to be resumed), a whole one no longer.
inline void empty_out(const std::string& dir, const std::map<std::string, int64_t>& offered) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    std::string from = dir + "/" + name;
    struct stat st{};
    bool moved = false;
    if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && received_name::plain(name)) {
      for (int n = 0; n < 100 && !moved; ++n) {
        std::string to = n == 0 ? name : name + "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
          moved = true;
          auto offer = offered.find(name);
          if (offer != offered.end() && offer->second > st.st_size && n == 0)
            partial_mark::set(to, offer->second);
          else
            partial_mark::clear(to);
        } else if (errno != EEXIST) {
          break;
        }
      }
    }
    if (!moved) ::unlink(from.c_str());
  }
  ::rmdir(dir.c_str());
}

// A receiver's directory that a killed copy of this program left behind
// holds what it had received: that goes out as after a transfer (without
// the marks, which only that copy knew).
inline void empty_left_behind() {
  DIR* d = ::opendir(".");
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) left.push_back(name);
    ::close(fd);
  }
  ::closedir(d);
  for (const std::string& dir : left) empty_out(dir, {});
}

}  // namespace receiving_directory
