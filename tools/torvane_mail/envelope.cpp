#include "tools/torvane_mail/envelope.h"

#include <cstring>

namespace torvane::mail {

namespace {

constexpr size_t kMaxAddress = 512;

// The date after the address: "Thu Dec 24 21:00:08 2026", optionally with a
// zone before the year, as ctime and the BSD mailbox write it.
time_t read_date(const std::string& text) {
  struct tm tm = {};
  const char* end = strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  if (end == nullptr) return -1;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

Envelope read_envelope(const std::string& message) {
  Envelope e;
  std::string path;
  std::string address;
  size_t pos = 0;
  bool first = true;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const char* prefix = first ? "From " : ">From ";
    if (line.compare(0, std::strlen(prefix), prefix) != 0) break;
    std::string rest = line.substr(std::strlen(prefix));
    size_t blank = rest.find(' ');
    address = rest.substr(0, blank);
    std::string after = blank == std::string::npos ? "" : rest.substr(blank + 1);
    if (first) e.date = read_date(after);
    size_t remote = after.find("remote from ");
    if (remote != std::string::npos) {
      std::string host = after.substr(remote + 12);
      host = host.substr(0, host.find(' '));
      if (!host.empty()) path += host + "!";
    }
    first = false;
    pos = end + 1;
  }
  if (!first) {
    e.sender = path + address;
    e.length = pos;
  }
  if (e.sender.size() > kMaxAddress) e.sender.resize(kMaxAddress);
  return e;
}

std::string envelope_line(const std::string& sender, time_t when, const std::string& host) {
  struct tm tm;
  localtime_r(&when, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
  return "From " + sender + " " + date + " remote from " + host + "\n";
}

bool plain_address(const std::string& address) {
  if (address.empty() || address[0] == '-' || address.size() > kMaxAddress) return false;
  for (unsigned char c : address)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace torvane::mail
