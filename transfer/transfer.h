// File transfers with the external programs: the port is lent to them for
// the length of one transfer. transfer_protocol names the protocol.
#pragma once

namespace torvane {

// Sends a file (path allowed, blanks removed). 0 on success.
int upload_files(const char* name);
// Receives a file: the name typed for X, C and 1, or "dummynam." for the
// batch protocols, whose files carry their own names. 0 on success.
int download_files(const char* name);

}  // namespace torvane
