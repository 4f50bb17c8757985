// Which names a sender may give the files it sends: a plain name in the
// download directory, never a path, a hidden file or something a
// terminal would act on.
#pragma once

#include <string>

namespace received_name {

inline bool plain(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace received_name
