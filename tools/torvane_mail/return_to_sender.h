// deliver's other half: each message the remote refused for good (the
// program moved it to email.failed) goes back to its sender as a
// delivery-failure report, once, from the null sender so that no report
// is ever answered by another. email.failed itself is left as it is: list
// and deliver go on telling of each message there until someone sends it
// again or deletes it. What was returned is noted in
// email.failed.returned.
//
// With --mbox or --maildir there is no mail system to send the report
// with: it is written into that mailbox, where the mail of this UUCP link
// is read.
#pragma once

#include <string>
#include <vector>

#include "tools/torvane_mail/deliver.h"
#include "tools/torvane_mail/mail_targets.h"

namespace torvane::mail {

// Run under deliver.lock. Adds one problem line per message in
// email.failed and one done line per report sent; counts the messages as
// refused and the reports that could not be sent as failed. Returns the
// number of messages in email.failed.
int return_failed_mail(const std::string& spool, const Target& target, DeliverResult* result);

// For list, one per message of failed_text (in the order of
// list_email_failed): whether its sender was told. "returned to X on
// DATE", "not returned: why", "not returned yet".
std::vector<std::string> return_states(const std::string& spool, const std::string& failed_text);

}  // namespace torvane::mail
