// The line's bytes that pass between the program and the one that borrows
// the line: those read ahead go to it before the line's own, and those it
// read from the line but left over come back when it ends.
#pragma once

#include <string>

namespace torvane {

// A pipe holding bytes, its write end closed: the read end (close-on-exec),
// or -1 when it could not be made.
int buffered_bytes_pipe(const std::string& bytes);

// A channel holding bytes for the borrower, which reads them up to their
// end and may then write bytes back: the borrower's end (for it to
// inherit), or -1. *ours is the program's end (close-on-exec, and
// non-blocking), or -1 when the bytes only fit a pipe, which then is the
// borrower's end and carries nothing back.
int line_bytes_channel(const std::string& bytes, int* ours);

// Appends what the borrower has given back so far; false once it has let
// go of its end (nothing more will come).
bool take_returned_bytes(int ours, std::string* out);

}  // namespace torvane
