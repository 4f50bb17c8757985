// Stand-in until this module is built: keeps the program linking.
#include "terminal/ascii_transfer.h"

namespace torvane {
void ascii_transfer() {}
}  // namespace torvane
