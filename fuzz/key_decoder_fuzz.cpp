// Terminal input of any shape: the decoder never crashes, ends with nothing
// held after the ESC time-out, and gives the same keys however the bytes are
// split across reads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/keyboard/keyboard.h"

using platform::KeyDecoder;
using platform::KeyPress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;
  const uint8_t* bytes = data + 1;
  size_t n = size - 1;

  std::vector<KeyPress> whole;
  {
    KeyDecoder d;
    d.feed(bytes, n, &whole);
    d.expire(&whole);
    if (d.pending()) __builtin_trap();
  }
  std::vector<KeyPress> bytewise;
  {
    KeyDecoder d;
    for (size_t i = 0; i < n; ++i) d.feed(bytes + i, 1, &bytewise);
    d.expire(&bytewise);
  }
  std::vector<KeyPress> halves;
  {
    KeyDecoder d;
    size_t at = split < n ? split : n;
    d.feed(bytes, at, &halves);
    d.feed(bytes + at, n - at, &halves);
    d.expire(&halves);
  }
  if (whole != bytewise || whole != halves) __builtin_trap();
  // Never more keys than bytes.
  if (whole.size() > n) __builtin_trap();
  return 0;
}
