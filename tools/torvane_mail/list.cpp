/*
 * Turns the spool files into a printed report of waiting and failed mail. listing reads each file
 * under its lock, has the matching list function turn the text into Waiting entries, then prints a
 * heading and one line per entry. email.out and email.failed hold the messages as records, which
 * add_record sums up; email.in only names received files, so sizes and dates there come from the
 * files themselves.
 */
#include "tools/torvane_mail/list.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/torvane_mail/deliver.h"
#include "tools/torvane_mail/email_in.h"
#include "tools/torvane_mail/envelope.h"
#include "tools/torvane_mail/execute_file.h"
#include "tools/torvane_mail/failed_mail.h"
#include "tools/torvane_mail/return_to_sender.h"
#include "tools/torvane_mail/spool_records.h"
#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane::mail {

namespace {

// Starts at 1 because word 0 is the command itself: "rmail a b" gives "a b", and a command without
// arguments gives "?".
std::string recipients_of(const ExecuteFile& x) {
  std::string out;
  for (size_t i = 1; i < x.command.size(); ++i) out += (out.empty() ? "" : " ") + x.command[i];
  return out.empty() ? "?" : out;
}

// A message's data record counts to its size and date, its execute record
// names its recipients.
void add_record(const Record& r, Waiting* w) {
  if (r.type == 'D') {
    w->size += r.content.size();
    // Further data records add to the size but leave a date already found.
    if (w->since < 0) w->since = read_envelope(r.content).date;
  } else if (r.type == 'X') {
    ExecuteFile x = parse_execute_file(r.content);
    if (!x.command.empty() && x.command[0] == "rmail") w->recipients = recipients_of(x);
  }
}

}  // namespace

std::vector<Waiting> list_email_out(const std::string& text) {
  std::vector<Waiting> out;
  std::string tag;
  for (const Record& r : records_of(text)) {
    // Only neighbouring records with the same tag are joined: tags A, A, B, A make three entries.
    // The test for an empty list makes sure that add_record has an entry to fill, even if the
    // first tag is empty.
    if (out.empty() || r.tag != tag) {
      out.push_back(Waiting{"?", 0, -1, ""});
      tag = r.tag;
    }
    add_record(r, &out.back());
  }
  return out;
}

std::vector<Waiting> list_email_failed(const std::string& text) {
  std::vector<Waiting> out;
  for (const FailedMessage& m : failed_messages(text)) {
    out.push_back(Waiting{"?", 0, -1, "not sent: " + (m.reason.empty() ? std::string("?") : m.reason)});
    for (const Record& r : m.records) add_record(r, &out.back());
  }
  return out;
}

std::vector<Waiting> list_email_in(const std::string& spool, const std::string& text) {
  std::vector<Waiting> out;
  std::vector<InEntry> entries = parse_email_in(text);
  for (const InEntry& e : entries) {
    if (e.destination.rfind("X.", 0) != 0) continue;
    Waiting w{"?", 0, -1, ""};
    std::string path = received_file_path(spool, e.file);
    std::string content;
    // The job is still listed, with its recipients and size unknown, since only the execute file
    // names them.
    if (path.empty() || !read_spool_file(path, 1 << 16, &content)) {
      w.note = "execute file has not arrived";
      out.push_back(w);
      continue;
    }
    ExecuteFile x = parse_execute_file(content);
    w.recipients = recipients_of(x);
    if (!x.command.empty() && x.command[0] != "rmail") w.note = "not rmail: will be refused";
    // Assumed missing until the loop below finds the file. A refusal note takes precedence and
    // stays even when the data is there.
    w.note = w.note.empty() ? "data file has not arrived" : w.note;
    for (const InEntry& d : entries) {
      // The execute file's input name is matched against the destinations in email.in, which leads
      // to the local file that holds the data.
      if (d.destination != x.input || d.file.empty()) continue;
      struct stat st;
      std::string data = received_file_path(spool, d.file);
      if (!data.empty() && ::stat(data.c_str(), &st) == 0) {
        w.size = static_cast<size_t>(st.st_size);
        w.since = st.st_mtime;
        if (w.note == "data file has not arrived") w.note.clear();
      }
    }
    out.push_back(w);
  }
  return out;
}

std::string age_text(time_t since, time_t now) {
  if (since < 0) return "?";
  long s = static_cast<long>(now - since);
  // A date in the future, as after a clock change, counts as 0s. Units are rounded down, so 3599
  // seconds show as 59m and 7199 as 1h.
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string listing(const std::string& spool, time_t now) {
  std::string out;
  for (const char* name : {"email.out", "email.in", "email.failed"}) {
    std::string path = uucp::spool_path(spool.c_str(), name);
    std::string text;
    bool present = read_spool_locked(path, &text);
    // Mostly there is none: it is named only when it holds something.
    if (name[6] == 'f' && !present) continue;
    // Character 6 is the first one after "email.", which tells the three names apart: o, i or f.
    std::vector<Waiting> ws = name[6] == 'o'   ? list_email_out(text)
                              : name[6] == 'i' ? list_email_in(spool, text)
                                               : list_email_failed(text);
    if (name[6] == 'f') {
      std::vector<std::string> told = return_states(spool, text);
      // Paired by position, so return_states has to keep the order of list_email_failed; the
      // double bound covers lists of different length.
      for (size_t i = 0; i < ws.size() && i < told.size(); ++i) ws[i].note += "; " + told[i];
    }
    out += path + ": " + std::to_string(ws.size()) + (ws.size() == 1 ? " message" : " messages") +
           (present ? "" : " (no file)") + "\n";
    for (const Waiting& w : ws) {
      char line[512];
      std::snprintf(line, sizeof line, "  %-40s %10zu bytes %6s%s%s\n", w.recipients.c_str(), w.size,
                    age_text(w.since, now).c_str(), w.note.empty() ? "" : "  ", w.note.c_str());
      out += line;
    }
  }
  return out;
}

}  // namespace torvane::mail
