#include "platform/system/shm.h"

#include <cerrno>
#include <fcntl.h>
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

}  // namespace platform
