// Configured paths: '\' is read as '/', a drive letter ("C:") is dropped,
// and a path that does not exist as given is resolved component by
// component case-insensitively against what exists.
#pragma once

#include <string>

namespace platform {

std::string normalise_path(const std::string& configured);
std::string resolve_path_case_insensitive(const std::string& path);

}  // namespace platform
