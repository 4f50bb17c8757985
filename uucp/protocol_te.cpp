// The 't' ('T' the same) and 'e' protocols: streams without error checking,
// for lines that are already reliable.
//
// 't' and 'T'
//   command  the text, then NUL bytes up to a multiple of 512 bytes
//            (commands of up to 511 characters are one 512-byte block)
//   file     blocks  <len: 4 bytes, most significant first> <len data bytes>
//            ended by a block of length 0 (four zero bytes, no data);
//            we send blocks of at most 64 data bytes, 100 ms apart
//
// 'e'
//   command  the text, then one NUL
//   file     <length in decimal digits, NUL-padded to 20 bytes> <length data
//            bytes>; no end marker: the receiver stops at the length, and any
//            byte behind it is the start of the next command
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console/output.h"
#include "platform/system/clock.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/send_source.h"
#include "uucp/spool.h"

namespace torvane::uucp {

namespace {

constexpr size_t kTBlockSize = 512;       // command block
constexpr size_t kTLengthBytes = 4;
constexpr size_t kTSendData = 64;         // data bytes per block we send
constexpr int kTSendPauseMs = 100;        // after every block we send
constexpr size_t kELengthField = 20;
constexpr size_t kChunk = 65536;          // file bytes per read from the line
constexpr size_t kESendChunk = 65536;     // file bytes per write to the line
constexpr int kCommandPollMs = 30;

// Reads from the file, retrying an interrupted read; a failing read counts
// as the end of the file.
size_t read_file(int fd, uint8_t* buffer, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buffer, n);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

// False once a write has failed; the caller keeps reading the line so that
// the stream stays in step, and reports the failure at the end.
bool write_file(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Takes one byte of a command, waiting for it without a time limit.
uint8_t command_byte() {
  uint8_t b = 0;
  while (line_take(&b, 1) == 0) line_wait(kCommandPollMs, false);
  return b;
}

// Receives n data bytes into the file (when ok is still true).
bool receive_data(int fd, uint32_t n, bool* ok) {
  uint8_t chunk[kChunk];
  while (n > 0) {
    size_t got = line_take_some(chunk, n < kChunk ? n : kChunk);
    if (got == 0) return false;
    if (*ok) *ok = write_file(fd, chunk, got);
    n -= static_cast<uint32_t>(got);
  }
  return true;
}

// --- 't' and 'T'

int t_start() { return 0; }

void t_send_command(const char* text) {
  size_t n = std::strlen(text);
  size_t blocks = n / kTBlockSize + 1;
  uint8_t area[kTBlockSize];
  for (size_t b = 0; b < blocks; ++b) {
    std::memset(area, 0, sizeof area);
    size_t from = b * kTBlockSize;
    if (from < n) std::memcpy(area, text + from, n - from < kTBlockSize ? n - from : kTBlockSize);
    if (line_write(area, sizeof area) != 0) return;
  }
}

void t_receive_command(char* buffer, size_t capacity) {
  size_t kept = 0;
  for (;;) {
    bool ended = false;
    for (size_t i = 0; i < kTBlockSize; ++i) {
      uint8_t b = command_byte();
      if (b == 0) ended = true;
      if (!ended && kept + 1 < capacity) buffer[kept++] = static_cast<char>(b);
    }
    // A block without a NUL is continued in the next block.
    if (ended) break;
  }
  buffer[kept] = 0;
}

int t_send_file(int fd, uint32_t) {
  uint8_t block[kTLengthBytes + kTSendData];
  for (;;) {
    size_t n = read_file(fd, block + kTLengthBytes, kTSendData);
    block[0] = 0;
    block[1] = 0;
    block[2] = 0;
    block[3] = static_cast<uint8_t>(n);
    if (line_write(block, kTLengthBytes + n) != 0) {
      ::close(fd);
      return 1;
    }
    if (n == 0) break;
    platform::sleep_ms(kTSendPauseMs);
  }
  ::close(fd);
  return 0;
}

int t_receive_file(int fd) {
  bool ok = true;
  for (;;) {
    uint8_t l[kTLengthBytes];
    if (!line_take_exact(l, sizeof l)) {
      ::close(fd);
      return 1;
    }
    show_message("\r\n Read l = %02x %02x %02x %02x\r\n", l[0], l[1], l[2], l[3]);
    uint32_t n = (uint32_t{l[0]} << 24) | (uint32_t{l[1]} << 16) | (uint32_t{l[2]} << 8) | l[3];
    if (n == 0) break;
    if (!receive_data(fd, n, &ok)) {
      ::close(fd);
      return 1;
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

// --- 'e'

int e_start() { return 0; }

void e_send_command(const char* text) { line_write(text, std::strlen(text) + 1); }

void e_receive_command(char* buffer, size_t capacity) {
  size_t kept = 0;
  for (;;) {
    uint8_t b = command_byte();
    if (b == 0) break;
    if (kept + 1 < capacity) buffer[kept++] = static_cast<char>(b);
  }
  buffer[kept] = 0;
}

// The length field, then exactly the announced count, even if the file
// changed size meanwhile: the receiver waits for that count, so a short
// source is padded rather than left to hang it.
int e_send(SendSource& source, uint64_t length) {
  char field[kELengthField] = {};
  std::snprintf(field, sizeof field, "%llu", static_cast<unsigned long long>(length));
  if (line_write(field, sizeof field) != 0) return 1;
  static uint8_t chunk[kESendChunk];  // main thread only
  uint64_t left = length;
  while (left > 0) {
    const size_t want = left < kESendChunk ? static_cast<size_t>(left) : kESendChunk;
    int error = 0;
    const ssize_t n = source_read(source, chunk, want, &error);
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (got < want) std::memset(chunk + got, 0, want - got);
    if (line_write(chunk, want) != 0) return 1;
    left -= want;
  }
  return 0;
}

int e_send_file(int fd, uint32_t length) {
  SendSource source = file_source(fd);
  int rc = e_send(source, length);
  ::close(fd);
  return rc;
}

int e_send_record(const SpoolRecord& record) {
  SendSource source = spool_source(record);
  return e_send(source, record.length);
}

int e_receive_file(int fd) {
  uint8_t field[kELengthField + 1] = {};
  if (!line_take_exact(field, kELengthField)) {
    ::close(fd);
    return 1;
  }
  const uint8_t* p = field;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') {
    ::close(fd);
    return 1;
  }
  uint32_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
  bool ok = true;
  if (!receive_data(fd, n, &ok)) {
    ::close(fd);
    return 1;
  }
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

const Protocol kProtocolT{'t', t_start, t_send_command, t_receive_command, t_send_file, t_receive_file};
const Protocol kProtocolBigT{'T', t_start, t_send_command, t_receive_command, t_send_file,
                             t_receive_file};
const Protocol kProtocolE{'e', e_start, e_send_command, e_receive_command,
                          e_send_file, e_receive_file, e_send_record};

}  // namespace torvane::uucp
