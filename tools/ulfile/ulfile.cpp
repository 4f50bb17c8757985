// ulfile: sends the file named in slot 0 of the shared record over the
// port with lrzsz. Arguments: -b (binary), -k (1K blocks), -X (Xmodem,
// else Zmodem, or Ymodem with -k), -@NAME (the segment), and a file
// argument that stands in for the name in the record.
#include <cstdio>

#include "platform/system/regular_file.h"
#include "transfer/cancel_sequence.h"
#include "transfer_tool.h"

namespace {

void cancel_on_line(int port_fd) {
  transfer_tool::write_all(port_fd, torvane::kCancelSequence, torvane::kCancelSequenceSize);
}

// Only a regular file is sent. The senders open what they are given as it
// is: a FIFO blocks them in the open until the user cancels, a device
// (/dev/zero, a tty) is sent without end. Refused here, with the reason for
// the screen, and the remote's receiver told to stop.
bool sendable(const std::string& file, int port_fd) {
  int error = torvane::regular_file_check(file.c_str());
  if (error == 0) return true;
  std::fprintf(stderr, "%s: %s\n", file.c_str(), torvane::regular_file_error_text(error));
  int channel = transfer_tool::line_bytes_channel();
  std::string handed = transfer_tool::take_handed_bytes(channel);
  cancel_on_line(port_fd);
  transfer_tool::hand_back(channel, handed);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  transfer_tool::Arguments a = transfer_tool::parse(argc, argv);
  platform::SharedSegment segment;
  torvane::TransferRequest* request = transfer_tool::attach("ulfile", a, &segment);
  if (request == nullptr) return 2;
  char name[torvane::kTransferNameSize + 1] = {};
  std::memcpy(name, request->file_names[0], torvane::kTransferNameSize);
  std::string file = transfer_tool::local_path(name);

  std::vector<std::string> args;
  bool xmodem = a.has("X");
  bool one_k = a.has("k");
  if (xmodem) {
    args = {"sx"};
  } else if (one_k) {
    args = {"sb"};  // Ymodem; lrzsz has no Ymodem-G, G runs as Ymodem
  } else {
    args = {"sz"};
  }
  args.push_back("-vv");  // the progress the program shows
  if (a.has("b")) args.push_back("-b");
  if (one_k) args.push_back("-k");
  args.push_back("--");
  args.push_back(file);
  int rc = -1;
  if (!file.empty() && sendable(file, request->port_handle))
    rc = transfer_tool::run_on_port(request->port_handle, args, true, false);
  request->status = rc == 0 ? 1 : 0;
  platform::shm_release(&segment, false);
  return rc == 0 ? 0 : 1;
}
