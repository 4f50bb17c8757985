// dlfile: receives over the port with lrzsz into the current directory.
// Arguments: -b (binary), -u (keep upper-case names), -k, -c (16-bit CRC
// for Xmodem), -@NAME (the segment). The protocol letter in the record
// picks the receiver (the options alone do not tell Ymodem from
// Xmodem-1K); Xmodem receives into the file named in slot 0.
//
// A sender's name never reaches outside the current directory (no paths,
// no "..", no hidden files) and never replaces a file there. Xmodem and
// Ymodem receivers run restricted for that. Zmodem's cannot, for crash
// recovery: restricted, lrzsz refuses every file that exists, the part to
// resume included. It runs in a directory of its own that it alone may
// write (see receiving_directory.h), and the relay looks at every file
// offered before it does (offer_gate.h); without Landlock it runs
// restricted and nothing resumes.
#include <sys/statvfs.h>

#include <cstdio>

#include "../ulfile/transfer_tool.h"
#include "offer_gate.h"
#include "received_modes.h"
#include "receiving_directory.h"

namespace {

std::string receiving_dir;  // the Zmodem receiver's own directory

void in_zmodem_receiver() {
  if (::chdir(receiving_dir.c_str()) != 0 || !receiving_directory::confine_writes_here()) {
    std::fprintf(stderr, "rz: cannot be held to its own directory\n");
    ::_exit(126);
  }
  received_modes::in_receiver();
}

// Less room than a few blocks of the receiver's writes.
bool disk_full(const char* dir) {
  constexpr unsigned long long kLeastRoom = 64 * 1024;
  struct statvfs fs {};
  if (::statvfs(dir, &fs) != 0) return false;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kLeastRoom;
}

}  // namespace

int main(int argc, char** argv) {
  transfer_tool::Arguments a = transfer_tool::parse(argc, argv);
  platform::SharedSegment segment;
  torvane::TransferRequest* request = transfer_tool::attach("dlfile", a, &segment);
  if (request == nullptr) return 2;
  char name[torvane::kTransferNameSize + 1] = {};
  std::memcpy(name, request->file_names[0], torvane::kTransferNameSize);

  char letter = request->protocol;
  bool xmodem = letter == 'X' || letter == 'C' || letter == '1';
  // Whatever mode the sender asked for, nothing received can run.
  received_modes::Snapshot before = received_modes::take(".");
  // Zmodem, with crash recovery or without, runs in a directory of its
  // own: a download that breaks off leaves its part marked, to be resumed.
  bool own_directory = (letter == 'R' || letter == 'Z') && receiving_directory::available();
  if (own_directory) {
    receiving_directory::empty_left_behind();
    receiving_dir = receiving_directory::make();
  }
  own_directory = own_directory && !receiving_dir.empty();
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
  if (!own_directory) args.push_back("-R");
  if (own_directory && letter == 'R') args.push_back("-r");
  if (a.has("b")) args.push_back("-b");
  if (a.has("u")) args.push_back("-u");
  if (a.has("c") && xmodem) args.push_back("-c");
  int rc = 0;
  if (xmodem) {
    std::string file = transfer_tool::local_path(name);
    if (file.empty()) rc = -1;
    args.push_back("--");
    args.push_back(file);
  }
  offer_gate::Gate gate;
  if (rc == 0 && own_directory) {
    gate.port_fd = request->port_handle;
    gate.receiving_dir = receiving_dir;
    gate.may_resume = letter == 'R';
    transfer_tool::LineFilter filter = [&gate](const char* data, size_t n, std::string* out) {
      return offer_gate::pass(&gate, data, n, out);
    };
    rc = transfer_tool::run_on_port(request->port_handle, args, true, true, in_zmodem_receiver, filter);
  } else if (rc == 0) {
    rc = transfer_tool::run_on_port(request->port_handle, args, true, true, received_modes::in_receiver);
  }
  // lrzsz says nothing of a disk that filled up (its receiver even dies
  // on it, of a double free): the user is told what happened, not only
  // that rz ended by a signal.
  if (rc != 0 && disk_full(".")) std::fprintf(stderr, "\r\n%s: no space left on the disk\r\n", args[0].c_str());
  if (own_directory) receiving_directory::empty_out(receiving_dir, gate.offered);
  received_modes::restrict_received(before, ".");
  request->status = rc == 0 ? 1 : 0;
  platform::shm_release(&segment, false);
  return rc == 0 ? 0 : 1;
}
