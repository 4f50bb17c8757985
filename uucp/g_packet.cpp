// UUCP 'g' protocol: checksum, header building and decoding, and the
// reassembly of packets from the byte stream (wire format in g_packet.h).
#include "uucp/g_packet.h"

#include <cstring>

namespace torvane::uucp {

// Turns 'g' packets into bytes and the byte stream back into packets. The build functions write a
// header, and for data a field, into the caller's buffer; all headers go through finish_header,
// which adds the XOR byte. Coming in, GFrameParser::feed collects a header, has header_valid judge
// it, decodes it and, for data, gathers the field and compares its checksum. g_payload then finds
// the valid bytes in a field. Parser state lives in frame_ and its counters between calls, so a
// packet may arrive in pieces of any size.
uint16_t g_checksum(const uint8_t* data, size_t n) {
  uint16_t a = 0xFFFF;
  uint16_t b = 0;
  uint16_t c = static_cast<uint16_t>(n);
  for (size_t i = 0; i < n; ++i) {
    const uint16_t x = data[i];
    a = static_cast<uint16_t>((a << 1) | (a >> 15));
    a = static_cast<uint16_t>(a + x);
    b = static_cast<uint16_t>(b + (a ^ c));
    if (x == 0 || a < x) a = static_cast<uint16_t>(a ^ b);
    c = static_cast<uint16_t>(c - 1);
  }
  return a;
}

// Mixing in the control byte ties the field to its type and sequence numbers: the same data under
// another control byte gives a different checksum.
uint16_t g_data_check_field(const uint8_t* field, size_t n, uint8_t control) {
  return static_cast<uint16_t>(kGChecksumBase - (g_checksum(field, n) ^ control));
}

GPacketHeader g_decode_header(const uint8_t header[kGHeaderSize]) {
  GPacketHeader h;
  h.ctrl_p = header[kGHeaderDle];
  h.k = header[kGHeaderK];
  h.checksum = static_cast<uint16_t>(header[kGHeaderCheckLow] | (header[kGHeaderCheckHigh] << 8));
  h.control = header[kGHeaderControl];
  h.tt = static_cast<uint8_t>(h.control >> kGTtShift);
  h.xxx = static_cast<uint8_t>((h.control >> kGXxxShift) & kGFieldMask);
  h.yyy = static_cast<uint8_t>(h.control & kGFieldMask);
  h.xor_byte = header[kGHeaderXor];
  return h;
}

namespace {
void finish_header(uint8_t* out, uint8_t k, uint16_t check, uint8_t control) {
  out[kGHeaderDle] = kGDle;
  out[kGHeaderK] = k;
  out[kGHeaderCheckLow] = static_cast<uint8_t>(check & 0xFF);
  out[kGHeaderCheckHigh] = static_cast<uint8_t>(check >> 8);
  out[kGHeaderControl] = control;
  out[kGHeaderXor] = static_cast<uint8_t>(out[kGHeaderK] ^ out[kGHeaderCheckLow] ^
                                          out[kGHeaderCheckHigh] ^ out[kGHeaderControl]);
}
}  // namespace

// With no field to sum, the checksum depends on the control byte alone; header_valid repeats the
// same subtraction.
void g_build_control(uint8_t out[kGHeaderSize], uint8_t type, uint8_t arg) {
  const uint8_t control = g_control_byte(kGTtControl, type, arg);
  finish_header(out, kGControlK, static_cast<uint16_t>(kGChecksumBase - control), control);
}

// For long data the caller must supply kGSendFieldSize readable bytes, since valid is ignored.
void g_build_data(uint8_t out[kGHeaderSize + kGSendFieldSize], uint8_t tt, uint8_t xxx,
                  uint8_t yyy, const uint8_t* data, size_t valid) {
  uint8_t* field = out + kGHeaderSize;
  if (tt == kGTtLongData) {
    memcpy(field, data, kGSendFieldSize);
  } else {
    // One byte of the field is taken by the count.
    if (valid > kGSendFieldSize - 1) valid = kGSendFieldSize - 1;
    memset(field, 0, kGSendFieldSize);
    // The count is of unused bytes, itself included: 10 valid bytes in a field of 64 give 54.
    field[0] = static_cast<uint8_t>(kGSendFieldSize - valid);
    if (valid) memcpy(field + 1, data, valid);
  }
  const uint8_t control = g_control_byte(tt, xxx, yyy);
  finish_header(out, kGSendK, g_data_check_field(field, kGSendFieldSize, control), control);
}

// Reverses the short form: size 64 and a first byte of 54 give offset 1, length 10. Other types
// use the whole field.
void g_payload(uint8_t tt, const uint8_t* field, size_t size, size_t* offset, size_t* length) {
  *offset = 0;
  *length = size;
  if (tt != kGTtShortData || size == 0) return;
  size_t count = field[0];
  size_t start = 1;
  if ((field[0] & kGShortCountTwoBytes) && size >= 2) {
    count = (field[0] & kGShortCountLowMask) + kGShortCountHighFactor * field[1];
    start = 2;
  }
  // A count as large as the field or larger means no data, not a wrapped subtraction.
  size_t valid = count < size ? size - count : 0;
  // A count of 0 would claim the count byte as data too.
  if (valid > size - start) valid = size - start;
  *offset = start;
  *length = valid;
}

bool GFrameParser::header_valid() const {
  const uint8_t* h = frame_.header;
  if (h[kGHeaderDle] != kGDle) return false;
  if ((h[kGHeaderK] ^ h[kGHeaderCheckLow] ^ h[kGHeaderCheckHigh] ^ h[kGHeaderControl]) !=
      h[kGHeaderXor])
    return false;
  const uint8_t k = h[kGHeaderK];
  const uint8_t tt = static_cast<uint8_t>(h[kGHeaderControl] >> kGTtShift);
  if (k == kGControlK) {
    // A control packet acts at once (a CLOSE ends the conversation), so
    // one that line noise made up must not pass: its checksum is checked.
    const uint16_t check =
        static_cast<uint16_t>(h[kGHeaderCheckLow] | (h[kGHeaderCheckHigh] << 8));
    return tt == kGTtControl &&
           check == static_cast<uint16_t>(kGChecksumBase - h[kGHeaderControl]);
  }
  // A data checksum can't be tested before the field is in, so only size code and type are judged
  // here.
  return k >= kGMinDataK && k <= kGMaxDataK && tt != kGTtControl;
}

// Needs have_ of at least 1, or the length passed to memmove wraps.
void GFrameParser::drop_first() {
  memmove(frame_.header, frame_.header + 1, have_ - 1);
  --have_;
  ++skipped_;
}

// Stops after one packet and returns the bytes used; the caller passes the rest again. The next
// packet overwrites frame_.
size_t GFrameParser::feed(const uint8_t* data, size_t n, bool* done) {
  *done = false;
  size_t used = 0;
  while (used < n) {
    // Field bytes are copied unexamined, so a DLE within data starts no header.
    if (in_field_) {
      size_t take = frame_.field_size - field_have_;
      if (take > n - used) take = n - used;
      memcpy(frame_.field + field_have_, data + used, take);
      field_have_ += take;
      used += take;
      if (field_have_ < frame_.field_size) break;
      // A mismatch still completes the packet; the receiver must look at checksum_ok.
      frame_.checksum_ok = g_data_check_field(frame_.field, frame_.field_size,
                                              frame_.h.control) == frame_.h.checksum;
      in_field_ = false;
      have_ = 0;
      *done = true;
      return used;
    }
    const uint8_t byte = data[used++];
    if (have_ == 0 && byte != kGDle) {
      ++skipped_;
      continue;
    }
    frame_.header[have_++] = byte;
    if (have_ < kGHeaderSize) continue;
    if (!header_valid()) {
      // Slide to the next DLE among the bytes already held; they may be
      // the start of the real header.
      drop_first();
      while (have_ > 0 && frame_.header[0] != kGDle) drop_first();
      continue;
    }
    frame_.h = g_decode_header(frame_.header);
    if (frame_.h.k == kGControlK) {
      frame_.field_size = 0;
      // header_valid has already compared this checksum.
      frame_.checksum_ok = true;
      have_ = 0;
      *done = true;
      return used;
    }
    frame_.field_size = g_field_size(frame_.h.k);
    field_have_ = 0;
    in_field_ = true;
  }
  return used;
}

}  // namespace torvane::uucp
