// UUCP 'y' protocol: the link of one conversation (packets in y_packet.h).
//
// Packets are numbered but neither acknowledged one by one nor sent again:
// the protocol expects a reliable line, and any error this side detects
// (wrong sequence number, checksum mismatch, a packet longer than the
// buffer) is told to the remote with YPKT_BAD or YPKT_ERR and ends the
// process, as does a YPKT_BAD or YPKT_ERR from the remote. With y_lenient
// (option -Y) only the first packet's sequence number is still tested.
//
// A file is its data packets and one packet of length 0, which the
// receiver answers with YPKT_EOF_ACK. Commands are data packets holding the
// text and its NUL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uucp/y_packet.h"

namespace torvane::uucp {

constexpr size_t kYBufferSize = 1024;
constexpr uint16_t kYOwnPacketSize = 256;  // what we send per file packet at most
constexpr int kYPacketPauseMs = 100;       // after every file packet we send
constexpr int kYAckWaitMs = 1000;          // before reading the file's EOF_ACK
constexpr int kYPollMs = 1;

struct YLinkState {
  YPacketHeader out;                  // the next packet sent
  YPacketHeader in;                   // the last packet received
  uint16_t expected_sequence = 0;
  bool first_packet = true;           // the next packet is the remote's synchronisation
  uint16_t y_packet_size = kYOwnPacketSize;
  uint8_t ybuf[kYBufferSize] = {};
};

YLinkState& y_link();
// A fresh link (tests; the program has one conversation per process).
void y_reset_link();

// Writes the outgoing header and, for a data packet, that many bytes of
// ybuf (the checksum is computed here); then advances the sequence.
void y_send_packet();
// Reads one packet into in and ybuf and checks it; ends the process on an
// error.
void y_receive_packet();

// The synchronisation exchange: ours, then the remote's. 0 on success.
int y_start();
void y_send_command(const char* text);
void y_receive_command(char* buffer, size_t capacity);
int y_send_file(int fd, uint32_t length);
int y_receive_file(int fd);

}  // namespace torvane::uucp
