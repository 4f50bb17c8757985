// The few Zmodem frames dlfile reads and writes itself, between the line
// and lrzsz's receiver: headers in their three forms (hex, binary with a
// 16-bit CRC, binary with a 32-bit CRC), the data subpacket that follows a
// file header, and the ZDLE escaping both use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zmodem {

constexpr uint8_t kPad = '*';
constexpr uint8_t kDle = 0x18;
constexpr uint8_t kBin16 = 'A';
constexpr uint8_t kHex = 'B';
constexpr uint8_t kBin32 = 'C';
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// Header types.
constexpr uint8_t kFile = 4;
constexpr uint8_t kSkip = 5;
constexpr uint8_t kFin = 8;
constexpr uint8_t kAck = 3;
constexpr uint8_t kCrc = 13;

// Subpacket ends (after a ZDLE).
constexpr uint8_t kCrcE = 'h';
constexpr uint8_t kCrcW = 'k';
constexpr uint8_t kRub0 = 'l';
constexpr uint8_t kRub1 = 'm';

// The file header's conversion and management bytes.
constexpr int kConversion = 0;  // ZF0 (the last of the four)
constexpr int kManagement = 1;  // ZF1
constexpr uint8_t kResume = 3;  // ZCRESUM

struct Header {
  uint8_t type = 0;
  // As sent: ZP0..ZP3 (a position, low byte first) or ZF3..ZF0.
  std::array<uint8_t, 4> bytes{};
  uint8_t form = kBin32;  // kHex, kBin16 or kBin32
};

// The flags of a file header by their names: ZF0 is the last byte.
inline uint8_t& flag(Header& h, int zf) { return h.bytes[3 - zf]; }

inline uint32_t position(const Header& h) {
  return h.bytes[0] | (h.bytes[1] << 8) | (h.bytes[2] << 16) | (static_cast<uint32_t>(h.bytes[3]) << 24);
}

inline Header position_header(uint8_t type, uint32_t pos) {
  Header h;
  h.type = type;
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<uint8_t>(pos >> (8 * i));
  return h;
}

inline uint16_t crc16_add(uint16_t crc, uint8_t byte) {
  crc ^= static_cast<uint16_t>(byte) << 8;
  for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  return crc;
}

// The 32-bit CRC is the usual one (as in zlib): start from all ones, and
// the value is the complement of the register at the end.
inline uint32_t crc32_add(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  return crc;
}

inline uint32_t crc32_of(const std::string& bytes, uint32_t crc = 0xFFFFFFFFu) {
  for (char c : bytes) crc = crc32_add(crc, static_cast<uint8_t>(c));
  return crc;
}

// Every control character (and its 8-bit twin) goes escaped: more than
// lrzsz escapes, and every receiver reads it.
inline void put_escaped(std::string* out, uint8_t byte) {
  if ((byte & 0x60) == 0) {
    out->push_back(static_cast<char>(kDle));
    out->push_back(static_cast<char>(byte ^ 0x40));
  } else {
    out->push_back(static_cast<char>(byte));
  }
}

inline std::string encode(const Header& h) {
  uint8_t body[5] = {h.type, h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3]};
  std::string out;
  if (h.form == kHex) {
    static const char digits[] = "0123456789abcdef";
    out = std::string("**") + static_cast<char>(kDle) + static_cast<char>(kHex);
    uint16_t crc = 0;
    auto hex = [&](uint8_t b) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    };
    for (uint8_t b : body) {
      hex(b);
      crc = crc16_add(crc, b);
    }
    hex(static_cast<uint8_t>(crc >> 8));
    hex(static_cast<uint8_t>(crc));
    out += "\r\n";
    if (h.type != kFin && h.type != kAck) out.push_back(static_cast<char>(kXon));
    return out;
  }
  out = std::string("*") + static_cast<char>(kDle) + static_cast<char>(h.form);
  if (h.form == kBin32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : body) {
      put_escaped(&out, b);
      crc = crc32_add(crc, b);
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) put_escaped(&out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = 0;
    for (uint8_t b : body) {
      put_escaped(&out, b);
      crc = crc16_add(crc, b);
    }
    put_escaped(&out, static_cast<uint8_t>(crc >> 8));
    put_escaped(&out, static_cast<uint8_t>(crc));
  }
  return out;
}

// Reads one header and, after a file header, its data subpacket, a byte at
// a time from the line. Anything that does not turn out to be a whole
// frame with a good CRC is given up (the bytes read so far belong to
// whatever the line carries, and go on unchanged).
class FrameReader {
 public:
  enum class Step { kIdle, kMore, kGiveUp, kHeader, kSubpacket };

  // The bytes fed since the frame began, as they came.
  const std::string& raw() const { return raw_; }
  const Header& header() const { return header_; }
  // The file header's data (name, a zero, the size and the rest), decoded.
  const std::string& data() const { return data_; }
  // Between frames: nothing held.
  bool idle() const { return state_ == State::kNone; }
  // Reading the subpacket after a header.
  bool in_subpacket() const { return state_ == State::kData; }
  // After kHeader: read the subpacket that follows it too.
  void expect_subpacket() {
    state_ = State::kData;
    line_end_ = header_.form == kHex;
    ended_ = false;
    escaped_ = false;
    data_.clear();
    crc_bytes_.clear();
  }
  void reset() {
    state_ = State::kNone;
    raw_.clear();
  }

  Step feed(uint8_t byte) {
    if (state_ == State::kNone) {
      if ((byte & 0x7f) != kPad) return Step::kIdle;
      state_ = State::kPads;
      raw_.assign(1, static_cast<char>(byte));
      return Step::kMore;
    }
    raw_.push_back(static_cast<char>(byte));
    uint8_t low = byte & 0x7f;
    switch (state_) {
      case State::kPads:
        if (low == kPad || low == kXon || low == kXoff) return Step::kMore;
        if (low != kDle) return Step::kGiveUp;
        state_ = State::kForm;
        return Step::kMore;
      case State::kForm:
        if (low == kXon || low == kXoff) return Step::kMore;
        if (low != kHex && low != kBin16 && low != kBin32) return Step::kGiveUp;
        header_.form = low;
        body_.clear();
        escaped_ = false;
        half_ = false;
        state_ = State::kBody;
        return Step::kMore;
      case State::kBody:
        return header_.form == kHex ? hex_body(byte) : binary_body(byte);
      case State::kData:
        return subpacket(byte);
      case State::kNone:
        break;
    }
    return Step::kGiveUp;
  }

 private:
  enum class State { kNone, kPads, kForm, kBody, kData };

  // One byte of escaped binary; -1 while there is none yet, -2 on an error,
  // 0x100 + the letter for a subpacket end.
  int unescape(uint8_t byte) {
    if (!escaped_) {
      if (byte == kXon || byte == kXoff || byte == (kXon | 0x80) || byte == (kXoff | 0x80)) return -1;
      if (byte == kDle) {
        escaped_ = true;
        return -1;
      }
      return byte;
    }
    if (byte == kXon || byte == kXoff || byte == (kXon | 0x80) || byte == (kXoff | 0x80)) return -1;
    escaped_ = false;
    if (byte >= kCrcE && byte <= kCrcW) return 0x100 + byte;
    if (byte == kRub0) return 0x7f;
    if (byte == kRub1) return 0xff;
    if ((byte & 0x60) == 0x40) return byte ^ 0x40;
    return -2;
  }

  size_t crc_size() const { return header_.form == kBin32 ? 4 : 2; }

  bool header_crc_good() const {
    if (header_.form == kBin32) {
      uint32_t crc = 0xFFFFFFFFu;
      for (size_t i = 0; i < 5; ++i) crc = crc32_add(crc, body_[i]);
      crc = ~crc;
      uint32_t sent = body_[5] | (body_[6] << 8) | (body_[7] << 16) | (static_cast<uint32_t>(body_[8]) << 24);
      return crc == sent;
    }
    uint16_t crc = 0;
    for (size_t i = 0; i < 5; ++i) crc = crc16_add(crc, body_[i]);
    return crc == ((body_[5] << 8) | body_[6]);
  }

  Step header_done() {
    if (!header_crc_good()) return Step::kGiveUp;
    header_.type = body_[0];
    for (int i = 0; i < 4; ++i) header_.bytes[i] = body_[1 + i];
    return Step::kHeader;
  }

  Step binary_body(uint8_t byte) {
    int b = unescape(byte);
    if (b == -1) return Step::kMore;
    if (b < 0 || b > 0xff) return Step::kGiveUp;
    body_.push_back(static_cast<uint8_t>(b));
    return body_.size() < 5 + crc_size() ? Step::kMore : header_done();
  }

  Step hex_body(uint8_t byte) {
    int digit = byte >= '0' && byte <= '9' ? byte - '0' : byte >= 'a' && byte <= 'f' ? byte - 'a' + 10 : -1;
    if (digit < 0) return Step::kGiveUp;
    if (!half_) {
      nibble_ = static_cast<uint8_t>(digit);
      half_ = true;
      return Step::kMore;
    }
    half_ = false;
    body_.push_back(static_cast<uint8_t>((nibble_ << 4) | digit));
    header_.form = kHex;
    if (body_.size() < 7) return Step::kMore;
    // The 16-bit CRC, as the binary form with the same check.
    uint16_t crc = 0;
    for (size_t i = 0; i < 5; ++i) crc = crc16_add(crc, body_[i]);
    if (crc != ((body_[5] << 8) | body_[6])) return Step::kGiveUp;
    header_.type = body_[0];
    for (int i = 0; i < 4; ++i) header_.bytes[i] = body_[1 + i];
    return Step::kHeader;
  }

  Step subpacket(uint8_t byte) {
    // A hex header ends its line before the subpacket.
    if (line_end_ && ((byte & 0x7f) == '\r' || (byte & 0x7f) == '\n' || byte == kXon)) return Step::kMore;
    line_end_ = false;
    int b = unescape(byte);
    if (b == -1) return Step::kMore;
    if (b == -2) return Step::kGiveUp;
    if (!ended_) {
      if (b > 0xff) {
        ended_ = true;
        end_ = static_cast<uint8_t>(b - 0x100);
        return Step::kMore;
      }
      if (data_.size() >= kMostData) return Step::kGiveUp;
      data_.push_back(static_cast<char>(b));
      return Step::kMore;
    }
    if (b > 0xff) return Step::kGiveUp;
    crc_bytes_.push_back(static_cast<uint8_t>(b));
    if (crc_bytes_.size() < crc_size()) return Step::kMore;
    ended_ = false;
    return subpacket_crc_good() ? Step::kSubpacket : Step::kGiveUp;
  }

  bool subpacket_crc_good() const {
    // The hex form's subpacket carries a 16-bit CRC, as the binary one.
    if (header_.form == kBin32) {
      uint32_t crc = crc32_of(data_);
      crc = ~crc32_add(crc, end_);
      uint32_t sent = crc_bytes_[0] | (crc_bytes_[1] << 8) | (crc_bytes_[2] << 16) |
                      (static_cast<uint32_t>(crc_bytes_[3]) << 24);
      return crc == sent;
    }
    uint16_t crc = 0;
    for (char c : data_) crc = crc16_add(crc, static_cast<uint8_t>(c));
    crc = crc16_add(crc, end_);
    return crc == ((crc_bytes_[0] << 8) | crc_bytes_[1]);
  }

  // A file header's data is a name and a few numbers; lrzsz sends at most
  // a block of 1024.
  static constexpr size_t kMostData = 2048;

  State state_ = State::kNone;
  std::string raw_;
  Header header_;
  std::vector<uint8_t> body_;
  bool escaped_ = false;
  bool half_ = false;
  uint8_t nibble_ = 0;
  std::string data_;
  bool line_end_ = false;
  bool ended_ = false;
  uint8_t end_ = 0;
  std::vector<uint8_t> crc_bytes_;
};

}  // namespace zmodem
