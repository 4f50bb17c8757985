// One long UUCP call as a user makes it: many mails of mixed sizes each
// way, perhaps one large one, over a LineRelay that may damage the line,
// with the real uucico on the far side and the real watchdog on ours. The
// program's port is the relay's pty slave, set up with XON/XOFF as the
// program's own port set-up leaves it; or a network line to the real
// ser2net serving the relay's pty as its serial port.
//
// A call the remote ends early (uucico gives up on a file after its own
// number of tries and hangs up) leaves the rest in both spools; when the
// plan allows more calls, the next call is made the same way, until both
// spools are empty. Every mail must still arrive once over all of them.
#pragma once

#include <cstddef>
#include <string>

#include "tests/uucp/line_relay.h"

namespace torvane_test {

struct CallPlan {
  char letter = 'g';
  int mails_out = 0;
  int mails_back = 0;
  size_t max_size = 0;     // the mails are 0 to max_size bytes
  size_t large_out = 0;    // one more mail of this size each way (0: none)
  size_t large_back = 0;
  // The large mails hold, between stretches of random bytes, the runs a
  // line's own coding treats apart: 0xFF (telnet's IAC) alone and in
  // commands, CR LF, CR NUL, NUL and DLE.
  bool large_awkward = false;
  LineFaults to_remote;
  LineFaults to_program;
  int uucp_timeout = 4;    // the watchdog's sample in seconds
  int time_limit_s = 600;
  unsigned seed = 1;
  int calls = 1;           // calls the mails may take
  int remote_f_retries = -1;  // uucico's 'f' copies again before it gives up (-1: its own 2)
  // Our line: "" the relay's pty; "rfc2217", "telnet" or "tcp": a network
  // line to the real ser2net, whose serial port is the relay's pty.
  std::string network;
  // On a network line: once this many bytes have gone towards the remote
  // in the first call, ser2net is killed (the connection reset in the
  // middle of a file); the remote is hung up, and the next call goes
  // through a new ser2net (0: no drop).
  unsigned long long drop_connection_at = 0;
  bool drop_counts_back = false;  // the bytes counted are those towards us
};

struct CallFigures {
  bool ran = false;          // false: uucico is not available (see skip)
  std::string skip;
  int exit_status = -1;      // -1: the call had to be ended from outside
  bool ended_cleanly = false;
  int out_delivered = 0;     // mails that reached the remote's rmail whole, once
  int back_arrived = 0;      // mails that arrived whole, once
  std::string problems;      // what went wrong, mail by mail
  unsigned long long bytes_out = 0;  // mail bytes each way
  unsigned long long bytes_back = 0;
  int calls = 0;             // calls made
  double seconds = 0;        // the calls together
  double cpu_seconds = 0;    // our side's CPU time for the call (user + system)
  // uucico's count of files sent again, over the calls: its "sending" are
  // our R's, its "receiving" its own.
  int remote_retries_sending = 0;
  int remote_retries_receiving = 0;
  int data_again = 0;  // data files of the remote's that came a second time
  // The call whose connection was reset: how it ended (-1 no such call;
  // returned: run_uucp came back instead of the process being ended).
  int exit_status_at_drop = -1;
  bool returned_at_drop = false;
  RelayCounts line_to_remote;
  RelayCounts line_to_program;
  std::string screen;        // the conversation's screen, its last rows
  std::string errors;        // what the calls wrote to standard error (network lines)
  std::string remote_log;    // the end of uucico's Log
};

CallFigures run_long_call(const CallPlan& plan);

// One line of figures for the report.
std::string describe(const CallPlan& plan, const CallFigures& f);

}  // namespace torvane_test
