#include "uucp/spool_keep_at_exit.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/system/exit.h"
#include "uucp/spool_lock.h"

namespace torvane::uucp {

namespace {

struct ConfirmedJobs {
  bool reading = false;  // a call reads email.out
  bool settled = false;  // struck (or left as it should be) already
  std::string path;
  FileIdentity file;     // the file the call reads, not a newer one of its name
  std::vector<SpoolRange> taken;
  uint64_t unanswered = kNoUnansweredJob;
};

// Held through a strike, so that the call's ending on the main thread and
// an end of the process on another never rewrite the file both. Always taken
// before the file's own lock.
std::mutex jobs_mutex;
ConfirmedJobs jobs;

}  // namespace

void confirmed_jobs_begin(int fd, const std::string& path) {
  static std::once_flag arranged;
  std::call_once(arranged, [] { platform::at_exit_process(strike_confirmed_jobs_now); });
  std::lock_guard<std::mutex> lock(jobs_mutex);
  jobs = ConfirmedJobs{true, false, path, identity_of(fd), {}, kNoUnansweredJob};
}

void confirmed_jobs_add(const SpoolRange& job) {
  std::lock_guard<std::mutex> lock(jobs_mutex);
  jobs.taken.push_back(job);
}

void confirmed_jobs_unanswered(uint64_t start) {
  std::lock_guard<std::mutex> lock(jobs_mutex);
  jobs.unanswered = start;
}

void confirmed_jobs_answered() {
  std::lock_guard<std::mutex> lock(jobs_mutex);
  jobs.unanswered = kNoUnansweredJob;
}

bool confirmed_jobs_settle(const std::function<bool(const std::vector<SpoolRange>&, uint64_t unanswered)>& strike) {
  std::lock_guard<std::mutex> lock(jobs_mutex);
  if (jobs.settled) return true;
  if (!strike(jobs.taken, jobs.unanswered)) return false;
  jobs.settled = true;
  return true;
}

void strike_confirmed_jobs_now() {
  std::lock_guard<std::mutex> lock(jobs_mutex);
  if (!jobs.reading || jobs.settled) return;
  jobs.settled = true;
  if (jobs.taken.empty() && jobs.unanswered == kNoUnansweredJob) return;
  // A descriptor of its own: the call's may be closed or reused by now, and
  // its lock is the call's (flock locks belong to the open file, so a lock
  // taken on the call's descriptor would not keep the call's reads out).
  int fd = ::open(jobs.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (same_file(identity_of(fd), jobs.file) && lock_spool_file(fd, true) == 0) {
    keep_untaken_locked(fd, jobs.path, jobs.taken, jobs.unanswered);
    unlock_spool_file(fd);
  }
  ::close(fd);
}

}  // namespace torvane::uucp
