#include "uucp/left_parts.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane::uucp {

namespace {

// "$HHMMSS$.nnn", as create_temporary makes them.
bool temporary_shape(const char* name) {
  static const char kShape[] = "$999999$.999";
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    if (name[i] == 0) return false;
    const bool digit = kShape[i] == '9';
    if (digit ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != kShape[i]) return false;
  }
  return name[sizeof kShape - 1] == 0;
}

// email.in as it is now, read under its lock (an entry is appended whole).
// False when it exists and cannot be read: nothing may be swept then.
bool read_email_in(const std::string& path, std::string* text) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  bool ok = lock_spool_file(fd, false) == 0;
  char buffer[65536];
  for (off_t at = 0; ok;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return ok;
}

bool listed(const std::string& email_in, const std::string& name) {
  return email_in.find(name) != std::string::npos;
}

struct Candidate {
  std::string path;
  std::string name;
  int fd;  // holds the part's lock
};

}  // namespace

int sweep_left_parts(const std::string& directory, const std::string& email_in_path) {
  const std::string dir = directory.empty() ? "." : directory;
  // torvane-mail deliver holds its lock while it rewrites email.in and then
  // deletes or renames the files it took out: those are not parts.
  int deliver = ::open((dir + "/deliver.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (deliver < 0 && errno != ENOENT) return 0;
  if (deliver >= 0 && ::flock(deliver, LOCK_EX | LOCK_NB) != 0) {
    ::close(deliver);
    return 0;
  }
  std::string before;
  std::vector<Candidate> candidates;
  DIR* d = read_email_in(email_in_path, &before) ? ::opendir(dir.c_str()) : nullptr;
  while (d != nullptr) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (!temporary_shape(e->d_name) || listed(before, e->d_name)) continue;
    const std::string path = spool_path(directory.c_str(), e->d_name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // A part in use is locked by its call; one that is free is left over.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    candidates.push_back(Candidate{path, e->d_name, fd});
  }
  if (d != nullptr) ::closedir(d);
  // A file finished and listed after the first look let its lock go only
  // once it was listed: email.in read again now lists it.
  int swept = 0;
  std::string after;
  const bool readable = read_email_in(email_in_path, &after);
  for (const Candidate& c : candidates) {
    if (readable && !listed(after, c.name) && same_file(identity_of(c.fd), identity_of(c.path)) &&
        ::unlink(c.path.c_str()) == 0)
      ++swept;
    ::close(c.fd);
  }
  if (deliver >= 0) ::close(deliver);
  return swept;
}

}  // namespace torvane::uucp
