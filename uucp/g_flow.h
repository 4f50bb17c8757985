// UUCP 'g' protocol: the link. Start-up exchange, sequence numbers,
// acknowledgements, the send window, retransmission, the queue of packets
// that arrive while this side sends, and commands and files cut into
// packets and put together again. Framing is in g_packet.h.
//
// Sending: a data packet carries the next sequence number and, like every
// packet, the last one received correctly. At most the remote's window of
// packets is unacknowledged at any time, so each one can still be sent again
// from its slot: an RJ resends every packet after the one it names, and a
// silence while packets are unacknowledged resends them too.
//
// Receiving: every data packet is answered at once; the answers to packets
// that were read together leave together, in one write, as soon as the last
// of them is taken (or before the file is written, or the link waits for the
// line). Only the packet after the last good one is delivered; a repeat of
// the last good one is acknowledged again and dropped, a bad checksum or a
// gap gets an RJ. A copy of an earlier packet that was delivered already (a
// remote that sends its window again while its first copies are still on the
// way) is dropped without an RJ: it shows no gap. (A new packet that happens
// to carry the same field as the one delivered eight packets before it is
// taken for a copy too; the gap it follows is then made good after the
// time-out.)
//
// Data packets that arrive while this side sends wait in a queue of 19;
// while it is full, reading from the line stops, and a packet that must be
// read all the same (to find an acknowledgement behind it) is dropped
// unacknowledged, which the remote makes good as for any lost packet.
//
// Faults (bad checksums, gaps, silences) are counted while nothing moves;
// a packet delivered or acknowledged wipes the count. A link that has had
// kGErrorBudget faults in a row without progress ends the conversation
// with a message saying so, and so do kGSilenceLimit time-outs in a row
// without a packet. A CLOSE from the remote ends the process,
// after the hang-up message that the remote waits for; one read behind
// queued packets waits until they are taken.
//
// Everything runs on the main thread through the port in
// shared().com_handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uucp/g_packet.h"

namespace torvane::uucp {

constexpr uint8_t kGOwnWindow = 7;
constexpr uint8_t kGOwnSizeCode = 1;  // INITB code: 2^(1+5) = 64-byte packets
constexpr size_t kGQueueSize = 19;
constexpr int kGTimeoutMs = 10000;     // silence before resending / an RJ
constexpr int kGInitTimeoutMs = 10000; // silence before an INIT is sent again
constexpr int kGInitTries = 6;
constexpr int kGErrorBudget = 100;    // faults in a row without any progress
// Time-outs in a row with no packet at all from the remote: the line is dead
// (uucico gives up after as many, its "retries"), even where this side's own
// RJs and resends keep the watchdog from seeing an idle line. Counted as the
// time they take, since a read during a file waits longer than one time-out.
constexpr int kGSilenceLimit = 6;
constexpr int kGBadChecksumPauseMs = 500;
constexpr unsigned kGWindowGrowth = 4;  // windows acknowledged before one more packet in flight

// A data packet as written, kept until the remote acknowledges it.
struct GResendSlot {
  uint8_t bytes[kGHeaderSize + kGSendFieldSize];
  uint8_t tt, xxx, yyy;
};

// The state of the one 'g' link of a conversation.
struct GLinkState {
  bool g_active = false;
  uint8_t own_window = kGOwnWindow;
  uint8_t own_size_code = kGOwnSizeCode;
  uint8_t remote_window = 0;
  uint8_t remote_size_code = 0;
  bool got_init[3] = {};  // INITA, INITB, INITC seen

  uint8_t* datapacket_in = nullptr;  // from the first INITC on
  size_t datapacket_in_size = 0;
  uint8_t* datapacket_out = nullptr;
  size_t datapacket_out_size = 0;

  uint8_t next_send_seq = 1;
  uint8_t last_acked_seq = 0;     // newest own packet the remote acknowledged
  uint8_t last_received_seq = 0;  // newest packet received correctly
  bool rj_outstanding = false;    // an RJ for the current gap has gone out
  // The packet last delivered under each sequence number, by its size
  // code, type and data checksum: a copy of it coming again later is known
  // for one, not taken for a packet beyond a gap.
  struct Delivered {
    bool valid = false;
    uint8_t k = 0, tt = 0;
    uint16_t data_check = 0;
  };
  Delivered delivered[kGSeqModulo] = {};
  GResendSlot slots[kGSeqModulo] = {};

  GFrame queue[kGQueueSize];      // data packets read while sending
  size_t queue_head = 0;
  size_t queued_count = 0;
  bool close_pending = false;     // a CLOSE read behind queued packets

  size_t received_length = 0;     // valid bytes at the front of datapacket_in

  uint8_t out[kGSeqModulo * (kGHeaderSize + kGSendFieldSize)];  // data packets not yet written
  size_t out_length = 0;

  uint8_t raw[8192];              // bytes read from the port, not yet parsed
  size_t raw_start = 0;
  size_t raw_end = 0;
  GFrameParser parser;

  int errors = 0;                 // faults since the link last moved data
  uint64_t last_packet_ms = 0;    // when a packet of any kind last came (0: none yet)
  uint8_t window_limit = kGSeqModulo - 1;  // packets in flight at most, halved at each RJ
  unsigned acked_since_shrink = 0;
  int timeout_ms = kGTimeoutMs;
  int init_timeout_ms = kGInitTimeoutMs;
};

// The link of this process.
GLinkState& g_link();
// A fresh link (tests; the program has one conversation per process).
void g_reset_link();

// INITA/INITB/INITC exchange; 0 when the remote's three have arrived and the
// link is active, 1 (with a message) otherwise.
int g_start();

// Sends one data packet: 64 bytes long (tt long) or valid bytes short. It
// may wait in the output buffer until the window is full or g_flush_data
// writes it; anything that waits for the remote or writes another packet
// writes the buffered ones first. The line is read only when the window is
// full (and by g_flush_data), not after every packet.
void g_send_data(uint8_t tt, const uint8_t* data, size_t valid);
// Writes the buffered data packets and takes in what has arrived.
void g_flush_data();
// Waits for the next data packet in sequence; its valid bytes are at the
// front of datapacket_in, their number in received_length.
void g_receive_data_packet();
// Puts an RR for the last packet received behind the buffered output; it
// goes out with the next write.
void g_send_rr();

void g_send_command(const char* text);
void g_receive_command(char* buffer, size_t capacity);
int g_send_file(int fd, uint32_t length);
int g_receive_file(int fd);

}  // namespace torvane::uucp
