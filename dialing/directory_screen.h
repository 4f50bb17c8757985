// The dialing directory (Alt-D): the paged list of the 200 entries, the
// entry prompt and menu, the field editor, and the hand-over to the dialer.
#pragma once

namespace torvane {

void dialing_directory();

}  // namespace torvane
