// dlfile: receives over the port with lrzsz into the current directory.
// Arguments: -b (binary), -u (keep upper-case names), -k, -c (16-bit CRC
// for Xmodem), -@NAME (the segment). The protocol letter in the record
// picks the receiver (the options alone do not tell Ymodem from
// Xmodem-1K); Xmodem receives into the file named in slot 0.
//
// The receiver always runs restricted: a sender's name cannot reach outside
// the current directory (no absolute paths, no "..").
#include <cstdio>

#include "../ulfile/transfer_tool.h"
#include "received_modes.h"

int main(int argc, char** argv) {
  transfer_tool::Arguments a = transfer_tool::parse(argc, argv);
  platform::SharedSegment segment;
  torvane::TransferRequest* request = transfer_tool::attach("dlfile", a, &segment);
  if (request == nullptr) return 2;
  char name[torvane::kTransferNameSize + 1] = {};
  std::memcpy(name, request->file_names[0], torvane::kTransferNameSize);

  char letter = request->protocol;
  bool xmodem = letter == 'X' || letter == 'C' || letter == '1';
  std::vector<std::string> args;
  if (xmodem) {
    args = {"rx"};
  } else if (letter == 'Y' || letter == 'G') {
    args = {"rb"};  // lrzsz has no Ymodem-G, G runs as Ymodem
  } else {
    args = {"rz"};
  }
  // The progress the program shows, and (at this level) the word that
  // tells when the session is over.
  args.push_back("-vvv");
  args.push_back("-R");
  if (a.has("b")) args.push_back("-b");
  if (a.has("u")) args.push_back("-u");
  if (a.has("c") && xmodem) args.push_back("-c");
  if (letter == 'R') args.push_back("-r");
  int rc = 0;
  if (xmodem) {
    std::string file = transfer_tool::local_path(name);
    if (file.empty()) rc = -1;
    args.push_back("--");
    args.push_back(file);
  }
  // Whatever mode the sender asked for, nothing received can run.
  received_modes::Snapshot before = received_modes::take(".");
  if (rc == 0) rc = transfer_tool::run_on_port(request->port_handle, args, true, true, received_modes::in_receiver);
  received_modes::restrict_received(before, ".");
  request->status = rc == 0 ? 1 : 0;
  platform::shm_release(&segment, false);
  return rc == 0 ? 0 : 1;
}
