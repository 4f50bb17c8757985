// Where the bytes of a file being sent come from: an open file read from
// where it stands, or a record of email.out read in place (spool.h), so
// that a stream protocol sends mail without first copying it out of the
// spool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "uucp/spool.h"

namespace torvane::uucp {

struct SendSource {
  int fd = -1;            // the file, when not from_spool
  bool from_spool = false;
  RecordCursor cursor;    // the record, when from_spool
  off_t fd_start = 0;     // where the file was when sending began
};

SendSource file_source(int fd);
SendSource spool_source(const SpoolRecord& record);

// Fills out with up to n bytes unless the source ends first: the count, or
// -1 with errno's value in *error.
ssize_t source_read(SendSource& source, uint8_t* out, size_t n, int* error);

// Back to where sending began (a file asked for again); false when the file
// cannot be positioned.
bool source_rewind(SendSource& source);

}  // namespace torvane::uucp
