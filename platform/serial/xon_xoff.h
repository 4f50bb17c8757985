// Automatic transmit XON/XOFF done by the serial backend rather than by the
// tty's line discipline: the received bytes are looked at for the two flow
// characters, which are taken out of the data and stop or restart our
// output. The line discipline of Linux looks at every received byte one by
// one while it obeys XON/XOFF itself; with the flow characters handled here
// the line keeps its raw path, where a read is one copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The flow character that came last in a piece of received data: it alone
// decides whether our output runs once the piece has been taken in.
enum class FlowSignal { none, xon, xoff };

// Takes every XON and XOFF character out of data[0..n), in place, the other
// bytes kept in their order; returns how many are kept. *last is the flow
// character that came last, or none. A character that is both XON and XOFF
// counts as XON, as the line discipline takes it.
size_t take_out_flow_characters(uint8_t* data, size_t n, uint8_t xon, uint8_t xoff, FlowSignal* last);

}  // namespace platform
