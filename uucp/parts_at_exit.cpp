#include "uucp/parts_at_exit.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/system/exit.h"

namespace torvane::uucp {

namespace {

// Held while a part is listed as a file, and while the end of the process
// deletes the parts.
std::mutex parts_mutex;
std::vector<std::string> parts;

void delete_parts() {
  std::lock_guard<std::mutex> lock(parts_mutex);
  for (const std::string& p : parts) ::unlink(p.c_str());
  parts.clear();
}

}  // namespace

void part_begin(const std::string& path) {
  static std::once_flag arranged;
  std::call_once(arranged, [] { platform::at_exit_process(delete_parts); });
  std::lock_guard<std::mutex> lock(parts_mutex);
  parts.push_back(path);
}

void part_end(const std::string& path) {
  std::lock_guard<std::mutex> lock(parts_mutex);
  parts.erase(std::remove(parts.begin(), parts.end(), path), parts.end());
}

bool part_keep(const std::string& path, const std::function<bool()>& keep) {
  std::lock_guard<std::mutex> lock(parts_mutex);
  if (!keep()) return false;
  parts.erase(std::remove(parts.begin(), parts.end(), path), parts.end());
  return true;
}

}  // namespace torvane::uucp
