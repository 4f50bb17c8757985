// The temporary files of the file being moved (the part of a file coming in,
// the copy of a record going out) are deleted by whoever ends the process
// first: the call's own steps when the transfer fails, or every other end
// (the watchdog on a dead line or a lost carrier, a protocol's fatal end).
// A part left behind would fill the work directory call after call, and
// look like mail to whatever reads it; the file itself comes again, whole,
// in a later call (the remote keeps a job it got no verdict on).
//
// An end that runs nothing (SIGKILL, a power loss) leaves the part: the
// next call sweeps it (left_parts.h). So that a sweep never takes a part in
// use, each part is held under an exclusive flock from its creation until it
// is no part any more, through a descriptor of its own (the protocol closes
// the file's descriptor before the file is listed); the kernel lets the lock
// go when the process ends in any way.
#pragma once

#include <functional>
#include <string>

namespace torvane::uucp {

// path, just created and open as fd, is a part from now on. The first one
// in a process arranges the deletion at the process's end. False when the
// path no longer names fd once the lock is held (a sweep took the new file
// before it was locked): the caller makes another.
bool part_begin(const std::string& path, int fd);
// path is no part any more (deleted, or kept as a whole file).
void part_end(const std::string& path);
// Runs keep (which lists the file as arrived) so that the end of the process
// cannot delete the file in between: when keep returns true the file is no
// part any more. keep's result.
bool part_keep(const std::string& path, const std::function<bool()>& keep);

}  // namespace torvane::uucp
