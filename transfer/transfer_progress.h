// What a transfer is doing, read from the verbose progress that the lrzsz
// programs write on standard error (the transfer programs pass it through
// to us): the file, the bytes done of the total, the rate, the retries and
// the last thing said, and the lines shown to the user from them.
//
// lrzsz's lines, as 0.12.21 writes them (each status line starts with CR
// and is overwritten by the next):
//   Sending: NAME              Receiving: NAME
//   Bytes Sent:  12288/3000000   BPS:2385982  ETA 00:01
//   Bytes received:   10240/3000000   BPS:13652152 ETA 00:00
//   Bytes Sent:3000000   BPS:28461623          (the end of a file)
//   Xmodem sectors/kbytes sent: 390/48k         (128-byte sectors)
//   Blocks received: 99
//   Retry 0: Timeout on sector ACK
//   Transfer complete          Transfer incomplete
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvane {

struct TransferredFile {
  std::string name;
  int64_t bytes = 0;
};

struct TransferProgress {
  std::string file;      // the file now being sent or received
  int64_t done = 0;      // bytes of it so far
  int64_t total = -1;    // its size, -1 while the protocol has not said it
  int64_t rate = 0;      // bytes per second, as lrzsz measures it
  int retries = 0;       // retries and errors lrzsz reported
  std::string last_retry;
  std::string note;      // the last other line: an outcome or a reason
  bool complete = false;     // "Transfer complete"
  bool incomplete = false;   // "Transfer incomplete"
  std::vector<TransferredFile> finished;  // files that ended, in order
  std::vector<std::string> refused;       // "Refused NAME: why", files the receiver never took
  std::string partial;   // a line not ended yet
};

// Takes the next piece of the output, whole lines or parts of them.
void progress_feed(TransferProgress* progress, const char* data, size_t length);

// The protocol's name for the user ("Zmodem", "Xmodem-1K", ...).
const char* transfer_protocol_name(char letter);

// "  1234567 of 3000000 bytes  41%  2.85 MB/s  elapsed 0:01  left 0:02  retries 0"
std::string progress_status_line(const TransferProgress& progress, uint64_t elapsed_ms);

}  // namespace torvane
