// Phone book of the virtual modem.
#include "platform/serial/vmodem/vmodem_book.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>

#include "platform/system/regular_file.h"

namespace platform::vmodem {

namespace {

// Since getline leaves a carriage return on the line, this is also what lets a book saved with
// CRLF endings parse. The casts matter: the <cctype> functions are undefined for negative char
// values.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Splits off the first word.
void first_word(const std::string& s, std::string* word, std::string* rest) {
  size_t i = 0;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  *word = s.substr(0, i);
  *rest = trim(s.substr(i));
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "host:port", "[v6::addr]:port".
bool split_host_port(const std::string& s, std::string* host, std::string* port) {
  if (s.empty()) return false;
  size_t colon;
  if (s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    colon = close + 1;
  } else {
    // The last colon divides host from port, so an unbracketed "::1:23" reads as host "::1" and
    // port "23".
    colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = s.substr(0, colon);
  }
  *port = s.substr(colon + 1);
  if (port->empty()) return false;
  for (char c : *port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A number as written in the book: digits with the usual punctuation.
bool is_number(const std::string& w) {
  // At least one digit is required, so a lone "-" or an empty word is no number. parse_book relies
  // on the empty case to stop at the end of a line.
  bool digit = false;
  for (char c : w) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (std::string("-()+./*#").find(c) == std::string::npos) {
      return false;
    }
  }
  return digit;
}

}  // namespace

// A malformed target comes back with kind kNone and nothing else filled in, so a host read before
// a bad port does not escape. The keyword may be in any case; words after busy, no-answer or
// no-dialtone make the target invalid.
BookTarget parse_target(const std::string& text) {
  BookTarget t;
  std::string kind, rest;
  first_word(trim(text), &kind, &rest);
  kind = lower(kind);
  if (kind == "tcp" || kind == "telnet" || kind == "raw") {
    if (!split_host_port(rest, &t.host, &t.port)) return BookTarget{};
    t.kind = kind == "raw" ? BookTarget::kRaw : BookTarget::kTcp;
  } else if (kind == "exec") {
    if (rest.empty()) return BookTarget{};
    t.kind = BookTarget::kExec;
    t.command = rest;
  } else if (kind == "busy" && rest.empty()) {
    t.kind = BookTarget::kBusy;
  } else if (kind == "no-answer" && rest.empty()) {
    t.kind = BookTarget::kNoAnswer;
  } else if (kind == "no-dialtone" && rest.empty()) {
    t.kind = BookTarget::kNoDialtone;
  } else if (kind == "connect-after") {
    std::string n, after;
    first_word(rest, &n, &after);
    // Four digits at most keep std::stoul from throwing and hold one delay to 9999 * 1000 =
    // 9999000 ms, well within uint32_t.
    if (n.empty() || n.size() > 4) return BookTarget{};
    for (char c : n) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return BookTarget{};
    }
    if (after.empty()) {
      t.kind = BookTarget::kSilent;
    } else {
      // The target after N is parsed by the same function and replaces t, so delays add up:
      // "connect-after 5 connect-after 10 tcp h:23" gives 10000 + 5000 = 15000 ms. Targets that
      // never connect are refused here.
      t = parse_target(after);
      if (t.kind == BookTarget::kNone || t.kind == BookTarget::kBusy || t.kind == BookTarget::kNoAnswer ||
          t.kind == BookTarget::kNoDialtone)
        return BookTarget{};
    }
    t.answer_after_ms += uint32_t(std::stoul(n)) * 1000;
  }
  return t;
}

// Goes line by line: a later delay or trace line overwrites an earlier one, while entries are
// appended in file order, which decides what find_entry returns for a duplicate.
Book parse_book(const std::string& text, const std::string& dir) {
  Book book;
  book.dir = dir;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    size_t hash = raw.find('#');
    // '#' inside an entry's command is kept when it does not start a word
    // after a blank ("exec echo a#b"): only a '#' at the start of the line
    // or after a blank starts a comment.
    while (hash != std::string::npos && hash > 0 && !std::isspace(static_cast<unsigned char>(raw[hash - 1])))
      hash = raw.find('#', hash + 1);
    std::string line = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (line.empty()) continue;
    std::string word, rest;
    first_word(line, &word, &rest);
    std::string key = lower(word);
    if (key == "delay") {
      // At most six digits, so std::stoi cannot overflow; a bad value leaves the previous delay_ms
      // in place.
      bool ok = !rest.empty() && rest.size() <= 6;
      for (char c : rest) ok = ok && std::isdigit(static_cast<unsigned char>(c));
      if (ok) book.delay_ms = std::stoi(rest);
    } else if (key == "trace") {
      if (!rest.empty()) book.trace = (rest[0] == '/' || dir.empty()) ? rest : dir + "/" + rest;
    } else if (is_number(word)) {
      // A number may be written with blanks ("(555) 0100"): every leading
      // word that is a number belongs to it.
      BookEntry e;
      // With "(555) 0100 tcp h:23" the first pass collects 555, the second 0100, and "tcp" ends
      // the loop, leaving digits "5550100" and rest "tcp h:23".
      for (;;) {
        for (char c : word) {
          if (std::isdigit(static_cast<unsigned char>(c))) e.digits += c;
        }
        std::string next, after;
        first_word(rest, &next, &after);
        if (!is_number(next)) break;
        word = next;
        rest = after;
      }
      e.target = parse_target(rest);
      e.text = rest;
      if (e.target.kind != BookTarget::kNone) book.entries.push_back(e);
    }
  }
  return book;
}

Book read_book(const std::string& path) {
  Book book;
  book.dir = ".";
  size_t slash = path.rfind('/');
  // For "/vmodem.book" the part before the slash is empty, so the root is named outright; a path
  // without a slash keeps ".".
  if (slash != std::string::npos) book.dir = slash == 0 ? "/" : path.substr(0, slash);
  // A FIFO would hold start-up (and every dial) in its open, a device feed
  // the reader without end: only a regular file of a sensible size is read.
  int error = 0;
  int fd = torvane::open_regular_file(path.c_str(), O_RDONLY, 0, kBookMaxBytes, &error);
  if (fd < 0) {
    // A missing file is an ordinary empty book; only other failures leave a message.
    if (error != ENOENT)
      book.error = "phone book " + path + " not read: " + torvane::regular_file_error_text(error);
    return book;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kBookMaxBytes)) {  // it grew while being read
      text.resize(static_cast<size_t>(kBookMaxBytes));
      break;
    }
  }
  ::close(fd);
  std::string dir = book.dir;
  return parse_book(text, dir);
}

const BookEntry* find_entry(const Book& book, const std::string& digits) {
  if (digits.empty()) return nullptr;
  for (const BookEntry& e : book.entries) {
    // The first entry wins when a number is listed twice. The pointer goes into book.entries and
    // lasts only as long as that vector is left unchanged.
    if (e.digits == digits) return &e;
  }
  return nullptr;
}

}  // namespace platform::vmodem
