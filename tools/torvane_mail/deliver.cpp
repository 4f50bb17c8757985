#include "tools/torvane_mail/deliver.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/torvane_mail/email_in.h"
#include "tools/torvane_mail/envelope.h"
#include "tools/torvane_mail/execute_file.h"
#include "tools/torvane_mail/exit_codes.h"
#include "tools/torvane_mail/list.h"
#include "tools/torvane_mail/return_to_sender.h"
#include "uucp/spool.h"
#include "uucp/spool_lock.h"
#include "util/files.h"

namespace torvane::mail {

namespace {

constexpr size_t kExecuteLimit = 64 * 1024;
constexpr size_t kMessageLimit = size_t{512} << 20;
// A data file no execute file has named for this long is an orphan: the
// remote gave its job up (uucleanup on a UUCP system takes orphaned data
// files after as long).
constexpr time_t kOrphanSeconds = time_t{7} * 24 * 3600;

bool read_all(int fd, std::string* out) {
  out->clear();
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// A descriptor closed at the end of the run (which lets its lock go).
struct Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// One execute file with the entries of the data files it names.
struct Job {
  std::vector<const InEntry*> data;
  const InEntry* input;
  ExecuteFile file;
};

class Delivery {
 public:
  Delivery(const std::string& spool, const Target& target, DeliverResult* r) : spool_(spool), target_(target), r_(*r) {}

  // Under deliver.lock.
  int run() {
    Held in;
    std::string in_path = spool_ + "/email.in";
    in.fd = ::open(in_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) return errno == ENOENT ? kExitOk : problem_exit(in_path, errno);
    if (!snapshot(in.fd, &text_)) return problem_exit(in_path, errno);

    entries_ = parse_email_in(text_);
    for (const InEntry& e : entries_)
      if (!e.file.empty() && !e.destination.empty()) by_name_.emplace(e.destination, &e);
    // The execute files that arrived first: an execute file's failed try
    // before it is then settled with its job instead of reported.
    for (const InEntry& e : entries_)
      if (e.destination.rfind("X.", 0) == 0 && !e.file.empty() && used_.count(&e) == 0) carry_out(e);
    settle_stale_tries();
    for (const InEntry& e : entries_)
      if (e.destination.rfind("X.", 0) == 0 && e.file.empty() && used_.count(&e) == 0) carry_out(e);
    report_waiting();

    if (!removed_.empty() && !rewrite(in.fd, in_path)) return kExitTempFail;
    for (const std::string& f : delete_) ::unlink(f.c_str());
    for (const SetAside& a : set_aside_) put_aside(a);
    for (const InEntry* e : orphans_) put_aside_orphan(*e);
    if (r_.failed > 0) return kExitTempFail;
    if (r_.refused > 0) return kExitDataErr;
    return kExitOk;
  }

 private:
  int problem_exit(const std::string& path, int e) {
    r_.problems.push_back(path + ": " + std::strerror(e));
    return kExitTempFail;
  }

  static bool snapshot(int fd, std::string* out) {
    if (uucp::lock_spool_file(fd, true) != 0) return false;
    bool ok = read_all(fd, out);
    uucp::unlock_spool_file(fd);
    return ok;
  }

  void keep(const InEntry& e, const std::string& why) {
    ++r_.kept;
    r_.problems.push_back("kept " + describe(e) + ": " + why);
  }
  void refuse(const InEntry& e, const std::string& why) {
    ++r_.refused;
    r_.problems.push_back("refused " + describe(e) + ": " + why);
  }
  static std::string describe(const InEntry& e) {
    return e.destination.empty() ? "\"" + e.command + "\"" : e.destination;
  }

  void carry_out(const InEntry& x) {
    if (x.file.empty()) return keep(x, "the execute file did not arrive (no file name in email.in)");
    std::string path = received_file_path(spool_, x.file);
    std::string text;
    if (path.empty()) return refuse(x, "\"" + x.file + "\" is not a temporary file of the spool");
    if (!read_spool_file(path, kExecuteLimit, &text)) return keep(x, "cannot read " + path);
    Job job{{}, nullptr, parse_execute_file(text)};
    std::vector<std::string> names = job.file.files;
    names.push_back(job.file.input);
    // The data files stay with their job, refused or kept, and are not
    // reported again on their own.
    for (const std::string& n : names) {
      auto it = by_name_.find(n);
      if (it != by_name_.end()) named_.insert(it->second);
    }
    std::string why;
    if (!acceptable_job(job.file, &why)) return refuse(x, why);
    for (const std::string& n : names) {
      auto it = by_name_.find(n);
      if (it == by_name_.end() || used_.count(it->second) != 0)
        return keep(x, "its data file " + n + " has not arrived");
      if (n == job.file.input) job.input = it->second;
      job.data.push_back(it->second);
    }
    std::string data_path = received_file_path(spool_, job.input->file);
    std::string message;
    if (data_path.empty()) return refuse(x, "\"" + job.input->file + "\" is not a temporary file of the spool");
    if (!read_spool_file(data_path, kMessageLimit, &message)) return keep(x, "cannot read " + data_path);

    Envelope envelope = read_envelope(message);
    std::string sender = envelope.sender;
    if (sender.empty() && !job.file.user.empty())
      sender = job.file.system.empty() ? job.file.user : job.file.system + "!" + job.file.user;
    if (sender.empty()) sender = "MAILER-DAEMON";
    if (!plain_address(sender)) return refuse(x, "bad sender \"" + sender + "\"");
    std::vector<std::string> to(job.file.command.begin() + 1, job.file.command.end());
    std::string error;
    if (r_.mailer_hung) {
      ++r_.failed;
      r_.problems.push_back("delivery of " + x.destination + " " + kNotTriedAfterHang);
      return;
    }
    if (int rc = deliver_message(target_, sender, to, message.substr(envelope.length), &error)) {
      if (rc == kMailerStopped) r_.mailer_hung = true;
      ++r_.failed;
      r_.problems.push_back("delivery of " + x.destination + " failed, kept for the next run: " + error);
      return;
    }
    ++r_.delivered;
    std::string all;
    for (const std::string& a : to) all += " " + a;
    r_.done.push_back("delivered " + x.destination + " from " + sender + " to" + all);
    removed_.push_back(x);
    delete_.push_back(path);
    used_.insert(&x);
    for (const InEntry* d : job.data) {
      if (!used_.insert(d).second) continue;
      removed_.push_back(*d);
      delete_.push_back(received_file_path(spool_, d->file));
    }
    settle_second_copies(x, x);
    for (const InEntry* d : job.data) settle_second_copies(*d, x);
    settle_failed_tries(x.destination);
    for (const InEntry* d : job.data) settle_failed_tries(d->destination);
  }

  // An entry that is done with: it leaves email.in, and nothing reports it.
  void retire(const InEntry& e) {
    used_.insert(&e);
    named_.insert(&e);
    removed_.push_back(e);
  }

  // A file that failed on the way is an entry without a file name, and the
  // remote sends the file again in a later call. Once a copy of it is
  // delivered, nothing can fill in a failed try any more, which would
  // otherwise be reported as waiting on every run. The last entry stays: the
  // call may be receiving it now.
  void settle_failed_tries(const std::string& destination) {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) {
      const InEntry& e = entries_[i];
      if (!e.file.empty() || e.destination != destination || used_.count(&e) != 0) continue;
      retire(e);
    }
  }

  // A failed try with entries behind it: the program ends the call at a
  // file that fails, so whatever came after it came in a later call. The
  // entry names no file and serves only to report; the remote still owes
  // the file (it got no verdict) and sends it whole on its own, as a new
  // entry that is delivered like any other. Reported in this run, and not
  // again in every run after it. The last entry stays: a call may be
  // receiving it now, or the next call may fill it in.
  void settle_stale_tries() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) {
      const InEntry& e = entries_[i];
      if (!e.file.empty() || used_.count(&e) != 0) continue;
      retire(e);
      r_.done.push_back("settled a failed try of " + describe(e) +
                        ": a later call came after it; the remote keeps the file until it arrives whole");
    }
  }

  // A remote sends a file again when our verdict on it reached it damaged,
  // so one name can arrive twice. Once the job that names it is delivered,
  // nothing will ever name the other copy, which would otherwise wait in
  // email.in for ever. A copy like the one delivered goes with the job; one
  // that differs leaves email.in but keeps its file, set aside under a name
  // that says so, with one message, for a person to look at: no mail is
  // lost on a guess about which copy was right.
  void settle_second_copies(const InEntry& delivered, const InEntry& x) {
    const std::string delivered_path = received_file_path(spool_, delivered.file);
    std::string delivered_text;
    bool readable = read_spool_file(delivered_path, kMessageLimit, &delivered_text);
    auto [first, last] = by_name_.equal_range(delivered.destination);
    for (auto it = first; it != last; ++it) {
      const InEntry* copy = it->second;
      if (copy == &delivered || used_.count(copy) != 0) continue;
      const std::string path = received_file_path(spool_, copy->file);
      if (path.empty()) continue;  // not a file of ours: reported as the entry it is
      std::string text;
      retire(*copy);
      if (readable && read_spool_file(path, kMessageLimit, &text) && text == delivered_text) {
        delete_.push_back(path);
        r_.done.push_back("removed a second copy of " + copy->destination + ", the same as the one delivered with " +
                          x.destination);
      } else {
        set_aside_.push_back(SetAside{path, copy->destination, x.destination});
      }
    }
  }

  struct SetAside {
    std::string path;
    std::string destination;
    std::string delivered_with;
  };

  // After email.in no longer lists the copy.
  void put_aside(const SetAside& a) {
    std::string aside = a.path + ".second-copy";
    std::string where = ::rename(a.path.c_str(), aside.c_str()) == 0 ? aside : a.path;
    r_.problems.push_back("set aside a second copy of " + a.destination + ", which differs from the one delivered with " +
                          a.delivered_with + ": " + where + " is no longer in email.in; look at it by hand");
  }

  // Entries no execute file of this run accounted for.
  void report_waiting() {
    for (const InEntry& e : entries_) {
      if (e.destination.rfind("X.", 0) == 0 || named_.count(&e) != 0) continue;
      if (e.file.empty())
        keep(e, "the file did not arrive (no file name in email.in)");
      else if (e.destination.rfind("D.", 0) == 0 && orphaned(e))
        set_aside_orphan(e);
      else if (e.destination.rfind("D.", 0) == 0)
        keep(e, "no execute file names it yet");
      else
        keep(e, "not mail (" + e.file + ")");
    }
  }

  // A data file whose execute file will not come any more: it arrived over
  // a week ago and calls went on after it (entries lie behind it). A remote
  // that sends a job again sends its data file again too, so the pair that
  // is delivered then settles this copy as a second one; one whose job the
  // remote gave up would otherwise be reported on every run for ever.
  bool orphaned(const InEntry& e) const {
    if (&e == &entries_.back()) return false;
    const std::string path = received_file_path(spool_, e.file);
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const time_t now = std::time(nullptr);
    return now > st.st_mtime && now - st.st_mtime >= kOrphanSeconds;
  }

  // It leaves email.in, and its file is renamed (after the rewrite) to say
  // why: nothing of it is lost, and a person can still deliver it by hand.
  void set_aside_orphan(const InEntry& e) {
    retire(e);
    orphans_.push_back(&e);
  }

  void put_aside_orphan(const InEntry& e) {
    const std::string path = received_file_path(spool_, e.file);
    const std::string aside = path + ".no-execute-file";
    const std::string where = ::rename(path.c_str(), aside.c_str()) == 0 ? aside : path;
    r_.problems.push_back("set aside " + e.destination + ": no execute file has named it for a week: " + where +
                          " is no longer in email.in; look at it by hand");
  }

  // email.in without the delivered jobs, written over itself under the
  // program's lock; what the program appended since the snapshot stays.
  bool rewrite(int fd, const std::string& path) {
    if (uucp::lock_spool_file(fd, true) != 0) return problem_exit(path, errno) == kExitOk;
    std::string now;
    bool ok = read_all(fd, &now);
    if (ok && now.compare(0, text_.size(), text_) != 0) {
      r_.problems.push_back(path + " changed under the lock; it is left as it is, and the messages above will be "
                            "delivered again by the next run");
      ok = false;
    } else if (ok) {
      std::string rest = without_entries(text_, removed_) + now.substr(text_.size());
      ok = ::pwrite(fd, rest.data(), rest.size(), 0) == static_cast<ssize_t>(rest.size()) &&
           ::ftruncate(fd, static_cast<off_t>(rest.size())) == 0 && ::fsync(fd) == 0;
      if (!ok) r_.problems.push_back(path + ": " + std::strerror(errno));
    }
    uucp::unlock_spool_file(fd);
    if (!ok) {
      delete_.clear();
      set_aside_.clear();
      orphans_.clear();
    }
    return ok;
  }

  const std::string& spool_;
  const Target& target_;
  DeliverResult& r_;
  std::string text_;
  std::vector<InEntry> entries_;
  std::multimap<std::string, const InEntry*> by_name_;
  std::set<const InEntry*> used_;
  std::set<const InEntry*> named_;
  std::vector<InEntry> removed_;
  std::vector<std::string> delete_;
  std::vector<SetAside> set_aside_;
  std::vector<const InEntry*> orphans_;
};

}  // namespace

const char* const kNotTriedAfterHang = "kept for the next run: not tried, the mail command hung on an earlier message";

bool read_spool_file(const std::string& path, size_t limit, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit &&
            read_all(fd, out);
  ::close(fd);
  return ok;
}

int deliver_spool(const std::string& spool, const Target& target, DeliverResult* result) {
  Held lock;
  std::string lock_path = spool + "/deliver.lock";
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0 || uucp::lock_spool_file(lock.fd, true) != 0) {
    result->problems.push_back(lock_path + ": " + std::strerror(errno));
    return kExitTempFail;
  }
  int rc = Delivery(spool, target, result).run();
  // The messages that never went are told of on every run, and their
  // senders once; a report that could not be sent makes the run a failed
  // one, to be tried again.
  const int failed_before = result->failed;
  if (return_failed_mail(spool, target, result) > 0 && rc == kExitOk) rc = kExitDataErr;
  if (result->failed > failed_before) rc = kExitTempFail;
  return rc;
}

}  // namespace torvane::mail
