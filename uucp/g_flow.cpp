// UUCP 'g' protocol: the link (see g_flow.h for the rules it keeps).
#include "uucp/g_flow.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"
#include "util/files.h"
#include "uucp/call_summary.h"
#include "uucp/conversation.h"

namespace torvane::uucp {

namespace {

std::unique_ptr<GLinkState>& link_slot() {
  static std::unique_ptr<GLinkState> link = std::make_unique<GLinkState>();
  return link;
}

bool debug() { return shared().debug_mode.load() != 0; }

// The time-out byte of the port's control block: its read mode.
constexpr uint8_t kTimeoutModeMask = 0x06;
constexpr uint8_t kTimeoutWaitSomething = 0x04;

[[noreturn]] void end_process() {
  set_colour(7, 0);
  platform::exit_process(1);
}

// ---- port ------------------------------------------------------------

void write_bytes(const uint8_t* data, size_t n) {
  const uint16_t handle = shared().com_handle.load();
  while (n > 0) {
    size_t written = 0;
    const int rc = platform::serial_write(handle, data, n, &written);
    if (rc != 0) {
      show_message("\r\n Error %u writing control packet\r\n", static_cast<unsigned>(rc));
      return;
    }
    if (written == 0) {
      platform::sleep_ms(1);
      continue;
    }
    data += written;
    n -= written;
  }
}

// Data packets built while the window has room wait here and go out in one
// write when the window is full or the command or file is complete: the
// same bytes in the same order, with a system call (and a wake-up of the
// remote's reader) per window rather than per packet.
void flush_out(GLinkState& g) {
  if (g.out_length == 0) return;
  const size_t n = g.out_length;
  g.out_length = 0;
  write_bytes(g.out, n);
}

void append_out(GLinkState& g, const uint8_t* bytes, size_t n) {
  if (g.out_length + n > sizeof g.out) flush_out(g);
  memcpy(g.out + g.out_length, bytes, n);
  g.out_length += n;
}

// Reads what the port has into the raw buffer. With wait set and nothing
// there, one read waits for the first byte (up to the port's read time-out).
// Returns the number of bytes added.
size_t fill_raw(GLinkState& g, bool wait) {
  if (g.raw_start == g.raw_end) g.raw_start = g.raw_end = 0;
  if (g.raw_end == sizeof g.raw && g.raw_start > 0) {
    memmove(g.raw, g.raw + g.raw_start, g.raw_end - g.raw_start);
    g.raw_end -= g.raw_start;
    g.raw_start = 0;
  }
  const size_t space = sizeof g.raw - g.raw_end;
  if (space == 0) return 0;
  const uint16_t handle = shared().com_handle.load();
  size_t want = 0;
  platform::DeviceControlBlock dcb{};
  if (wait && platform::serial_get_dcb(handle, &dcb) == 0 &&
      (dcb.timeout_flags & kTimeoutModeMask) == kTimeoutWaitSomething) {
    // A read that returns as soon as something is there brings all that
    // has come in one call, without asking for the count first.
    want = space;
  } else {
    platform::QueueCount queue{};
    if (platform::serial_get_receive_queue(handle, &queue) == 0 && queue.waiting > 0)
      want = queue.waiting < space ? queue.waiting : space;
    else if (wait)
      want = 1;
  }
  if (want == 0) return 0;
  size_t got = 0;
  if (platform::serial_read(handle, g.raw + g.raw_end, want, &got) != 0) got = 0;
  if (got == 0 && wait) platform::sleep_ms(1);  // a failing or instant-return port
  g.raw_end += got;
  return got;
}

// ---- debug lines -----------------------------------------------------

void debug_header(const char* heading, const uint8_t* header) {
  const GPacketHeader h = g_decode_header(header);
  show_message("%s%02x %02x %02x %02x %02x %02x \r\n", heading, header[0], header[1], header[2],
               header[3], header[4], header[5]);
  show_message("ctrl_p=%d, TT=%d, XXX=%d, YYY=%d, checksum=%d, k=%d, xor=%d\r\n", h.ctrl_p, h.tt,
               h.xxx, h.yyy, static_cast<int16_t>(h.checksum), h.k, h.xor_byte);
}

void debug_data(const char* heading, const uint8_t* data, size_t n) {
  show_message("%s", heading);
  char piece[65];
  while (n > 0) {
    const size_t take = n < 64 ? n : 64;
    for (size_t i = 0; i < take; ++i) piece[i] = data[i] ? static_cast<char>(data[i]) : '.';
    piece[take] = 0;
    show_message("%s", piece);
    data += take;
    n -= take;
  }
  show_message("\"\r\n");
}

// ---- errors ----------------------------------------------------------

// A fault (bad checksum, gap, silence) counts against the link only while
// nothing moves: any packet delivered in sequence or acknowledged by the
// remote wipes the count, so a bad line that still carries data is never
// given up. The end says why, on the screen and in the summary of the call
// that stays after the program has ended.
void count_error(GLinkState& g) {
  if (++g.errors <= kGErrorBudget) return;
  char why[128];
  std::snprintf(why, sizeof why, "too many 'g' protocol errors (%d in a row, nothing received or acknowledged)",
                g.errors);
  show_message("\r\n Error: %s, giving up\r\n", why);
  call_summary_end(std::string("Given up: ") + why);
  send_hang_up_message();
  end_process();
}

void made_progress(GLinkState& g) { g.errors = 0; }

// A time-out with nothing from the remote: a fault, and after a few in a row
// the end (the remote has gone; on a dead line with the carrier still on
// nothing else would end the call for many minutes).
void count_silence(GLinkState& g) {
  const uint64_t now = platform::now_ms();
  if (g.last_packet_ms == 0) g.last_packet_ms = now;
  const uint64_t silent_ms = now - g.last_packet_ms;
  if (silent_ms < static_cast<uint64_t>(kGSilenceLimit) * static_cast<uint64_t>(g.timeout_ms)) return count_error(g);
  char why[128];
  std::snprintf(why, sizeof why, "no packet from the remote in %llu s",
                static_cast<unsigned long long>(silent_ms / 1000));
  show_message("\r\n Error: %s, giving up\r\n", why);
  call_summary_end(std::string("Given up: ") + why);
  send_hang_up_message();
  end_process();
}

// ---- control packets -------------------------------------------------

void write_control(uint8_t type, uint8_t arg) {
  flush_out(g_link());
  uint8_t header[kGHeaderSize];
  g_build_control(header, type, arg);
  if (debug()) debug_header("\r\n  Sending Control Packet: ", header);
  write_bytes(header, sizeof header);
}

uint8_t unacked_count(const GLinkState& g) {
  return static_cast<uint8_t>((g.next_send_seq + kGSeqModulo - 1 - g.last_acked_seq) % kGSeqModulo);
}

// The remote has everything up to yyy; ignored when yyy names a packet that
// was never sent or is acknowledged already.
// The window this side fills shrinks by half at every RJ and every silence
// and grows by one after kGWindowGrowth windows' worth acknowledged. A
// packet damaged on the way makes the remote throw away every packet sent
// behind it, and uucico counts each as an error (it gives the call up at a
// hundred, less what good packets forgive): on a noisy line fewer packets
// in flight keep that count down, on a clean one the window stays full.
void shrink_window(GLinkState& g) {
  g.window_limit = static_cast<uint8_t>(g.window_limit > 1 ? g.window_limit / 2 : 1);
  g.acked_since_shrink = 0;
}

void take_ack(GLinkState& g, uint8_t yyy) {
  const uint8_t step = static_cast<uint8_t>((yyy + kGSeqModulo - g.last_acked_seq) % kGSeqModulo);
  if (step <= unacked_count(g)) {
    if (step > 0) made_progress(g);
    g.last_acked_seq = yyy;
    g.acked_since_shrink += step;
    if (g.window_limit < kGSeqModulo - 1 && g.acked_since_shrink >= kGWindowGrowth * g.window_limit) {
      ++g.window_limit;
      g.acked_since_shrink = 0;
    }
  }
}

// Sends again every packet that is still unacknowledged, oldest first.
void resend_unacked(GLinkState& g) {
  flush_out(g);
  for (uint8_t s = g_next_seq(g.last_acked_seq); s != g.next_send_seq; s = g_next_seq(s)) {
    show_message("Received NAK (or RJ)... resending packet %u\r\n", static_cast<unsigned>(s));
    write_bytes(g.slots[s].bytes, sizeof g.slots[s].bytes);
  }
}

[[noreturn]] void allocation_failed(const char* which, size_t size) {
  show_message("\r\n Error %u allocating %s datapacket size of %u bytes\r\n",
               static_cast<unsigned>(ENOMEM), which, static_cast<unsigned>(size));
  end_process();
}

void allocate_in(GLinkState& g, size_t size) {
  delete[] g.datapacket_in;
  g.datapacket_in = new (std::nothrow) uint8_t[size];
  if (!g.datapacket_in) allocation_failed("incoming", size);
  memset(g.datapacket_in, 0, size);
  g.datapacket_in_size = size;
  if (debug()) show_message("Allocated %u bytes for datapacket_in\r\n", static_cast<unsigned>(size));
}

void allocate_buffers(GLinkState& g) {
  allocate_in(g, g_field_size(static_cast<uint8_t>(g.remote_size_code + 1)) *
                     (g.remote_window + 1u));
  const size_t out = g_field_size(static_cast<uint8_t>(g.own_size_code + 1)) * (g.own_window + 1u);
  delete[] g.datapacket_out;
  g.datapacket_out = new (std::nothrow) uint8_t[out];
  if (!g.datapacket_out) allocation_failed("outgoing", out);
  memset(g.datapacket_out, 0, out);
  g.datapacket_out_size = out;
  if (debug()) show_message("Allocated %u bytes for datapacket_out\r\n", static_cast<unsigned>(out));
}

// The remote has shut the link and now waits for our hang-up message
// (uucico gives up on it only after a silence of 10 s, with the line held):
// it goes out before the process ends.
[[noreturn]] void take_close() {
  if (!call_summary_ended()) call_summary_end("The remote closed the 'g' link");
  send_hang_up_message();
  end_process();
}

// Acts on a control packet.
void handle_control(GLinkState& g, const GPacketHeader& h) {
  switch (h.xxx) {
    case kGClose:
      // Packets read in the same burst ahead of it (the remote's last HY)
      // are taken first: the CLOSE waits until the link next looks at the
      // line with the queue empty, or would wait for the remote.
      if (g.queued_count > 0) {
        g.close_pending = true;
        return;
      }
      take_close();
    case kGRj:
      take_ack(g, h.yyy);
      if (unacked_count(g) > 0) shrink_window(g);
      resend_unacked(g);
      return;
    case kGRr:
      // Not answered: an RR that acknowledges nothing new is taken as an
      // RJ by uucico ("Treating duplicate RR as RJ"), so answering RRs
      // makes the remote send its packets again and again.
      take_ack(g, h.yyy);
      return;
    case kGInitC:
      g.remote_window = h.yyy;
      g.got_init[2] = true;
      allocate_buffers(g);
      return;
    case kGInitB:
      g.remote_size_code = h.yyy;
      g.got_init[1] = true;
      return;
    case kGInitA:
      g.remote_window = h.yyy;
      g.got_init[0] = true;
      return;
    default:  // SRJ and unknown types
      return;
  }
}

// Parses buffered bytes and reads the port until a packet is complete.
// Control packets are acted on here, then returned like data packets so that
// the caller can look at the state again. Returns the packet (the parser's,
// valid until the next call), or null when none came: at once with poll set,
// else when deadline (monotonic ms) has passed.
// The next packet among the bytes already read, or null when they hold no
// complete one; control packets are acted on as in next_frame.
const GFrame* buffered_frame(GLinkState& g) {
  while (g.raw_start < g.raw_end) {
    bool done = false;
    g.raw_start += g.parser.feed(g.raw + g.raw_start, g.raw_end - g.raw_start, &done);
    if (!done) continue;
    const GFrame& f = g.parser.frame();
    if (debug()) debug_header("\r\n Received \b Control Packet: ", f.header);
    if (f.h.k == kGControlK) handle_control(g, f.h);
    return &f;
  }
  return nullptr;
}

const GFrame* next_frame(GLinkState& g, bool poll, uint64_t deadline) {
  // Nothing more comes after a CLOSE: with the packets ahead of it taken,
  // or when the link would wait for the remote, it is acted on.
  if (g.close_pending && (g.queued_count == 0 || !poll)) take_close();
  for (;;) {
    if (const GFrame* f = buffered_frame(g)) {
      g.last_packet_ms = platform::now_ms();
      return f;
    }
    if (poll) {
      if (fill_raw(g, false) == 0) return nullptr;
    } else {
      flush_out(g);  // nothing to wait for while our packets are unwritten
      if (platform::now_ms() >= deadline) return nullptr;
      fill_raw(g, true);
    }
  }
}

bool is_data(const GFrame* f) { return f && f->h.k != kGControlK; }

void enqueue(GLinkState& g, const GFrame& f) {
  // The acknowledgement it carries frees the window now, not when the
  // packet is delivered.
  if (f.checksum_ok) take_ack(g, f.h.yyy);
  if (g.queued_count == kGQueueSize) {
    // Only a remote that ignores its window sends this much while this
    // side waits for an acknowledgement. The packet is dropped without
    // being acknowledged, so the remote still owes it: the gap it leaves
    // gets an RJ when the queue is worked off. Nothing is lost.
    if (debug())
      show_message("Packet queue full: packet %u left unacknowledged\r\n",
                   static_cast<unsigned>(f.h.xxx));
    return;
  }
  GFrame& slot = g.queue[(g.queue_head + g.queued_count) % kGQueueSize];
  memcpy(slot.header, f.header, sizeof f.header);
  slot.h = f.h;
  slot.field_size = f.field_size;
  slot.checksum_ok = f.checksum_ok;
  memcpy(slot.field, f.field, f.field_size);
  ++g.queued_count;
}

// Takes in the packets among the bytes already read, without reading more.
void take_buffered(GLinkState& g) {
  while (g.queued_count < kGQueueSize) {
    const GFrame* f = buffered_frame(g);
    if (!f) return;
    if (is_data(f)) enqueue(g, *f);
  }
}

// Takes in what has arrived while this side sends, without waiting.
void poll_incoming(GLinkState& g) {
  while (g.queued_count < kGQueueSize) {
    const GFrame* f = next_frame(g, true, 0);
    if (!f) return;
    if (is_data(f)) enqueue(g, *f);
  }
}

// The checksum of a data packet's field, from its header (whose check field
// is 0xAAAA - (checksum ^ C)).
uint16_t data_check(const GPacketHeader& h) {
  return static_cast<uint16_t>(static_cast<uint16_t>(kGChecksumBase - h.checksum) ^ h.control);
}

// True when a good packet is the one delivered last under its sequence
// number, sent again.
bool is_delivered_copy(const GLinkState& g, const GFrame& f) {
  const GLinkState::Delivered& d = g.delivered[f.h.xxx];
  return d.valid && d.k == f.h.k && d.tt == f.h.tt && d.data_check == data_check(f.h);
}

uint8_t send_window(const GLinkState& g) {
  uint8_t w = g.remote_window;
  if (w < 1) w = 1;
  if (w > kGSeqModulo - 1) w = kGSeqModulo - 1;
  return w < g.window_limit ? w : g.window_limit;
}

}  // namespace

GLinkState& g_link() { return *link_slot(); }

void g_reset_link() {
  GLinkState& g = g_link();
  delete[] g.datapacket_in;
  delete[] g.datapacket_out;
  link_slot() = std::make_unique<GLinkState>();
}

int g_start() {
  GLinkState& g = g_link();
  struct Step {
    uint8_t type;
    uint8_t arg;
    int seen;
    char name;
  };
  const Step steps[] = {{kGInitA, g.own_window, 0, 'A'},
                        {kGInitB, g.own_size_code, 1, 'B'},
                        {kGInitC, g.own_window, 2, 'C'}};
  for (const Step& step : steps) {
    for (int attempt = 0; attempt < kGInitTries && !g.got_init[step.seen]; ++attempt) {
      write_control(step.type, step.arg);
      const uint64_t deadline = platform::now_ms() + static_cast<uint64_t>(g.init_timeout_ms);
      while (!g.got_init[step.seen]) {
        const GFrame* f = next_frame(g, false, deadline);
        if (!f) break;
        // A remote that starts sending right after its INITC is kept for
        // later.
        if (is_data(f)) enqueue(g, *f);
      }
    }
    if (!g.got_init[step.seen]) {
      show_message("\r\n Error: no INIT%c from remote, 'g' protocol not started\r\n", step.name);
      return 1;
    }
  }
  g.g_active = true;
  return 0;
}

void g_send_rr() {
  GLinkState& g = g_link();
  uint8_t header[kGHeaderSize];
  g_build_control(header, kGRr, g.last_received_seq);
  if (debug()) debug_header("\r\n  Sending Control Packet: ", header);
  append_out(g, header, sizeof header);
}

void g_send_data(uint8_t tt, const uint8_t* data, size_t valid) {
  GLinkState& g = g_link();
  uint64_t deadline = platform::now_ms() + static_cast<uint64_t>(g.timeout_ms);
  // The line is looked at only when the window is full: the packets built
  // meanwhile go out together, and the acknowledgements that came in the
  // meantime are taken in one read, all of them before the next packet is
  // built, so that the room they make is filled in one write too. Asking
  // the line after every packet cost a system call per packet that found
  // nothing most of the time. The bytes sent are the same: every packet
  // carries last_received_seq, which only a packet received can change.
  while (unacked_count(g) >= send_window(g)) {
    const GFrame* f = next_frame(g, false, deadline);
    if (f) {
      if (is_data(f)) enqueue(g, *f);
      take_buffered(g);
      continue;
    }
    if (unacked_count(g) < send_window(g)) break;
    // Silence with a full window: the acknowledgement or the packets were
    // lost.
    count_silence(g);
    shrink_window(g);
    resend_unacked(g);
    deadline = platform::now_ms() + static_cast<uint64_t>(g.timeout_ms);
  }
  GResendSlot& slot = g.slots[g.next_send_seq];
  slot.tt = tt;
  slot.xxx = g.next_send_seq;
  slot.yyy = g.last_received_seq;
  g_build_data(slot.bytes, tt, slot.xxx, slot.yyy, data, valid);
  if (debug()) debug_header("\r\n  Sending Control Packet: ", slot.bytes);
  append_out(g, slot.bytes, sizeof slot.bytes);
  if (debug()) debug_data("Wrote: \"", slot.bytes + kGHeaderSize, kGSendFieldSize);
  g.next_send_seq = g_next_seq(g.next_send_seq);
  if (unacked_count(g) >= send_window(g)) flush_out(g);
}

void g_flush_data() {
  GLinkState& g = g_link();
  flush_out(g);
  poll_incoming(g);
}

void g_receive_data_packet() {
  GLinkState& g = g_link();
  uint64_t deadline = platform::now_ms() + static_cast<uint64_t>(g.timeout_ms);
  for (;;) {
    const GFrame* f = nullptr;
    if (g.queued_count > 0) {
      f = &g.queue[g.queue_head];
      g.queue_head = (g.queue_head + 1) % kGQueueSize;
      --g.queued_count;
      if (debug()) debug_header("\r\n Received queued Control Packet: ", f->header);
    } else {
      f = next_frame(g, false, deadline);
      if (f && !is_data(f)) continue;
    }
    if (!f) {
      // Silence: whatever was lost on the way, this makes the remote send
      // it again (own packets resent, or an RJ for its packets).
      count_silence(g);
      if (unacked_count(g) > 0)
        resend_unacked(g);
      else
        write_control(kGRj, g.last_received_seq);
      deadline = platform::now_ms() + static_cast<uint64_t>(g.timeout_ms);
      continue;
    }
    if (!f->checksum_ok) {
      show_message("... Bad Checksum (rcvd=%u, calc=%u)\r\n", static_cast<unsigned>(f->h.checksum),
                   static_cast<unsigned>(g_data_check_field(f->field, f->field_size, f->h.control)));
      count_error(g);
      flush_out(g);  // the acknowledgements of the good ones do not wait for the pause
      platform::sleep_ms(kGBadChecksumPauseMs);
      write_control(kGRj, g.last_received_seq);
      g.rj_outstanding = true;
      continue;
    }
    take_ack(g, f->h.yyy);
    if (f->h.tt != kGTtLongData && f->h.tt != kGTtShortData) continue;  // alternate channel
    if (f->h.xxx == g.last_received_seq) {
      // A repeat of the last good packet: the remote missed the
      // acknowledgement. Acknowledged again, its data are not delivered
      // twice.
      g_send_rr();
      continue;
    }
    if (f->h.xxx != g_next_seq(g.last_received_seq)) {
      // A packet is missing before this one: it is dropped, and one RJ per
      // gap asks for the missing one and those behind it. Unless it is a
      // copy of one delivered already: the remote sent its window again
      // (for an RJ, or after a time-out of its own) while the first copies
      // were still on the way, and the copies come behind packets taken in
      // sequence. An RJ for them would have the remote send its window once
      // more, whose copies would ask for another RJ, and so on for the rest
      // of the call (uucico counts every RJ as an error and gives the call
      // up at a hundred).
      count_error(g);
      if (!g.rj_outstanding && !is_delivered_copy(g, *f)) {
        write_control(kGRj, g.last_received_seq);
        g.rj_outstanding = true;
      }
      continue;
    }
    g.last_received_seq = f->h.xxx;
    g.rj_outstanding = false;
    g.delivered[f->h.xxx] = {true, f->h.k, f->h.tt, data_check(f->h)};
    made_progress(g);
    if (debug()) debug_data("Received Data: \"", f->field, f->field_size);
    size_t offset = 0, length = 0;
    g_payload(f->h.tt, f->field, f->field_size, &offset, &length);
    // The remote may send larger packets than it announced; they are kept
    // whole rather than cut.
    if (!g.datapacket_in || g.datapacket_in_size < f->field_size) allocate_in(g, f->field_size);
    memcpy(g.datapacket_in, f->field + offset, length);
    memset(g.datapacket_in + length, 0, g.datapacket_in_size - length);
    g.received_length = length;
    g_send_rr();
    // The acknowledgement waits while the bytes already read (or the queue)
    // hold more of the burst: those packets are taken first, and all their
    // acknowledgements go out in one write as soon as nothing more is there
    // without reading. A write per acknowledgement cost a system call, and
    // a wake-up of the far side of the line, per packet, and held back the
    // acknowledgement of the last packet of a burst behind the writes of
    // all the others.
    if (g.queued_count == 0 && g.raw_start == g.raw_end) flush_out(g);
    return;
  }
}

void g_send_command(const char* text) {
  size_t left = strlen(text);
  uint8_t field[kGSendFieldSize];
  while (left >= kGSendFieldSize) {
    memcpy(field, text, kGSendFieldSize);
    g_send_data(kGTtLongData, field, kGSendFieldSize);
    text += kGSendFieldSize;
    left -= kGSendFieldSize;
  }
  memset(field, 0, sizeof field);
  memcpy(field, text, left);
  g_send_data(kGTtLongData, field, kGSendFieldSize);
  g_flush_data();
}

void g_receive_command(char* buffer, size_t capacity) {
  constexpr size_t kArea = 512;
  char area[kArea] = {};
  size_t stored = 0;
  bool complete = false;
  GLinkState& g = g_link();
  while (!complete) {
    g_receive_data_packet();
    for (size_t i = 0; i < g.received_length; ++i) {
      const char c = static_cast<char>(g.datapacket_in[i]);
      if (c == 0) {
        complete = true;
        break;
      }
      // A command longer than the area is cut, but read to its end so that
      // the next one starts in the right place.
      if (stored < kArea - 1) area[stored++] = c;
    }
  }
  flush_out(g);
  if (capacity > 0) {
    const size_t n = stored < capacity - 1 ? stored : capacity - 1;
    memcpy(buffer, area, n);
    buffer[n] = 0;
  }
  show_message("Received \"%s\"\r\n", area);
}

int g_send_file(int fd, uint32_t) {
  // The file is read a large block at a time and cut into fields from
  // there: one system call per thousand packets.
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
  uint8_t field[kGSendFieldSize];
  size_t block_start = 0, block_end = 0;
  bool at_end = false;
  int result = 0;
  for (;;) {
    memset(field, 0, sizeof field);
    size_t got = 0;
    while (got < sizeof field) {
      if (block_start < block_end) {
        const size_t take = std::min(sizeof field - got, block_end - block_start);
        memcpy(field + got, block.get() + block_start, take);
        block_start += take;
        got += take;
        continue;
      }
      if (at_end) break;
      uint8_t* into = block ? block.get() : field + got;
      const size_t room = block ? kBlock : sizeof field - got;
      const ssize_t n = ::read(fd, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = 1;  // the file ends here, and the send is a failure
      if (n <= 0) {
        at_end = true;
        break;
      }
      if (block) {
        block_start = 0;
        block_end = static_cast<size_t>(n);
      } else {
        got += static_cast<size_t>(n);
      }
    }
    if (got == sizeof field) {
      g_send_data(kGTtLongData, field, got);
      continue;
    }
    // A field the file did not fill is its last. An empty one is not sent:
    // the empty packet below ends the file, and a second one would reach
    // the remote as the first packet of its next command.
    if (got > 0) g_send_data(kGTtShortData, field, got);
    break;
  }
  memset(field, 0, sizeof field);
  g_send_data(kGTtShortData, field, 0);
  g_flush_data();
  ::close(fd);
  return result;
}

int g_receive_file(int fd) {
  GLinkState& g = g_link();
  // The packets are gathered and written to the file a block at a time,
  // not one 64-byte write per packet.
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
  size_t held = 0;
  // After a failed write the rest of the file is still taken off the line,
  // so that the conversation stays in step; the receive reports the failure.
  bool ok = true;
  auto write_out = [&](const uint8_t* data, size_t n) {
    if (ok && n > 0) ok = write_all(fd, data, n) == 0;
  };
  for (;;) {
    g_receive_data_packet();
    const size_t n = g.received_length;
    if (n == 0) break;
    if (!block || n > kBlock) {
      flush_out(g);
      write_out(block.get(), held);
      held = 0;
      write_out(g.datapacket_in, n);
      continue;
    }
    if (held + n > kBlock) {
      flush_out(g);  // the remote is not kept waiting while the file is written
      write_out(block.get(), held);
      held = 0;
    }
    memcpy(block.get() + held, g.datapacket_in, n);
    held += n;
  }
  flush_out(g);
  write_out(block.get(), held);
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace torvane::uucp
