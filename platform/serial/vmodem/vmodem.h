// The virtual modem: a Hayes modem emulated inside the program, opened as
// the device "VMODEM". Its phone book maps dialled numbers to targets
// (see platform/vmodem_book.h for the file's format).
//
// Every open gives a freshly reset modem on its own thread; closing the
// port drops DTR, which hangs up whatever call is up.
//
// Settings, from the options, else the environment, else the phone book
// (whose trace and delay lines, like its entries, count from the next dial
// after an edit):
//   book   TORVANE_VMODEM_BOOK      default "vmodem.book" in the current
//                                   directory (beside torvane.dat)
//   trace  TORVANE_VMODEM_TRACE     book line "trace FILE"; default none
//   delay  TORVANE_VMODEM_DELAY_MS  book line "delay MS"; default 500
#pragma once

#include <memory>
#include <string>

#include "platform/serial/serial.h"

namespace platform {

struct VirtualModemOptions {
  std::string book_path;   // empty: environment, then "vmodem.book"
  std::string trace_path;  // empty: environment, then the book
  int delay_ms = -1;       // -1: environment, then the book, then 500
};

// Opens the virtual modem as a serial backend; 0 on success.
int open_virtual_modem(std::shared_ptr<SerialBackend>* out);
int open_virtual_modem(const VirtualModemOptions& options, std::shared_ptr<SerialBackend>* out);

}  // namespace platform
