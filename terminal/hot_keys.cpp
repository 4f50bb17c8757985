// Stand-in until this module is built: keeps the program linking.
#include "terminal/hot_keys.h"

namespace torvane {
void run_hot_key(char) {}
}  // namespace torvane
