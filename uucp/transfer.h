// Commands and files over whichever protocol the handshake agreed on
// (uucp_protocol): the texts shown for every command, the temporary files,
// and the results the command exchange looks at.
#pragma once

#include <cstddef>

namespace torvane::uucp {

class EmailOut;

// A command is at most 511 characters.
constexpr size_t kCommandSize = 512;

// Sends one command, cut at its first carriage return.
void send_command(const char* text);
// Waits for one command and stores it, zero-terminated, in kCommandSize bytes.
void receive_command(char* buffer);
// Sends the named file (made by the caller, who deletes it): 0 on success.
int send_file(const char* name);
// Sends the content of the D or X record at the read position of email.out
// and leaves the position on the marker behind it: straight from the spool
// for a protocol row that can (Protocol::send_record), else through a
// temporary copy in the current directory, deleted afterwards. 0 sent, 1
// failed, -1 when the copy could not be made (message shown). *bytes: the
// size of the content.
int send_record(EmailOut& spool, long long* bytes);
// Receives one file into a new temporary file in workdir and, when it
// arrived, lists it in email_in: 0 on success. The temporary file stays in
// workdir either way.
int receive_file(int email_in);

}  // namespace torvane::uucp
