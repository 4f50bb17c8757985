#include "tools/torvane_mail/email_in.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace torvane::mail {

namespace {

const std::string kMarkerLine = "\x03" "C";

struct Line {
  size_t begin;
  size_t next;  // after its line feed
  std::string text;
};

std::vector<Line> split_lines(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t next = lf == std::string::npos ? text.size() : lf + 1;
    std::string line = text.substr(pos, (lf == std::string::npos ? text.size() : lf) - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back({pos, next, line});
    pos = next;
  }
  return lines;
}

std::string third_field(const std::string& command) {
  std::istringstream in(command);
  std::string word;
  for (int i = 0; i < 3 && (in >> word); ++i) {
    if (i == 2) return word;
  }
  return "";
}

}  // namespace

std::vector<InEntry> parse_email_in(const std::string& text) {
  std::vector<Line> lines = split_lines(text);
  std::vector<InEntry> entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text != kMarkerLine) continue;
    InEntry e;
    e.begin = lines[i].begin;
    e.end = lines[i].next;
    if (i + 1 < lines.size() && lines[i + 1].text != kMarkerLine) {
      ++i;
      e.command = lines[i].text;
      e.destination = third_field(e.command);
      e.end = lines[i].next;
      if (i + 1 < lines.size() && lines[i + 1].text != kMarkerLine) {
        ++i;
        e.file = lines[i].text;
        e.end = lines[i].next;
      }
    }
    entries.push_back(e);
  }
  return entries;
}

std::string without_entries(const std::string& text, const std::vector<InEntry>& removed) {
  std::vector<InEntry> sorted = removed;
  std::sort(sorted.begin(), sorted.end(), [](const InEntry& a, const InEntry& b) { return a.begin < b.begin; });
  std::string out;
  size_t pos = 0;
  for (const InEntry& e : sorted) {
    if (e.begin < pos) continue;
    out.append(text, pos, e.begin - pos);
    pos = e.end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string received_file_path(const std::string& spool, const std::string& listed) {
  size_t slash = listed.find_last_of("/\\");
  std::string name = slash == std::string::npos ? listed : listed.substr(slash + 1);
  // "$HHMMSS$.nnn"
  static const char kShape[] = "$999999$.999";
  if (name.size() != sizeof kShape - 1) return "";
  for (size_t i = 0; i < name.size(); ++i) {
    bool digit = kShape[i] == '9';
    if (digit ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != kShape[i]) return "";
  }
  return spool + "/" + name;
}

}  // namespace torvane::mail
