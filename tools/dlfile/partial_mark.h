// The mark dlfile leaves on a file whose download broke off: the size the
// sender announced for it, in an extended attribute. Only a file with the
// mark is ever taken up again, and only for an offer of that size: a file
// of the user's own, or one that arrived whole, is never added to,
// whatever a sender claims (and proves with its CRC) about its start.
// Where the file system keeps no such attributes, nothing is marked and
// nothing resumes.
#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace partial_mark {

constexpr const char* kAttribute = "user.torvane.partial";

inline void set(const std::string& path, int64_t announced) {
  std::string value = std::to_string(announced);
  ::lsetxattr(path.c_str(), kAttribute, value.data(), value.size(), 0);
}

inline void clear(const std::string& path) { ::lremovexattr(path.c_str(), kAttribute); }

// The announced size of a marked file, or -1.
inline int64_t announced(const std::string& path) {
  char value[32] = {};
  ssize_t n = ::lgetxattr(path.c_str(), kAttribute, value, sizeof value - 1);
  if (n <= 0) return -1;
  char* end = nullptr;
  long long size = std::strtoll(value, &end, 10);
  return end == value + n && size >= 0 ? size : -1;
}

}  // namespace partial_mark
