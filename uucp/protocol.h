// The UUCP transfer protocols behind one interface: one row per letter.
// The command exchange calls these through the row of the protocol agreed in
// the handshake; framing, packets and retransmission are each protocol's own.
//
// Messages: the command exchange shows every command sent ("Sending ...")
// and, for every protocol but 'g' (whose row shows its own form of the
// line), every command received; a row shows only its own protocol's texts.
// When receive_file succeeds, the exchange lists the file in email.in.
//
// Reading: uucp/line.h keeps a read-ahead buffer in front of the port. It is
// empty when a row starts (nothing follows the remote's protocol list before
// our choice), so a row may read the port itself or go through line.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane::uucp {

struct SpoolRecord;

struct Protocol {
  char letter;
  // Runs after "U<letter>" was sent ('g' INIT exchange, 'y' synchronisation;
  // nothing for the stream protocols). 0 on success.
  int (*start)();
  // Writes one command (already cut at its first CR) in the protocol's framing.
  void (*send_command)(const char* text);
  // Waits for one command and stores it zero-terminated; capacity >= 512.
  void (*receive_command)(char* buffer, size_t capacity);
  // Sends the open file of length bytes and closes it; 0 on success.
  int (*send_file)(int fd, uint32_t length);
  // Receives one file into the open, empty file and closes it; 0 on success.
  int (*receive_file)(int fd);
  // Sends a record's content straight from email.out (spool.h), for a row
  // that reads its data no further than the content's end; 0 on success.
  // Null: the record goes through a temporary copy and send_file.
  int (*send_record)(const SpoolRecord& record) = nullptr;
};

// Null for a letter no protocol has.
const Protocol* find_protocol(char letter);

extern const Protocol kProtocolG;
extern const Protocol kProtocolF;
extern const Protocol kProtocolT;
extern const Protocol kProtocolBigT;
extern const Protocol kProtocolE;
extern const Protocol kProtocolY;

}  // namespace torvane::uucp
