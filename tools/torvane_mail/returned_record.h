// email.failed.returned, beside email.failed: which failures of
// email.failed their senders were told of. Only deliver writes it (under
// deliver.lock); one line per step, appended and synced:
//   sending <key> <address>            before the report is handed over
//   returned <key> <address> <date>    once the mail system took it
//   failed <key> <address>             when it did not take it
// The key is failure_key() of the message. A "sending" line without its
// "returned" line is a run that stopped in between: the report is sent
// again, under the same Message-Id, so a duplicate is recognisable as one.
#pragma once

#include <map>
#include <set>
#include <string>

namespace torvane::mail {

struct ReturnState {
  bool returned = false;  // false: only a "sending" line
  std::string address;
  std::string when;  // of the "returned" line
};

using ReturnedRecord = std::map<std::string, ReturnState>;

std::string returned_record_path(const std::string& spool);

// What the file says; empty when there is none.
ReturnedRecord read_returned_record(const std::string& spool);

// Appends one line and syncs it; 0 or errno's value.
int note_sending(const std::string& spool, const std::string& key, const std::string& address);
int note_failed(const std::string& spool, const std::string& key, const std::string& address);
int note_returned(const std::string& spool, const std::string& key, const std::string& address, time_t when);

// Rewrites the file with the keys in keep only (the failures still in
// email.failed), when it holds others; the file goes when none is left.
void forget_other_failures(const std::string& spool, const ReturnedRecord& record, const std::set<std::string>& keep);

}  // namespace torvane::mail
