#include "platform/serial/xon_xoff.h"

#include <cstring>

namespace platform {

size_t take_out_flow_characters(uint8_t* data, size_t n, uint8_t xon, uint8_t xoff, FlowSignal* last) {
  *last = FlowSignal::none;
  // A flood holds no flow character at all: two memchr scans find that far
  // faster than a look at each byte, and nothing is moved.
  const void* first_xon = std::memchr(data, xon, n);
  const void* first_xoff = xoff == xon ? nullptr : std::memchr(data, xoff, n);
  if (first_xon == nullptr && first_xoff == nullptr) return n;
  size_t from = n;
  if (first_xon != nullptr) from = static_cast<size_t>(static_cast<const uint8_t*>(first_xon) - data);
  if (first_xoff != nullptr) {
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(first_xoff) - data);
    if (at < from) from = at;
  }
  size_t kept = from;
  for (size_t i = from; i < n; ++i) {
    uint8_t b = data[i];
    if (b == xon) {
      *last = FlowSignal::xon;
    } else if (b == xoff) {
      *last = FlowSignal::xoff;
    } else {
      data[kept++] = b;
    }
  }
  return kept;
}

}  // namespace platform
