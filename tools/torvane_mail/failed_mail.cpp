#include "tools/torvane_mail/failed_mail.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "tools/torvane_mail/envelope.h"
#include "tools/torvane_mail/execute_file.h"
#include "uucp/spool_failed.h"

namespace torvane::mail {

namespace {

std::string line_of(const std::string& content) {
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

const Record* data_record(const FailedMessage& m) {
  for (const Record& r : m.records)
    if (r.type == 'D') return &r;
  return nullptr;
}

// The null sender of a delivery report, as queue writes it (an MTA hands
// a bounce over with an empty sender, which queue spells MAILER-DAEMON)
// or as it may come relayed: "<>", "MAILER-DAEMON", "MAILER-DAEMON@host",
// "host!MAILER-DAEMON". Answering one could make two mail systems send
// reports to each other for ever.
bool null_sender(const std::string& address) {
  if (address.empty() || address == "<>") return true;
  std::string local = address.substr(0, address.find('@'));
  size_t bang = local.rfind('!');
  if (bang != std::string::npos) local = local.substr(bang + 1);
  return strcasecmp(local.c_str(), "MAILER-DAEMON") == 0;
}

// An address the report can be sent to as a sendmail argument: the
// characters of an RFC 5322 dot-atom plus the '@' of a domain and the '!'
// and '%' of UUCP routes, with a local part. '|' and '/' are left out
// (some mailers deliver to a program or a file for them), and so is a
// leading '-' (an option).
bool returnable(const std::string& address) {
  if (!plain_address(address) || address[0] == '@' || address.back() == '@') return false;
  for (unsigned char c : address)
    if (!std::isalnum(c) && std::strchr("!#$%&'*+=?^_`{}~.@-", c) == nullptr) return false;
  return true;
}

}  // namespace

std::vector<FailedMessage> failed_messages(const std::string& text) {
  std::vector<FailedMessage> out;
  for (Record& r : records_of(text)) {
    if (r.type == uucp::kNoteRecord) {
      out.push_back(FailedMessage{r.tag, line_of(r.content), {}});
      continue;
    }
    if (out.empty()) out.push_back(FailedMessage{});
    out.back().records.push_back(std::move(r));
  }
  return out;
}

std::string failure_key(const FailedMessage& m) {
  // FNV-1a: stable across runs and builds, which std::hash is not.
  uint64_t h = 14695981039346656037ull;
  for (const std::string* part : {&m.tag, &m.reason}) {
    for (unsigned char c : *part) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xFF;  // between the parts
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

std::string original_message(const FailedMessage& m) {
  const Record* d = data_record(m);
  if (d == nullptr) return "";
  return d->content.substr(read_envelope(d->content).length);
}

std::vector<std::string> failed_recipients(const FailedMessage& m) {
  for (const Record& r : m.records) {
    if (r.type != 'X') continue;
    ExecuteFile x = parse_execute_file(r.content);
    if (!x.command.empty() && x.command[0] == "rmail") return {x.command.begin() + 1, x.command.end()};
  }
  return {};
}

ReturnAddress return_address(const FailedMessage& m) {
  const Record* d = data_record(m);
  if (d == nullptr) return {"", "its data record is missing, so its sender is unknown"};
  // Only the first envelope line: it is the sender queue was given. The
  // "remote from" is this system's own name, no part of the address.
  const std::string first = line_of(d->content);
  if (first.rfind("From ", 0) != 0) return {"", "it has no UUCP envelope line, so its sender is unknown"};
  std::string address = first.substr(5, first.find(' ', 5) - 5);
  if (null_sender(address))
    return {address, "it is itself a delivery report (its sender is " + (address.empty() ? "empty" : address) + ")"};
  if (!returnable(address)) return {address, "its sender \"" + address + "\" is not an address a report can go to"};
  return {address, ""};
}

}  // namespace torvane::mail
