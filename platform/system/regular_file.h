// Opening a file that the user or a remote can name. A name may point at a
// directory, a device (/dev/zero, a tty) or a FIFO: reading one of those
// would give nothing, never end, or block in the open itself. The open
// never blocks, and only a regular file is accepted.
#pragma once

#include <cerrno>
#include <cstdint>

namespace torvane {

// The error when the name is something other than a regular file or a
// directory (a device, a FIFO, a socket).
constexpr int kNotRegularFile = ENODEV;

// Opens name with flags (O_RDONLY, O_RDWR, O_CREAT..., mode for a created
// file) without blocking, and keeps the descriptor only when it is a
// regular file of at most max_size bytes (0: no limit). The descriptor is
// close-on-exec and in blocking mode. Returns it, or -1 with *error set:
// the open's errno, EISDIR for a directory, kNotRegularFile for any other
// kind of file, EFBIG for a file above max_size.
int open_regular_file(const char* name, int flags, int mode, int64_t max_size, int* error);

// What name is, found without opening it (an open of a tty may wait for
// its carrier or change its lines): 0 for a regular file, EISDIR for a
// directory, kNotRegularFile for any other kind, or the errno of the look
// (ENOENT when nothing has that name). A symbolic link counts as what it
// points at.
int regular_file_check(const char* name);

// Words for an error of open_regular_file, for messages of our own.
const char* regular_file_error_text(int error);

}  // namespace torvane
