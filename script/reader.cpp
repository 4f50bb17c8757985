// Stand-in until this module is built: keeps the program linking.
#include "script/reader.h"

namespace torvane {
void read_script(int) {}
}  // namespace torvane
