// What of email.out stays after a call: the records the remote has taken go,
// everything else stays for the next call. A job (a C record with the data
// record behind it) counts as taken once the remote has confirmed its file;
// a job refused, failed, left without a verdict or never reached stays, and
// so does whatever the mail software appended during the call. A call that
// ended early (the remote gave up on a file and hung up) thus neither loses
// the mail it did not send nor sends again the mail it did.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace torvane::uucp {

// Bytes [start, end) of email.out, one taken job.
struct SpoolRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// No job was left waiting for the remote's answer when the call ended.
constexpr uint64_t kNoUnansweredJob = std::numeric_limits<uint64_t>::max();

// Rewrites the file that fd reads (open on path) without the ranges
// (ascending, not overlapping), the caller holding the exclusive spool lock
// on fd. unanswered is where the C record of a job begins whose command or
// file the remote never answered (the call ended while it waited): that job
// and the records of its message behind it (the same tag) move to the end of
// the file, behind whatever else is kept, so that the next call sends the
// other mail before it comes to that job again, and one job the remote
// cannot answer never stops every call at the same place. Nothing is done when path no longer names that file. The new file
// takes the old one's place by a rename, so that a writer waiting for the
// lock finds the new file (open_locked_for_append); when no record is left
// (no marker byte), the file is deleted instead. 0 on success, else errno's
// value, the file then left as it was.
int keep_untaken_locked(int fd, const std::string& path, const std::vector<SpoolRange>& taken,
                        uint64_t unanswered = kNoUnansweredJob);

// The end of the message whose C record begins at start in the file fd reads:
// where the next C record with another tag begins, or the file's size.
uint64_t message_end(int fd, uint64_t start);

}  // namespace torvane::uucp
