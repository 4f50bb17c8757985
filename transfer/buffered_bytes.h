// The bytes read ahead from the line, put in a pipe for the program that
// borrows the line: it reads them before the line's own.
#pragma once

#include <string>

namespace torvane {

// A pipe holding bytes, its write end closed: the read end (close-on-exec),
// or -1 when it could not be made.
int buffered_bytes_pipe(const std::string& bytes);

}  // namespace torvane
