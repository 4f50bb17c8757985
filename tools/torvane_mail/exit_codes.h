// The exit codes of torvane-mail: those a mail transfer agent expects from a
// pipe transport (sendmail's sysexits), so that it bounces what can never
// be sent and retries what cannot be written now.
#pragma once

namespace torvane::mail {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;     // EX_USAGE: wrong command line
constexpr int kExitDataErr = 65;   // EX_DATAERR: the message or an address cannot be carried
constexpr int kExitTempFail = 75;  // EX_TEMPFAIL: cannot write now; try again later

}  // namespace torvane::mail
