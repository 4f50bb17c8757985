// Commands and files over whichever protocol the handshake agreed on
// (uucp_protocol): the texts shown for every command, the temporary files,
// and the results the command exchange looks at.
#pragma once

#include <cstddef>
#include <string>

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

// The temporary file in workdir that a file the remote announced goes into.
// It is made before the S command is accepted, so that a file with no room
// here is refused rather than taken and lost.
struct IncomingFile {
  int fd = -1;
  std::string path;
};
// Makes it, under a name of our own whatever the remote called the file; the
// message is shown on failure. 0, else errno's value.
int create_incoming(IncomingFile* file);
// Receives one file into it (the protocol closes it) and, when it arrived
// whole, lists it in email_in: 0. Otherwise, or when the listing failed, the
// partial file is deleted (nothing would ever read it, and it could keep the
// disk full for the file's next try): 1.
int receive_file(IncomingFile& file, int email_in);

}  // namespace torvane::uucp
