// The first screen: the boxed title block, the version, the publisher's
// block and the hint for the help key. Its end releases the keyboard thread.
#pragma once

namespace torvane {

constexpr const char* kProgramVersion = "3.00D";

void show_startup_screen();

}  // namespace torvane
