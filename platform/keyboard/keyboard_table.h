// The escape sequences the keyboard decoder knows, for the tests that check
// the table (sorted, no entry the start of another).
#pragma once

#include <span>

#include "platform/keyboard/keyboard.h"

namespace platform {

struct KeySequence {
  const char* bytes;  // starting with ESC
  KeyPress key;
};

std::span<const KeySequence> key_sequences();

}  // namespace platform
