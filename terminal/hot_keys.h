// The hot-key dispatcher: runs the command of an upper-case letter A..X.
// Called by the keyboard thread, by script key macros and by the start-up
// dial option.
#pragma once

namespace torvane {

void run_hot_key(char letter);

}  // namespace torvane
