#include "platform/system/shm.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string shm_posix_name(const std::string& name) {
  size_t cut = name.find_last_of("\\/");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  return "/" + last;
}

namespace {

int map_fd(int fd, size_t size, const std::string& posix_name, SharedSegment* out) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = p == MAP_FAILED ? errno : 0;
  ::close(fd);
  if (err != 0) return err;
  out->data = p;
  out->size = size;
  out->posix_name = posix_name;
  return 0;
}

}  // namespace

int shm_create(const std::string& name, size_t size, SharedSegment* out) {
  std::string posix_name = shm_posix_name(name);
  int fd = ::shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::close(fd);
    ::shm_unlink(posix_name.c_str());
    return err;
  }
  int rc = map_fd(fd, size, posix_name, out);
  if (rc != 0) ::shm_unlink(posix_name.c_str());
  return rc;
}

int shm_remove(const std::string& name) {
  return ::shm_unlink(shm_posix_name(name).c_str()) == 0 ? 0 : errno;
}

int shm_attach(const std::string& name, size_t size, SharedSegment* out) {
  std::string posix_name = shm_posix_name(name);
  int fd = ::shm_open(posix_name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
    ::close(fd);
    return EINVAL;
  }
  return map_fd(fd, size, posix_name, out);
}

void shm_release(SharedSegment* segment, bool unlink) {
  if (segment->data != nullptr) ::munmap(segment->data, segment->size);
  if (unlink && !segment->posix_name.empty()) ::shm_unlink(segment->posix_name.c_str());
  segment->data = nullptr;
  segment->size = 0;
}

namespace {

// Where the system keeps the POSIX shared memory objects.
constexpr const char* kShmDirectory = "/dev/shm";

// The objects under kShmDirectory that process pid holds: open (its
// descriptors) or mapped (its maps). The descriptors are read first: a
// process that opens, maps and closes meanwhile is seen in one of them.
void add_held_by(const std::string& pid, const std::string& shm_dir, std::set<std::string>* held) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  if (DIR* fds = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(fds)) {
      char target[4096];
      std::string link = fd_dir + "/" + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string path(target, static_cast<size_t>(n));
      if (path.compare(0, shm_dir.size(), shm_dir) == 0) held->insert(path.substr(shm_dir.size()));
    }
    ::closedir(fds);
  }
  std::ifstream maps("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t at = line.find(shm_dir);
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + shm_dir.size());
    // A mapping whose object has been removed says so after its name.
    size_t deleted = name.find(" (deleted)");
    if (deleted != std::string::npos) name.erase(deleted);
    held->insert(name);
  }
}

}  // namespace

int shm_sweep_unheld(const std::string& prefix) {
  const std::string shm_dir = std::string(kShmDirectory) + "/";
  std::vector<std::string> candidates;
  if (DIR* dir = ::opendir(kShmDirectory)) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      struct stat st {};
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      // Only our own: another user's are none of ours to judge.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      candidates.push_back(name);
    }
    ::closedir(dir);
  }
  if (candidates.empty()) return 0;
  // Every segment listed was made before this look at the processes: its
  // maker holds it from then on until it removes it.
  std::set<std::string> held;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != 0 || pid <= 0) continue;
      add_held_by(e->d_name, shm_dir, &held);
    }
    ::closedir(proc);
  } else {
    return 0;  // without the processes nothing can be told stale
  }
  int removed = 0;
  for (const std::string& name : candidates) {
    if (held.count(name) != 0) continue;
    if (::shm_unlink(("/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace platform
