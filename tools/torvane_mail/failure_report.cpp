#include "tools/torvane_mail/failure_report.h"

#include <cstring>
#include <strings.h>

namespace torvane::mail {

namespace {

std::string mail_date(time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return date;
}

// The header section: up to the first empty line, or all of it when the
// message has none; at most kReturnedHeaderLimit bytes, cut at a line end,
// so that a message with no empty line does not go back whole.
std::string header_of(const std::string& message) {
  if (message.rfind("\n", 0) == 0) return "";
  size_t end = message.find("\n\n");
  std::string header = end == std::string::npos ? message : message.substr(0, end + 1);
  if (header.size() > kReturnedHeaderLimit) {
    size_t lf = header.rfind('\n', kReturnedHeaderLimit - 1);
    header.resize(lf == std::string::npos ? kReturnedHeaderLimit : lf + 1);
  }
  return header;
}

// The value of a header field (its first line only), "" when absent.
std::string field(const std::string& header, const char* name) {
  const size_t n = std::strlen(name);
  for (size_t pos = 0; pos < header.size();) {
    size_t lf = header.find('\n', pos);
    std::string line = header.substr(pos, (lf == std::string::npos ? header.size() : lf) - pos);
    if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0) {
      size_t v = line.find_first_not_of(" \t", n + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return "";
}

// A message id of the form <...@...> and nothing else on the line: only
// then is it copied into the report's own header.
bool plain_message_id(const std::string& id) {
  if (id.size() < 5 || id.front() != '<' || id.back() != '>' || id.find('@') == std::string::npos) return false;
  for (unsigned char c : id)
    if (c <= ' ' || c >= 0x7F) return false;
  return true;
}

// Text from the remote (its answer and its name are in the reason) or an
// address, made safe for a header line and a us-ascii part.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

}  // namespace

std::string failure_report_text(const FailureReport& r) {
  const bool whole = r.message.size() <= kReturnWholeLimit;
  const std::string header = header_of(r.message);
  const std::string returned = whole ? r.message : header;
  // A boundary the returned text does not hold.
  std::string boundary = "=_torvane-mail_" + r.message_id.substr(0, r.message_id.find('@'));
  while (returned.find("--" + boundary) != std::string::npos) boundary += "_";

  std::string to_list;
  for (const std::string& a : r.recipients) to_list += "  " + printable(a) + "\n";
  if (to_list.empty()) to_list = "  ? (the message names no recipient)\n";

  std::string out;
  out += "From: Mail Delivery System <MAILER-DAEMON>\n";
  out += "To: " + r.to + "\n";
  out += "Subject: Mail delivery failed: returning message to sender\n";
  out += "Date: " + mail_date(r.when) + "\n";
  out += "Message-Id: <" + r.message_id + ">\n";
  const std::string original_id = field(header, "Message-Id");
  if (plain_message_id(original_id)) out += "In-Reply-To: " + original_id + "\nReferences: " + original_id + "\n";
  out += "Auto-Submitted: auto-replied\n";
  out += "MIME-Version: 1.0\n";
  out += "Content-Type: multipart/report; report-type=delivery-status;\n\tboundary=\"" + boundary + "\"\n";
  out += "\n";
  out += "This is a delivery failure report in MIME format.\n\n";

  out += "--" + boundary + "\n";
  out += "Content-Type: text/plain; charset=us-ascii\n\n";
  out += "This message was created automatically by torvane-mail on " + r.reporting_host + ".\n\n";
  // The reason says whether the remote refused it or the job could not be
  // sent at all (a command that is not an S command).
  out += "Your message could not be delivered to the following recipients over\n"
         "UUCP, and it will not be tried again:\n\n";
  out += to_list + "\n";
  out += "The reason:\n  " + printable(r.reason) + "\n\n";
  if (whole)
    out += "Your message follows.\n\n";
  else
    out += "Your message was " + std::to_string(r.message.size()) +
           " bytes; only its header is returned here. It is kept\non " + r.reporting_host +
           " for the person who runs the UUCP connection.\n\n";

  out += "--" + boundary + "\n";
  out += "Content-Type: message/delivery-status\n\n";
  out += "Reporting-MTA: dns; " + r.reporting_host + "\n\n";
  for (const std::string& a : r.recipients) {
    out += "Final-Recipient: rfc822; " + printable(a) + "\n";
    out += "Action: failed\n";
    out += "Status: 5.0.0\n";
    out += "Diagnostic-Code: X-UUCP; " + printable(r.reason) + "\n\n";
  }

  out += "--" + boundary + "\n";
  out += whole ? "Content-Type: message/rfc822\n\n" : "Content-Type: text/rfc822-headers\n\n";
  out += returned;
  if (!returned.empty() && returned.back() != '\n') out += "\n";
  out += "\n--" + boundary + "--\n";
  return out;
}

}  // namespace torvane::mail
