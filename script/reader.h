// Reads torvane.N (N 0..200) into the script tables and settings.
#pragma once

namespace torvane {

void read_script(int entry_number);

}  // namespace torvane
