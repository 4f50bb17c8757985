#include "tools/torvane_mail/queue.h"

#include <cctype>
#include <cstring>

#include "tools/torvane_mail/envelope.h"
#include "tools/torvane_mail/exit_codes.h"
#include "tools/torvane_mail/job_names.h"
#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane::mail {

namespace {

constexpr const char* kNoSender = "MAILER-DAEMON";
constexpr size_t kMaxUser = 32;

// The user field of the S commands and the U line: the sender's own name,
// without its domain or the hosts of a bang path.
std::string user_of(const std::string& sender) {
  std::string user = sender.substr(0, sender.find('@'));
  size_t bang = user.rfind('!');
  if (bang != std::string::npos) user = user.substr(bang + 1);
  std::string out;
  for (char c : user)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-+", c) != nullptr) out += c;
  if (out.empty() || out[0] == '-') out = "uucp";
  return out.substr(0, kMaxUser);
}

// This system's name goes into the job names of the S commands, whose
// fields are split at blanks and which the remote reads as paths, and into
// the "remote from" of the envelope, read as a bang path. Any other
// character would make a job that the remote cannot take and that would
// stop every call at it.
bool plain_node_name(const std::string& host) {
  if (host.empty() || host[0] == '-' || host[0] == '.') return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::string marker(char type, const std::string& tag) {
  return std::string(1, static_cast<char>(uucp::kMarkerByte)) + type + "  " + tag + "\n";
}

// The message as the remote's rmail gets it: LF line ends. A byte 0x03
// would start a record and a carriage return of its own would be dropped
// by the program's copy, so such a message is refused rather than sent
// changed.
int normalise_body(const std::string& in, std::string* out, std::string* error) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == static_cast<char>(uucp::kMarkerByte)) {
      *error = "the message holds the byte 0x03, which the UUCP spool file cannot carry";
      return kExitDataErr;
    }
    if (c == '\r') {
      if (i + 1 < in.size() && in[i + 1] == '\n') continue;
      *error = "the message holds a carriage return outside a line end, which the UUCP spool file cannot carry";
      return kExitDataErr;
    }
    *out += c;
  }
  return kExitOk;
}

}  // namespace

int build_records(const QueueRequest& r, const std::string& message, long first_number, std::string* records,
                  std::string* error) {
  if (r.recipients.empty()) {
    *error = "no recipient";
    return kExitUsage;
  }
  for (const std::string& to : r.recipients) {
    if (!plain_address(to)) {
      *error = "bad recipient address \"" + to + "\"";
      return kExitDataErr;
    }
  }
  if (r.host.empty()) {
    *error = "no UUCP name for this system: give --host or set caller_hostname in torvane.0";
    return kExitTempFail;
  }
  if (!plain_node_name(r.host)) {
    *error = "this system's UUCP name \"" + r.host + "\" cannot be used: only letters, digits, '-', '_' and '.'";
    return kExitTempFail;
  }
  // An envelope line the mailer put in front (a pipe transport's message
  // prefix, or mail relayed from another UUCP host) gives way to ours.
  Envelope given = read_envelope(message);
  std::string sender = !r.sender.empty() ? r.sender : given.sender;
  if (sender.empty()) sender = r.fallback_sender;
  if (sender.empty()) sender = kNoSender;
  if (!plain_address(sender)) {
    *error = "bad sender address \"" + sender + "\"";
    return kExitDataErr;
  }
  std::string body;
  if (int rc = normalise_body(message.substr(given.length), &body, error)) return rc;
  if (body.empty()) {
    *error = "empty message";
    return kExitDataErr;
  }

  std::string user = user_of(sender);
  std::string data = job_name("D.", r.host, first_number);
  std::string exec_local = job_name("D.", r.host, first_number + 1);
  exec_local[2 + std::min<size_t>(r.host.size(), 7)] = 'X';
  std::string exec_remote = job_name("X.", r.host, first_number + 1);
  std::string to;
  for (const std::string& a : r.recipients) to += " " + a;

  std::string& out = *records;
  out = marker('C', data);
  out += "S " + data + " " + data + " " + user + " - " + data + " 0666\n";
  out += marker('D', data);
  out += envelope_line(sender, r.now, r.host);
  out += body;
  out += marker('C', data);
  out += "S " + exec_local + " " + exec_remote + " " + user + " - " + exec_local + " 0666\n";
  out += marker('X', data);
  out += "U " + user + " " + r.host + "\n";
  out += "F " + data + "\n";
  out += "I " + data + "\n";
  out += "C rmail" + to + "\n";
  return kExitOk;
}

int queue_message(const QueueRequest& r, const std::string& message, std::string* error) {
  std::string records;
  // Checked before a number is taken, so a refused message uses none.
  if (int rc = build_records(r, message, 1, &records, error)) return rc;
  long first = 0;
  if (int e = take_sequence_numbers(r.spool, 2, &first)) {
    *error = "cannot take a job number in " + r.spool + ": " + std::strerror(e);
    return kExitTempFail;
  }
  build_records(r, message, first, &records, error);
  std::string path = uucp::spool_path(r.spool.c_str(), "email.out");
  if (int e = uucp::append_spool_file(path, records.data(), records.size())) {
    *error = "cannot append to " + path + ": " + std::strerror(e);
    return kExitTempFail;
  }
  return kExitOk;
}

}  // namespace torvane::mail
