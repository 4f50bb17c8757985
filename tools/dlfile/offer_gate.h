// Between the line and lrzsz's receiver when a download may resume: each
// file the sender offers (its ZFILE frame) is looked at before the
// receiver sees it.
// - A name that is not a plain name in the download directory is refused
//   (the sender is told to skip the file).
// - A name that is free goes on as it came.
// - A name that is taken is resumed (with crash recovery only) when the
//   file there is a part of the one offered: a regular file (no link of
//   any kind) that an earlier download of an offer of this size left
//   incomplete (partial_mark.h), whose bytes the sender's own CRC of that
//   much of its file confirms (the protocol's ZCRC question). It is then moved
//   into the receiver's directory and the offer goes on marked as a
//   resume, whatever the sender asked for (append or replace would spoil
//   it). Anything else that is taken is refused: it stays as it is.
#pragma once

#include <poll.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "partial_mark.h"
#include "receiving_directory.h"
#include "received_name.h"
#include "zmodem_frames.h"

namespace offer_gate {

// How long the sender may take to answer the CRC question; the receiver
// waits 10 seconds for the offer before it asks again.
constexpr int kAnswerWaitMs = 8000;

inline int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Gate {
  int port_fd = -1;
  std::string receiving_dir;  // where the receiver writes
  bool may_resume = false;    // Zmodem with crash recovery
  // The files let through, with the size each offer announced (-1: none).
  std::map<std::string, int64_t> offered;
  zmodem::FrameReader reader;
  size_t header_length = 0;  // of reader.raw(), once the header is read
};

struct Offer {
  std::string name;
  int64_t size = -1;  // -1: the sender did not say
};

inline Offer offer_of(const std::string& data) {
  Offer o;
  size_t nul = data.find('\0');
  o.name = data.substr(0, nul);
  if (nul != std::string::npos && nul + 1 < data.size()) {
    const char* p = data.c_str() + nul + 1;
    char* end = nullptr;
    long long size = std::strtoll(p, &end, 10);
    if (end != p && size >= 0) o.size = size;
  }
  return o;
}

inline void write_line(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// The CRC of the first bytes of a local file as the sender computes it of
// its own, or false when it cannot be read whole.
inline bool local_crc(const std::string& name, int64_t length, uint32_t* crc) {
  std::ifstream in(name, std::ios::binary);
  uint32_t r = 0xFFFFFFFFu;
  char buffer[65536];
  int64_t left = length;
  while (left > 0 && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min<int64_t>(left, sizeof buffer)));
    std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) r = zmodem::crc32_add(r, static_cast<uint8_t>(buffer[i]));
    left -= got;
    if (got == 0) break;
  }
  *crc = ~r;
  return left == 0;
}

// Asks the sender for the CRC of the first length bytes of the file it
// offers. What else comes meanwhile is kept in *other, for the receiver.
inline bool senders_crc(int port_fd, int64_t length, uint32_t* crc, std::string* other) {
  zmodem::Header question = zmodem::position_header(zmodem::kCrc, static_cast<uint32_t>(length));
  question.form = zmodem::kHex;
  write_line(port_fd, zmodem::encode(question));
  zmodem::FrameReader reader;
  int64_t deadline = now_ms() + kAnswerWaitMs;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{port_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char data[256];
    ssize_t got = ::read(port_fd, data, sizeof data);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      zmodem::FrameReader::Step step = reader.feed(static_cast<uint8_t>(data[i]));
      if (step == zmodem::FrameReader::Step::kIdle) {
        other->push_back(data[i]);
      } else if (step == zmodem::FrameReader::Step::kGiveUp) {
        *other += reader.raw();
        reader.reset();
      } else if (step == zmodem::FrameReader::Step::kHeader) {
        if (reader.header().type == zmodem::kCrc) {
          *crc = zmodem::position(reader.header());
          other->append(data + i + 1, static_cast<size_t>(got - i - 1));
          return true;
        }
        *other += reader.raw();
        reader.reset();
      }
    }
  }
}

inline void refuse(Gate* g, const std::string& name, const char* why) {
  zmodem::Header skip = zmodem::position_header(zmodem::kSkip, 0);
  skip.form = zmodem::kHex;
  write_line(g->port_fd, zmodem::encode(skip));
  std::fprintf(stderr, "\r\nRefused %s: %s\r\n", name.c_str(), why);
}

// True when the offer may go on to the receiver (a resume has been set up
// when there is a part to resume).
inline bool admit(Gate* g, const Offer& offer, bool* resumed, std::string* other) {
  *resumed = false;
  if (!received_name::plain(offer.name)) {
    refuse(g, offer.name, "not a plain file name");
    return false;
  }
  struct stat st{};
  if (::lstat(offer.name.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    refuse(g, offer.name, std::strerror(errno));  // the sender waits for an answer
    return false;
  }
  bool a_part = g->may_resume && S_ISREG(st.st_mode) && st.st_nlink == 1 && offer.size > st.st_size &&
                partial_mark::announced(offer.name) == offer.size;
  uint32_t theirs = 0, ours = 0;
  if (a_part && st.st_size > 0)
    a_part = local_crc(offer.name, st.st_size, &ours) && senders_crc(g->port_fd, st.st_size, &theirs, other) &&
             theirs == ours;
  if (!a_part || !receiving_directory::take_in(g->receiving_dir, offer.name)) {
    refuse(g, offer.name, "exists");
    return false;
  }
  *resumed = true;
  return true;
}

// Takes bytes from the line; what the receiver is to read goes to *out.
// True while it holds back the start of what may be a header: the start
// is given up when the line then stays quiet (called with no bytes), as a
// sender never pauses inside a header, and the bytes may well be the end
// of something the sender now waits to have answered. Once a file
// header is whole, its subpacket follows at once and is waited for.
inline bool pass(Gate* g, const char* data, size_t n, std::string* out) {
  using Step = zmodem::FrameReader::Step;
  if (n == 0 && !g->reader.idle() && !g->reader.in_subpacket()) {
    *out += g->reader.raw();
    g->reader.reset();
  }
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n; ++i) {
    // Between frames everything up to the next pad goes on in one piece:
    // most of what comes is file data.
    if (g->reader.idle()) {
      size_t run = i;
      while (run < n && (static_cast<uint8_t>(data[run]) & 0x7f) != zmodem::kPad) ++run;
      out->append(data + i, run - i);
      i = run;
      if (i == n) break;
    }
    uint8_t byte = static_cast<uint8_t>(data[i]);
    Step step = g->reader.feed(byte);
    if (step == Step::kIdle) {
      out->push_back(static_cast<char>(byte));
    } else if (step == Step::kGiveUp) {
      // The last byte may start the next frame.
      out->append(g->reader.raw(), 0, g->reader.raw().size() - 1);
      g->reader.reset();
      if (g->reader.feed(byte) == Step::kIdle) out->push_back(static_cast<char>(byte));
    } else if (step == Step::kHeader) {
      if (g->reader.header().type == zmodem::kFile) {
        g->header_length = g->reader.raw().size();
        g->reader.expect_subpacket();
      } else {
        *out += g->reader.raw();
        g->reader.reset();
      }
    } else if (step == Step::kSubpacket) {
      std::string raw = g->reader.raw();
      zmodem::Header header = g->reader.header();
      Offer offer = offer_of(g->reader.data());
      g->reader.reset();
      std::string other;
      bool resumed = false;
      if (admit(g, offer, &resumed, &other)) {
        g->offered[offer.name] = offer.size;
        if (resumed) {
          zmodem::flag(header, zmodem::kConversion) = zmodem::kResume;
          zmodem::flag(header, zmodem::kManagement) = 0;
          std::string subpacket = raw.substr(g->header_length);
          // The hex form's line end is in the new header already.
          if (header.form == zmodem::kHex) subpacket.erase(0, subpacket.find_first_not_of("\r\n\x8d\x8a\x11"));
          raw = zmodem::encode(header) + subpacket;
        }
        *out += raw;
      }
      if (!other.empty()) pass(g, other.data(), other.size(), out);
    }
  }
  return !g->reader.idle() && !g->reader.in_subpacket();
}

}  // namespace offer_gate
