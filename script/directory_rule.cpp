// The directory rule of the set statements: store the path, then create it
// and every missing directory above it.
#include <cstring>
#include <string>

#include "script/hooks.h"
#include "script/reader_internal.h"
#include "script/script_text.h"
#include "util/text.h"

namespace torvane {

void apply_directory_rule(char* value, char* dest, size_t capacity) {
  remove_spaces(value);
  script_text::normalise_path(value, strlen(value) + 1);  // never grows
  size_t len = strlen(value);
  if (len > 1 && value[len - 1] == '/') value[--len] = 0;  // "/" stays the root
  script_text::copy_text(dest, capacity, value);
  if (dest[0] == 0) return;
  std::string path(dest);
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    script_make_directory(path.substr(0, slash).c_str());
  script_make_directory(path.c_str());
}

}  // namespace torvane
