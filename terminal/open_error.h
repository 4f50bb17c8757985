// The report of a file the user named for the ASCII commands or the review
// save that would not open: the error code as the program always showed it,
// and, for a name that is a directory, a device or a FIFO, what it is, since
// a bare code says little there.
#pragma once

namespace torvane {

// error: the errno of the open, or an error of open_regular_file.
void show_file_open_error(int error, const char* name);

}  // namespace torvane
