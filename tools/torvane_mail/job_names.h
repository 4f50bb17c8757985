// UUCP job names for the files of one message, as the remote's uucico
// expects them from a system that sends it work:
//   D.<host><grade><seq>   the data file (the message)
//   X.<host><grade><seq>   the execute file (what to run with it)
// <host> is the first 7 characters of our UUCP name, <seq> four characters
// of 0-9A-Za-z (14,776,336 names) from a counter kept per spool directory in
// the file SEQF, under a lock, so that two messages never share a name.
#pragma once

#include <string>

namespace torvane::mail {

constexpr char kGrade = 'N';
constexpr int kSequenceLength = 4;

// The four characters of a sequence number (modulo 62^4).
std::string sequence_text(long number);

// "D." or "X." (prefix), host, grade and the sequence characters.
std::string job_name(const char* prefix, const std::string& host, long number);

// Takes count numbers from spool/SEQF (created 0600 at 1): the first one in
// *first. 0 or errno's value.
int take_sequence_numbers(const std::string& spool, int count, long* first);

}  // namespace torvane::mail
