// File transfers with the external programs: the port is lent to them for
// the length of one transfer. transfer_protocol names the protocol.
#pragma once

#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/shm.h"

namespace torvane {

// Sends a file (path allowed, blanks removed). 0 on success.
int upload_files(const char* name);
// Receives a file: the name typed for X, C and 1, or "dummynam." for the
// batch protocols, whose files carry their own names. 0 on success.
int download_files(const char* name);

// The pieces of a transfer, for the transfer programs and tests.

// "\sharemem\torvane.NN" from the time of day: the minutes brought to
// 0..10 by taking 10 away while above 10, then the seconds.
std::string transfer_segment_name(const platform::TimeOfDay& now);

// Creates the transfer's segment under *name (the name of the moment). The
// name holds only the minute's last digit and the second, so another copy of
// the program may be in a transfer under it: that segment is left alone and
// this one takes the name followed by "." and this process's id, which only
// a copy of ours that died with the same id can have left behind.
int create_transfer_segment(std::string* name, platform::SharedSegment* segment);
// The option text of a protocol letter (either case) for an upload or a
// download, with segment filled in; empty for a letter without one.
std::string transfer_options(bool upload, char protocol, const std::string& segment);
// "path", zero, options, zero, zero.
std::string transfer_argument_block(const std::string& path, const std::string& options);
// The block as the started program sees its arguments: the path, then the
// option text split at blanks.
std::vector<std::string> transfer_argument_vector(const std::string& block);

}  // namespace torvane
