// What a Zmodem, Ymodem or Xmodem peer waiting on the line takes for "stop":
// the sequence lrzsz itself sends, eight CANs and then as many backspaces
// to wipe them from a terminal. Sent by the program to a sender that no
// receiver will answer, and by the upload program to a receiver that will
// get no file.
#pragma once

#include <cstddef>

namespace torvane {

inline constexpr char kCancelSequence[] = "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b";
inline constexpr size_t kCancelSequenceSize = sizeof kCancelSequence - 1;

}  // namespace torvane
