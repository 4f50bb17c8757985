// The 'y' row of the protocol table (wire format in y_packet.h, the rules of
// the link in y_link.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "util/files.h"
#include "uucp/call_summary.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/y_link.h"

namespace torvane::uucp {

namespace {

YLinkState link_state;

bool lenient() { return shared().y_lenient.load() != 0; }
bool debug() { return shared().debug_mode.load() != 0; }

void debug_header(const char* heading, const YPacketHeader& h) {
  if (debug())
    show_message("\r\n  %s 'y' packet: seq=%u, len=%d, checksum=%04x\r\n", heading, static_cast<unsigned>(h.sequence),
                 static_cast<int>(h.length), static_cast<unsigned>(h.checksum));
}

// Ends the process with why on the screen and in the call's summary, which
// is all that stays once the program has ended.
[[noreturn]] void end_process(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void end_process(const char* format, ...) {
  char why[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, sizeof why, format, args);
  va_end(args);
  show_message("\r\nTerminating: %s\r\n", why);
  call_summary_end(std::string("The 'y' link ended: ") + why);
  set_colour(7, 0);
  platform::exit_process(1);
}

// Takes exactly n bytes from the line, waiting as long as it takes (a dead
// line is ended by the watchdog).
void take_waiting(uint8_t* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    size_t got = line_take(out + have, n - have);
    if (got == 0) {
      line_wait(kYPollMs, false);
      continue;
    }
    have += got;
  }
}

void write_header(const YPacketHeader& h) {
  debug_header("Sending", h);
  uint8_t bytes[kYHeaderSize];
  y_encode_header(h, bytes);
  line_write(bytes, sizeof bytes);
}

// Tells the remote what went wrong, in the next packet of the sequence so
// that it reads it as the report it is, and ends the process.
[[noreturn]] void report_and_end(int16_t kind, const std::string& why) {
  YLinkState& y = link_state;
  y.out.length = kind;
  write_header(y.out);
  ++y.out.sequence;
  end_process("%s", why.c_str());
}

std::string text_of(const char* format, unsigned a, unsigned b) {
  char text[120];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

bool read_all(int fd, uint8_t* buffer, size_t n, size_t* got) {
  size_t have = 0;
  while (have < n) {
    ssize_t r = ::read(fd, buffer + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *got = have;
      return false;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  *got = have;
  return true;
}


}  // namespace

YLinkState& y_link() { return link_state; }
void y_reset_link() { link_state = YLinkState{}; }

void y_send_packet() {
  YLinkState& y = link_state;
  if (y.out.length < 0) {
    write_header(y.out);
  } else {
    size_t n = static_cast<size_t>(y.out.length);
    y.out.checksum = y_checksum(y.ybuf, n);
    debug_header("Sending", y.out);
    uint8_t packet[kYHeaderSize + kYBufferSize];
    y_encode_header(y.out, packet);
    std::memcpy(packet + kYHeaderSize, y.ybuf, n);
    line_write(packet, kYHeaderSize + n);
  }
  ++y.out.sequence;
}

void y_receive_packet() {
  YLinkState& y = link_state;
  uint8_t header[kYHeaderSize];
  take_waiting(header, sizeof header);
  y.in = y_decode_header(header);
  debug_header("Received", y.in);

  bool sequence_ok = true;
  if (y.first_packet) {
    y.expected_sequence = 0;
    sequence_ok = y.in.sequence == 0;
  } else if (!lenient()) {
    ++y.expected_sequence;
    sequence_ok = y.in.sequence == y.expected_sequence;
  }
  if (!sequence_ok) {
    report_and_end(YPKT_BAD, text_of("Bad Sequence Number %u (should be %u)", static_cast<unsigned>(y.in.sequence),
                                     static_cast<unsigned>(y.expected_sequence)));
  }

  if (y.in.length < 0) {
    if (y.in.length == YPKT_BAD) end_process("received YPKT_BAD");
    if (y.in.length == YPKT_ERR) end_process("received YPKT_ERR");
    return;
  }

  size_t n = static_cast<size_t>(y.in.length);
  if (n > sizeof y.ybuf) {
    // We cannot hold it, and 'y' never sends a packet again: end clearly
    // rather than lose part of it.
    report_and_end(YPKT_ERR, text_of("packet of %u bytes is larger than the buffer of %u", static_cast<unsigned>(n),
                                     static_cast<unsigned>(sizeof y.ybuf)));
  }
  take_waiting(y.ybuf, n);

  if (!lenient() && n > 0) {
    uint16_t computed = y_checksum(y.ybuf, n);
    if (computed != y.in.checksum) {
      report_and_end(YPKT_ERR, text_of("Checksum Mismatch (calc: %04x, recv: %04x)", static_cast<unsigned>(computed),
                                       static_cast<unsigned>(y.in.checksum)));
    }
  }

  if (y.first_packet) {
    // A size of 0 would make every file packet empty: keep ours then.
    uint8_t size = n > kYSyncSize ? y.ybuf[kYSyncSize] : 0;
    if (size != 0 && size < (y.y_packet_size >> 8)) y.y_packet_size = static_cast<uint16_t>(size * kYSizeUnit);
    show_message("\r\nUsing datapacket length of %u\r\n", static_cast<unsigned>(y.y_packet_size));
    y.first_packet = false;
  }
}

int y_start() {
  YLinkState& y = link_state;
  y.out.sequence = 0;
  y.out.length = kYSyncLength;
  y.ybuf[kYSyncVersion] = kYVersion;
  y.ybuf[kYSyncSize] = static_cast<uint8_t>(y.y_packet_size >> 8);
  y.ybuf[kYSyncFlags] = 0;
  y.ybuf[kYSyncFlags + 1] = 0;
  y_send_packet();
  y_receive_packet();
  return 0;
}

void y_send_command(const char* text) {
  YLinkState& y = link_state;
  // The text and its NUL; a command longer than a packet goes in several,
  // the receiver reading on up to the NUL.
  size_t total = std::strlen(text) + 1;
  size_t done = 0;
  while (done < total) {
    size_t n = total - done < y.y_packet_size ? total - done : y.y_packet_size;
    std::memcpy(y.ybuf, text + done, n);
    y.out.length = static_cast<int16_t>(n);
    y_send_packet();
    done += n;
  }
}

void y_receive_command(char* buffer, size_t capacity) {
  YLinkState& y = link_state;
  size_t kept = 0;
  for (;;) {
    y_receive_packet();
    // Control packets carry no command, and an empty packet (the end of a
    // file repeated by some senders) adds nothing to one.
    if (y.in.length <= 0) continue;
    size_t n = static_cast<size_t>(y.in.length);
    const void* nul = std::memchr(y.ybuf, 0, n);
    size_t text = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - y.ybuf) : n;
    for (size_t i = 0; i < text && kept + 1 < capacity; ++i) buffer[kept++] = static_cast<char>(y.ybuf[i]);
    if (nul != nullptr) break;
  }
  buffer[kept] = 0;
}

int y_send_file(int fd, uint32_t) {
  YLinkState& y = link_state;
  bool ok = true;
  for (;;) {
    size_t n = 0;
    if (!read_all(fd, y.ybuf, y.y_packet_size, &n)) ok = false;
    y.out.length = static_cast<int16_t>(n);
    y_send_packet();
    platform::sleep_ms(kYPacketPauseMs);
    if (n == 0) break;
  }
  y.out.length = 0;
  y_send_packet();
  ::close(fd);
  platform::sleep_ms(kYAckWaitMs);
  y_receive_packet();
  if (y.in.length != YPKT_EOF_ACK) end_process("no acknowledgement of the end of the file from the remote");
  return ok ? 0 : 1;
}

int y_receive_file(int fd) {
  YLinkState& y = link_state;
  bool ok = true;
  for (;;) {
    y_receive_packet();
    if (y.in.length < 0) continue;
    if (y.in.length == 0) break;
    if (ok) ok = write_all(fd, y.ybuf, static_cast<size_t>(y.in.length)) == 0;
  }
  if (::close(fd) != 0) ok = false;
  y.out.length = YPKT_EOF_ACK;
  y_send_packet();
  return ok ? 0 : 1;
}

const Protocol kProtocolY{'y', y_start, y_send_command, y_receive_command, y_send_file, y_receive_file};

}  // namespace torvane::uucp
