// What one UUCP conversation did, told on the user's normal screen once the
// program has ended after it: the remote's name, the protocol, the files
// sent and received with their sizes, and how the conversation ended or
// why it failed. The program never returns to the terminal after a call,
// and the full screen that showed the call goes away with it; this is what
// stays.
//
// The conversation fills the record as it goes; whichever thread ends the
// process (the conversation's own end, the watchdog, a fatal line error)
// prints it, so a call that is cut short still says how far it came.
#pragma once

#include <string>

namespace torvane::uucp {

// A new record for the call with this remote.
void call_summary_begin(const char* remote);
void call_summary_protocol(char letter);
// The S command about to be sent; the file sent next is listed under its
// destination name.
void call_summary_command(const char* command);
// The file sent for the last command: bytes is its size (-1 unknown).
void call_summary_sent(long long bytes, bool ok);
// A file the remote sent for its S command; email_in is the spool file
// whose last line names the copy received (when ok).
void call_summary_received(const char* command, int email_in, bool ok);
// How the conversation ended (normally, or the reason it failed).
void call_summary_end(const std::string& how);
bool call_summary_ended();

// The report, lines ended by "\r\n" (the terminal may still be raw).
std::string call_summary_text();

// From now on, every end of the process prints the report after the
// user's terminal is restored, and writes it to the file named by the
// environment variable TORVANE_CALL_SUMMARY when that is set (make run
// reads it to tell the end of a call from a failure).
void call_summary_show_at_exit();

}  // namespace torvane::uucp
