// Stand-in until this module is built: keeps the program linking.
#include "terminal/review.h"

namespace torvane {
void review_buffer() {}
}  // namespace torvane
