/*
 * Collects two settings from a script and its includes, and makes a spool path from one of them.
 * read_file calls itself at each include, in line order, and all levels write to the same
 * ScriptSettings, so an included file overrides what stood before its include and yields to what
 * follows.
 */
#include "tools/torvane_mail/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system/paths.h"
#include "util/text.h"

namespace torvane::mail {

namespace {

constexpr int kMaxNesting = 20;  // the script file and 19 included files

// Blanks inside go as well: "my host" gives "myhost".
std::string without_blanks(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p)
    if (*p != ' ') out += *p;
  return out;
}

// "a/b.0" gives "a", "/b.0" gives "/" and "b.0" gives ".".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// base stays the first script's directory at every depth; the limit on depth also ends a file that
// includes itself.
bool read_file(const std::string& path, const std::string& base, int depth, ScriptSettings* out) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    for (char* p = line; *p != 0; ++p)
      if (*p == '\t') *p = ' ';
    strip_line_end(line);
    tidy_blanks(line);
    if (std::strncmp(line, "set ", 4) == 0) {
      char* value = line + 4;
      tidy_blanks(value);
      if (std::strncmp(value, "caller_hostname ", 16) == 0) out->caller_hostname = without_blanks(value + 16);
      if (std::strncmp(value, "workdir ", 8) == 0) {
        std::string dir = without_blanks(value + 8);
        if (!dir.empty() && dir.back() == '\\') dir.pop_back();
        out->workdir = platform::normalise_path(dir);
      }
    } else if (std::strncmp(line, "include", 7) == 0 && depth + 1 < kMaxNesting) {
      const char* open = std::strchr(line, '"');
      if (open == nullptr) continue;
      std::string name = open + 1;
      // Without a closing quote the rest of the line is the name.
      name = name.substr(0, name.find('"'));
      name = platform::normalise_path(name);
      // Included names are relative to where the program runs.
      if (!name.empty() && name[0] != '/') name = base + "/" + name;
      // The result is ignored: an include that cannot be read is skipped and reading goes on here.
      read_file(name, base, depth + 1, out);
    }
  }
  std::fclose(f);
  return true;
}

}  // namespace

bool read_script_settings(const std::string& path, ScriptSettings* out) {
  return read_file(path, directory_of(path), 0, out);
}

// "/srv/t/torvane.0" with "spool" gives "/srv/t/spool".
std::string spool_directory(const std::string& script_path, const std::string& workdir) {
  std::string base = directory_of(script_path);
  if (workdir.empty()) return base;
  if (workdir[0] == '/') return workdir;
  return base == "." ? workdir : base + "/" + workdir;
}

}  // namespace torvane::mail
