#include "platform/system/paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir that equals name without regard to case; the first in
// byte order when several do, so the choice does not depend on the
// directory's order. Empty when none does.
std::string match_entry(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::string();
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) found.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (found.empty()) return std::string();
  return *std::min_element(found.begin(), found.end());
}

}  // namespace

std::string normalise_path(const std::string& configured) {
  std::string p = configured;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    p.erase(0, 2);
  return p;
}

std::string resolve_path_case_insensitive(const std::string& path) {
  if (path.empty() || exists(path)) return path;
  // Walk the components; the part that exists (in any case) takes the case
  // found on disk, the rest (a file about to be created) stays as given.
  std::string done = path[0] == '/' ? "/" : "";
  size_t pos = path[0] == '/' ? 1 : 0;
  bool matching = true;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string::npos ? path.size() : slash;
    std::string comp = path.substr(pos, end - pos);
    if (!comp.empty()) {
      std::string dir = done;
      std::string chosen = comp;
      if (matching && comp != "." && comp != ".." && !exists(dir + comp)) {
        std::string m = match_entry(dir, comp);
        if (m.empty())
          matching = false;
        else
          chosen = m;
      }
      done += chosen;
    }
    if (slash == std::string::npos) break;
    done += '/';
    pos = slash + 1;
  }
  return done;
}

}  // namespace platform
