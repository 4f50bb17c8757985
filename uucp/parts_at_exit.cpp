#include "uucp/parts_at_exit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "platform/system/exit.h"
#include "uucp/spool_lock.h"

namespace torvane::uucp {

namespace {

struct Part {
  std::string path;
  int lock_fd;  // -1 when no lock could be taken (the part is then as before)
};

// Held while a part is listed as a file, and while the end of the process
// deletes the parts.
std::mutex parts_mutex;
std::vector<Part> parts;

void delete_parts() {
  std::lock_guard<std::mutex> lock(parts_mutex);
  for (const Part& p : parts) ::unlink(p.path.c_str());
  parts.clear();
}

// Closes the part's lock (the lock goes after the file's fate is settled).
void forget(const std::string& path) {
  auto at = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.path == path; });
  if (at == parts.end()) return;
  if (at->lock_fd >= 0) ::close(at->lock_fd);
  parts.erase(at);
}

}  // namespace

bool part_begin(const std::string& path, int fd) {
  static std::once_flag arranged;
  std::call_once(arranged, [] { platform::at_exit_process(delete_parts); });
  int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd >= 0) {
    int rc;
    do rc = ::flock(lock_fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc == 0 && !same_file(identity_of(fd), identity_of(path))) {
      ::close(lock_fd);
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(parts_mutex);
  parts.push_back(Part{path, lock_fd});
  return true;
}

void part_end(const std::string& path) {
  std::lock_guard<std::mutex> lock(parts_mutex);
  forget(path);
}

bool part_keep(const std::string& path, const std::function<bool()>& keep) {
  std::lock_guard<std::mutex> lock(parts_mutex);
  if (!keep()) return false;
  forget(path);
  return true;
}

}  // namespace torvane::uucp
