// make_phone_book: writes a phone directory file of 200 records of 70 bytes
// (the program's own PhoneEntry layout), so that `make run` can start with
// a directory whose first entries call the virtual modem's demo systems.
//
//   make_phone_book FILE [ENTRY...]
//   ENTRY = N|name|phone[|parity|databits|stopbits|bitrate]
//
// Entries not named are empty with N, 8, "1", 2400, as the program creates
// them. An existing FILE is replaced; the caller decides whether to write.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/shared_state.h"

namespace {

constexpr int kEntries = 200;

torvane::PhoneEntry empty_entry() {
  torvane::PhoneEntry e{};
  e.parity = 'N';
  e.data_bits = 8;
  std::strcpy(e.stop_bits, "1");
  e.bit_rate = 2400;
  return e;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

bool allowed_rate(long rate) {
  for (long r : {110L, 150L, 300L, 600L, 1200L, 2400L, 4800L, 9600L, 19200L, 38400L, 57600L, 1152L})
    if (r == rate) return true;
  return false;
}

// Fills *e from one ENTRY argument; false with *why on a bad field.
bool parse_entry(const std::string& text, int* number, torvane::PhoneEntry* e, std::string* why) {
  std::vector<std::string> f = split(text);
  if (f.size() != 3 && f.size() != 7) {
    *why = "expected N|name|phone or N|name|phone|parity|databits|stopbits|bitrate";
    return false;
  }
  char* end = nullptr;
  long n = std::strtol(f[0].c_str(), &end, 10);
  if (f[0].empty() || *end != 0 || n < 1 || n > kEntries) {
    *why = "entry number must be 1 to 200";
    return false;
  }
  *number = static_cast<int>(n);
  *e = empty_entry();
  if (f[1].size() >= sizeof e->name || f[2].size() >= sizeof e->phone) {
    *why = "name (35) or number (25) too long";
    return false;
  }
  std::memcpy(e->name, f[1].data(), f[1].size());
  std::memcpy(e->phone, f[2].data(), f[2].size());
  if (f.size() == 7) {
    long bits = std::strtol(f[4].c_str(), nullptr, 10);
    long rate = std::strtol(f[6].c_str(), nullptr, 10);
    if (f[3].size() != 1 || std::strchr("NEOMS", f[3][0]) == nullptr || (bits != 7 && bits != 8) ||
        (f[5] != "0" && f[5] != "1" && f[5] != "1.5") || !allowed_rate(rate)) {
      *why = "parity N/E/O/M/S, data bits 7/8, stop bits 0/1/1.5, a listed bit rate";
      return false;
    }
    e->parity = f[3][0];
    e->data_bits = static_cast<uint8_t>(bits);
    std::memset(e->stop_bits, 0, sizeof e->stop_bits);
    std::memcpy(e->stop_bits, f[5].data(), f[5].size());
    e->bit_rate = static_cast<uint16_t>(rate);
  }
  return true;
}

void put16le(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_phone_book FILE [N|name|phone[|parity|databits|stopbits|bitrate]]...\n");
    return 2;
  }
  std::vector<torvane::PhoneEntry> entries(kEntries, empty_entry());
  for (int i = 2; i < argc; ++i) {
    int n = 0;
    torvane::PhoneEntry e;
    std::string why;
    if (!parse_entry(argv[i], &n, &e, &why)) {
      std::fprintf(stderr, "make_phone_book: %s: %s\n", argv[i], why.c_str());
      return 2;
    }
    entries[static_cast<size_t>(n - 1)] = e;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (const torvane::PhoneEntry& e : entries) {
    unsigned char record[sizeof(torvane::PhoneEntry)];
    std::memcpy(record, &e, sizeof record);
    put16le(record + offsetof(torvane::PhoneEntry, bit_rate), e.bit_rate);  // the file is little-endian
    std::fwrite(record, sizeof record, 1, f);
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
