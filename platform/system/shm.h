// Named shared segments. The program names them as the original system did,
// "\sharemem\name"; here they are POSIX shared memory objects "/name".
#pragma once

#include <cstddef>
#include <string>

namespace platform {

struct SharedSegment {
  void* data = nullptr;
  size_t size = 0;
  std::string posix_name;  // "/torvane.75"
};

// "\sharemem\torvane.75" (either slash) -> "/torvane.75": the text after the
// last separator, which is all a POSIX name may hold.
std::string shm_posix_name(const std::string& name);

// Creates a segment of size zero-filled bytes. An existing segment of the
// same name is left alone (it may belong to another copy of the program,
// in a transfer at this moment): EEXIST. 0 on success, else an errno value.
int shm_create(const std::string& name, size_t size, SharedSegment* out);
// Removes a segment's name; 0, or an errno value (ENOENT: there was none).
int shm_remove(const std::string& name);
// Maps an existing segment of at least size bytes (the transfer programs).
int shm_attach(const std::string& name, size_t size, SharedSegment* out);
// Unmaps; with unlink the name is removed as well.
void shm_release(SharedSegment* segment, bool unlink);

// Removes the segments whose POSIX names begin with prefix ("torvane.")
// that no process holds, open or mapped: those of runs that ended without
// removing theirs (killed, or crashed). One a live process holds is left
// alone, whoever made it. The number removed.
int shm_sweep_unheld(const std::string& prefix);

}  // namespace platform
