// Running one transfer program while the user watches: its progress on the
// screen, Ctrl-X or Esc to cancel it, and what came of it at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "console/input.h"
#include "platform/system/process.h"
#include "transfer/transfer_progress.h"

namespace torvane {

// A file of the download directory as it was before the transfer.
struct FileStamp {
  uint64_t inode = 0;
  int64_t changed_ns = 0;
};

struct TransferWatch {
  bool upload = false;
  char letter = 0;
  std::string program;    // as the user knows it ("dlfile.exe")
  std::string name;       // the name the transfer was asked for
  std::string directory;  // where a download lands ("" = current)
  TransferProgress progress;
  bool cancelled = false;
  bool orphan_stopped = false;  // the program ended, its lrzsz had to be stopped
  std::string buffered;         // read from the line before it was lent, for the program
  std::string returned;         // read from the line by the program, but no transfer's
  // A download's directory before it started: a file there that the
  // transfer did not write (one the receiver refused) is none of its own.
  std::map<std::string, FileStamp> existing;
};

// Starts file with argv, the port at descriptor kTransferPortFd, and follows
// it to its end. 0 when it ran (its outcome in *ran), -1 when it could not
// be started (the user has been told).
int watch_transfer(const std::string& file, const std::vector<std::string>& argv, int port_fd, TransferWatch* watch,
                   platform::ProgramResult* ran);

// The closing lines: the files and their sizes, or why it failed, and a
// file left incomplete under its name.
void show_outcome(const TransferWatch& watch, const platform::ProgramResult& ran, bool succeeded);
// Shows a text longer than one message (a file name, a directory with the
// reason it cannot be used) whole, with no line end of its own.
void show_name(const std::string& name);

}  // namespace torvane
