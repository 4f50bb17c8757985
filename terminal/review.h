// The review buffer (Alt-R): pages through the scroll-back ring and saves
// it to a file.
#pragma once

namespace torvane {

void review_buffer();

}  // namespace torvane
