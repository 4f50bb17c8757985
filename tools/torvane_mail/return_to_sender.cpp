/*
 * Works through the messages in email.failed, sends the reports still owed and says in words what
 * each sender knows. run() reads the record of earlier reports first, then the failed text, and
 * calls tell_sender for each message; that notes a step on disk before the hand-over and another
 * after it, so a later run can tell what is left to do. Results go into the caller's
 * DeliverResult, whose mailer_hung flag is both read and set here. return_states works from the
 * same record and the same keys, but sends and writes nothing.
 */
#include "tools/torvane_mail/return_to_sender.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "tools/torvane_mail/failed_mail.h"
#include "tools/torvane_mail/failure_report.h"
#include "tools/torvane_mail/list.h"
#include "tools/torvane_mail/returned_record.h"
#include "tools/torvane_mail/spool_records.h"
#include "uucp/spool.h"

namespace torvane::mail {

namespace {

// The envelope sender of every report: none, as a mail system's own.
constexpr const char* kNullSender = "<>";

std::string this_host() {
  char host[256] = "localhost";
  // One byte is held back because a name cut to fit need not end in a zero byte; the next line
  // puts one there.
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  host[sizeof host - 1] = 0;
  return host;
}

// The text begins with a blank so that it can follow the address directly; for sendmail the
// address alone says enough.
std::string where_it_went(const Target& target) {
  switch (target.kind) {
    case TargetKind::sendmail: return "";
    case TargetKind::mbox: return " into the mbox " + target.where;
    case TargetKind::maildir: return " into the maildir " + target.where;
  }
  return "";
}

// "a@x" and "b@y" give "a@x b@y"; an empty list gives "?", so that the sentence around it still
// reads.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out.empty() ? "?" : out;
}

class Returning {
 public:
  Returning(const std::string& spool, const Target& target, DeliverResult* r)
      : spool_(spool), target_(target), r_(*r), path_(uucp::spool_path(spool.c_str(), "email.failed")) {}

  int run() {
    ReturnedRecord record = read_returned_record(spool_);
    std::string text;
    // Of the ways this can fail, ENOENT alone shows that no failures are left, so the whole record
    // may go. After another error the record must stay, or reports already sent would go out a
    // second time.
    if (!read_spool_locked(path_, &text)) {
      if (errno == ENOENT) forget_other_failures(spool_, record, {});
      return 0;
    }
    std::vector<FailedMessage> messages = failed_messages(text);
    // Used by index beside messages, so both functions must find the same messages in the same
    // order.
    std::vector<Waiting> listed = list_email_failed(text);
    std::set<std::string> keys;
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string key = failure_key(messages[i]);
      keys.insert(key);
      auto it = record.find(key);
      const std::string told = tell_sender(messages[i], key, it == record.end() ? nullptr : &it->second);
      const Waiting& w = listed[i];
      const std::string prefix = "not sent: ";
      // The line below says "not sent to" itself, so a note "not sent: no such user" is cut to "no
      // such user"; a note without that beginning is used whole.
      const std::string reason = w.note.compare(0, prefix.size(), prefix) == 0 ? w.note.substr(prefix.size()) : w.note;
      r_.problems.push_back("not sent to " + w.recipients + " (" + std::to_string(w.size) + " bytes): " + reason +
                            "; " + told + "; it is in " + path_ +
                            ": append it to email.out to send it again, or delete it");
    }
    // Read again: what was noted in this run counts.
    forget_other_failures(spool_, read_returned_record(spool_), keys);
    r_.refused += static_cast<int>(messages.size());
    return static_cast<int>(messages.size());
  }

 private:
  // Sends the report when it has not gone yet; says what the sender knows.
  std::string tell_sender(const FailedMessage& m, const std::string& key, const ReturnState* state) {
    const ReturnAddress to = return_address(m);
    if (!to.why_not.empty()) return "its sender is not told: " + to.why_not;
    // Only a finished report ends here. A state with just its "sending" line goes on and is sent
    // again.
    if (state != nullptr && state->returned) return "its sender " + state->address + " was told on " + state->when;

    const std::vector<std::string> recipients = failed_recipients(m);
    const time_t now = std::time(nullptr);
    FailureReport report;
    report.to = to.address;
    report.recipients = recipients;
    report.reason = m.reason.empty() ? "refused by the remote" : m.reason;
    report.message = original_message(m);
    report.reporting_host = this_host();
    // Made of the key and the host name, with no time or counter in it, so a repeated report gets
    // the same id as the first.
    report.message_id = "torvane-mail." + key + "@" + report.reporting_host;
    report.when = now;

    const std::string about = "the message to " + joined(recipients);
    // After a hang no further report is tried in this run. Nothing is noted for it, so the record
    // stays as it was and the next run takes it up.
    if (r_.mailer_hung) {
      ++r_.failed;
      r_.problems.push_back("the report to " + to.address + " on " + about + " " + kNotTriedAfterHang);
      return "its sender " + to.address + " is not told yet";
    }
    // This line has to be on disk before the hand-over. If it cannot be written nothing is sent,
    // since a stop after sending would leave no trace that the report may have gone.
    if (int e = note_sending(spool_, key, to.address)) {
      ++r_.failed;
      r_.problems.push_back("the report to " + to.address + " on " + about + " was not sent, kept for the next run: " +
                            returned_record_path(spool_) + ": " + std::strerror(e));
      return "its sender " + to.address + " is not told yet";
    }
    std::string error;
    if (int rc = deliver_message(target_, kNullSender, {to.address}, failure_report_text(report), &error)) {
      if (rc == kMailerStopped) r_.mailer_hung = true;
      // A stopped mail command may have taken it: the next run says "again".
      if (rc != kMailerStopped) note_failed(spool_, key, to.address);
      ++r_.failed;
      r_.problems.push_back("the report to " + to.address + " on " + about + " failed, kept for the next run: " +
                            error);
      return "its sender " + to.address + " is not told yet";
    }
    // The report has gone by now, so an error here becomes a problem line but is not counted in
    // failed, and the sender still counts as told.
    if (int e = note_returned(spool_, key, to.address, now))
      r_.problems.push_back("the report to " + to.address + " went, but " + returned_record_path(spool_) +
                            " could not note it (" + std::strerror(e) + "): the next run sends it again");
    // A state that gets this far has no "returned" line, as those left at the top; it stands for a
    // run that stopped in between.
    const char* again = state != nullptr ? " (again: a run before stopped while it sent it, and may have sent it)" : "";
    r_.done.push_back("returned to " + to.address + where_it_went(target_) + " a report that " + about +
                      " was not sent" + again);
    return "its sender " + to.address + " is told now";
  }

  // Held by reference like the two below, so the caller's objects must outlive this one.
  const std::string& spool_;
  const Target& target_;
  DeliverResult& r_;
  const std::string path_;
};

}  // namespace

// The result is dereferenced at once and must not be null.
int return_failed_mail(const std::string& spool, const Target& target, DeliverResult* result) {
  return Returning(spool, target, result).run();
}

std::vector<std::string> return_states(const std::string& spool, const std::string& failed_text) {
  ReturnedRecord record = read_returned_record(spool);
  std::vector<std::string> out;
  for (const FailedMessage& m : failed_messages(failed_text)) {
    const ReturnAddress to = return_address(m);
    auto it = record.find(failure_key(m));
    // The same order as in tell_sender: an address that cannot be used comes before what the
    // record says. A state with only a "sending" line falls through to "not returned yet".
    if (!to.why_not.empty())
      out.push_back("not returned: " + to.why_not);
    else if (it != record.end() && it->second.returned)
      out.push_back("returned to " + it->second.address + " on " + it->second.when);
    else
      out.push_back("not returned yet (deliver sends it)");
  }
  return out;
}

}  // namespace torvane::mail
