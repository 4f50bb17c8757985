// ASCII send and capture (Alt-A).
#pragma once

namespace torvane {

void ascii_transfer();

}  // namespace torvane
