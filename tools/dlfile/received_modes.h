// The modes of received files. A Zmodem or Ymodem sender's header carries
// a file mode, and rz sets it on the file it wrote, set-uid and execute
// bits included; an existing file that the sender overwrites keeps its own
// mode. Neither may leave a sender's bytes as something that runs, so:
// - the receiver starts with a umask that leaves at most rw-r--r-- on what
//   it creates, and with every change of a file mode turned into a no-op
//   (a seccomp filter), so that no bit the sender asks for is ever set;
// - afterwards every regular file in the directory that the receiver
//   created or changed is brought down to at most rw-r--r-- as well.
// lrzsz creates its files rw------- (its own umask) and then gives them the
// sender's mode, which the filter turns away: a file it created is given
// afterwards the mode any new file of the user's gets (rw-rw-rw- less the
// user's umask), within rw-r--r--, so that a download can be served or read
// by the mail system as the user's umask allows. A file that was there
// before keeps its own mode, within rw-r--r--.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>

namespace received_modes {

constexpr mode_t kMostAllowed = 0644;

struct Seen {
  ino_t ino;
  struct timespec ctime;
};
using Snapshot = std::map<std::string, Seen>;

// The regular files of a directory with their inode and change time; a
// write, a truncation and a mode or time change all move the change time,
// which no program can set back.
inline Snapshot take(const std::string& dir) {
  Snapshot files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files[e->d_name] = Seen{st.st_ino, st.st_ctim};
  }
  ::closedir(d);
  return files;
}

// The mode a new file of the user's gets: rw-rw-rw- less the umask this
// program was started with, within rw-r--r--.
inline mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask & kMostAllowed;
}

// Gives every regular file that is new since before the mode of a new file,
// and brings one that was there and has changed down to at most rw-r--r--.
inline void restrict_received(const Snapshot& before, const std::string& dir) {
  const mode_t created_mode = new_file_mode();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto it = before.find(e->d_name);
    bool created = it == before.end() || it->second.ino != st.st_ino;
    bool same = !created && it->second.ctime.tv_sec == st.st_ctim.tv_sec &&
                it->second.ctime.tv_nsec == st.st_ctim.tv_nsec;
    if (same) continue;
    mode_t wanted = created ? created_mode : st.st_mode & kMostAllowed;
    if ((st.st_mode & 07777) == wanted) continue;
    ::fchmodat(::dirfd(d), e->d_name, wanted, 0);
  }
  ::closedir(d);
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#else
constexpr unsigned kAuditArch = 0;  // no filter: the pass afterwards still runs
#endif

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

// In the receiver, before it starts: the umask, and the filter that makes
// chmod, fchmod and fchmodat succeed without changing anything (rz would
// only complain about a refusal, and its files must not change either way).
inline void in_receiver() {
  ::umask(::umask(0) | (07777 & ~kMostAllowed));
  if (kAuditArch == 0) return;
#define TV_DENY_IF(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_chmod
      TV_DENY_IF(__NR_chmod),
#endif
      TV_DENY_IF(__NR_fchmod),
      TV_DENY_IF(__NR_fchmodat),
      TV_DENY_IF(__NR_fchmodat2),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
#undef TV_DENY_IF
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

}  // namespace received_modes
