// The virtual modem's phone book, "vmodem.book" beside torvane.dat.
//
// A text file of lines; '#' starts a comment, blank lines are skipped.
//   <number> <target>        an entry; the number is reduced to its digits
//   delay <milliseconds>     pause before CONNECT, BUSY and the like
//   trace <file>             append everything that crosses the line there
// Targets:
//   tcp HOST:PORT            telnet (IAC escaping, binary mode negotiated)
//   raw HOST:PORT            plain TCP
//   exec COMMAND...          run by /bin/sh on a pty of its own
//   busy | no-answer | no-dialtone
//   connect-after N [target] rings N seconds; then the target, or a silent
//                            line when none is given
// A relative file name or command runs from the book's directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::vmodem {

struct BookTarget {
  enum Kind { kNone, kTcp, kRaw, kExec, kBusy, kNoAnswer, kNoDialtone, kSilent };
  Kind kind = kNone;
  std::string host;      // kTcp, kRaw
  std::string port;
  std::string command;   // kExec
  uint32_t answer_after_ms = 0;
};

struct BookEntry {
  std::string digits;
  BookTarget target;
  std::string text;   // the target as written, for ATI4
};

struct Book {
  std::vector<BookEntry> entries;
  int delay_ms = -1;     // -1: not given
  std::string trace;     // empty: not given
  std::string dir;       // directory of the file
  std::string error;     // why a file that is there was not read
};

// A book is a few lines per number: a larger file is not one.
constexpr int64_t kBookMaxBytes = 1 << 20;

// Parses the text of a book; lines it cannot read are skipped (the modem
// has nobody to tell).
Book parse_book(const std::string& text, const std::string& dir);

// Reads a book file; a missing or unreadable file gives an empty book. Only
// a regular file of at most kBookMaxBytes is read (a FIFO is not waited
// for); for anything else that is there, error says why.
Book read_book(const std::string& path);

// Reads one target ("tcp host:23", "busy", ...); kNone when it is not one.
BookTarget parse_target(const std::string& text);

// The entry for a number, or null.
const BookEntry* find_entry(const Book& book, const std::string& digits);

}  // namespace platform::vmodem
