// The command exchange after the handshake: as master we send what
// email.out lists (S commands with their files) and ask to hang up; as slave
// we take the remote's S commands and refuse R and X.
//
// Roles change on "HN" (the remote refuses our hang-up because it has
// work), and when the remote's "H" finds records of email.out still unsent.
// A "CYM" (the remote has work) is taken as "CY": the remote's work comes
// at our hang-up request.
//
// Every job of email.out (a C record and the file behind it) that the
// remote confirmed is struck from the file when the call ends, however it
// ends, even when the process is ended from elsewhere (spool_keep_at_exit.h);
// the rest stays for the next call (spool_keep.h).
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/system/paths.h"
#include "platform/serial/serial.h"
#include "uucp/call_summary.h"
#include "uucp/conversation.h"
#include "uucp/left_parts.h"
#include "uucp/parts_at_exit.h"
#include "uucp/spool.h"
#include "uucp/spool_failed.h"
#include "uucp/spool_keep.h"
#include "uucp/spool_keep_at_exit.h"
#include "uucp/transfer.h"
#include "platform/system/regular_file.h"
#include "util/text.h"

namespace torvane::uucp {

namespace {

constexpr size_t kLineSize = kMessageSize;
constexpr const char* kHungUp = "Ended normally: both sides agreed to hang up";
constexpr const char* kFileNotStored = "A file did not arrive whole: the call ended, and the remote keeps the file";
constexpr int kCommandRepeats = 3;  // a command sent again when no answer comes
constexpr const char* kRemoteSilent = "The remote stopped answering: the call was ended";

// The settings the port gets while a file comes in: a 30-second read that
// returns as soon as something has arrived.
constexpr DeviceControlBlock kLendingDcb{200, 3000, 0x09, 0x40, 0x04, 0, 0, 0x11, 0x13};
constexpr uint8_t kDtr = 0x01;
constexpr uint8_t kRts = 0x02;
constexpr uint8_t kNothingOff = 0xFF;

bool begins(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool carrier() { return shared().carrier_present.load() != 0; }

// The watchdog closes the port (com_handle 0 first) and clears the carrier
// before it ends the process: a read that came back empty then says nothing
// about the remote.
bool line_still_ours() { return shared().com_handle.load() != 0 && carrier(); }

void cut_at_line_end(char* text) {
  text[std::strcspn(text, "\r\n")] = 0;
}

bool is_marker(const char* line) { return static_cast<uint8_t>(line[0]) == kMarkerByte; }

const char* tag_of(const char* line) {
  return std::strlen(line) > kMarkerTagOffset ? line + kMarkerTagOffset : "";
}

[[noreturn]] void port_failure(const char* format, unsigned error) {
  show_message(format, error);
  set_colour(7, 0);
  platform::exit_process(1);
}

// Step S3: the remote sends a file. False when it did not arrive whole.
//
// uucico gives a file up for good on any CN verdict ("it will never
// succeed"), and mails nobody the message that was in it; none of the ways
// a file fails here is like that (no room, a write error, a line that
// garbled or went quiet). So a file that could not be kept here is refused
// before it comes, with SN4 ("try later"), when its temporary file or its
// entry in email.in cannot be made; one that fails on the way gets no
// verdict at all: the call ends, and the remote sends it again next time.
bool receive_one(Conversation& c, const char* command) {
  IncomingFile file;
  if (create_incoming(&file) != 0 || email_in_add_command(c.email_in, command) != 0) {
    if (file.fd >= 0) {
      ::close(file.fd);
      ::unlink(file.path.c_str());
      part_end(file.path);
    }
    call_summary_received(command, c.email_in, false);
    send_command("SN4");
    return true;
  }

  SharedState& s = shared();
  uint16_t port = s.com_handle.load();
  bool have_dcb = platform::serial_get_dcb(port, &s.saved_dcb) == 0;
  bool have_lc = platform::serial_get_line_control(port, &s.saved_line_control) == 0;
  s.lending_dcb = kLendingDcb;
  s.modem_control_request = ModemControlRequest{kDtr | kRts, kNothingOff, 0};
  if (platform::serial_set_modem_control(port, kDtr | kRts, kNothingOff, &s.modem_control_request.error_word) != 0)
    port_failure("Modem control error [commerr=%d]\r\n", s.modem_control_request.error_word);
  if (platform::serial_set_dcb(port, s.lending_dcb) != 0) {
    show_message("DCB error\r\n");
    set_colour(7, 0);
    platform::exit_process(1);
  }

  send_command("SY");
  int rc = receive_file(file, c.email_in);
  call_summary_received(command, c.email_in, rc == 0);
  if (rc == 0) {
    send_command("CY");
  } else {
    show_message("\r\n\a The file did not arrive whole: no answer is given, and the call ends, so that the "
                 "remote keeps it for the next call\r\n");
    call_summary_end(kFileNotStored);
  }

  if (have_dcb) platform::serial_set_dcb(port, s.saved_dcb);
  if (have_lc) platform::serial_set_line_control(port, s.saved_line_control);
  s.modem_control_request = ModemControlRequest{kDtr, kNothingOff, 0};
  if (platform::serial_set_modem_control(port, kDtr, kNothingOff, &s.modem_control_request.error_word) != 0)
    port_failure("Modem control error [comerr=%d]\r\n", s.modem_control_request.error_word);
  return rc == 0;
}

// Steps of the master and slave loops.
enum class Step { next_line, examine, send_data, verdict, end_of_spool, hang_up, slave };

class Exchange {
 public:
  explicit Exchange(Conversation& c) : c_(c) {}

  ExchangeEnd run() {
    ExchangeEnd end = loop();
    // Ended before the end of email.out: what the remote took goes, the
    // rest stays for the next call.
    if (c_.email_out) {
      close_job(c_.email_out->offset());
      confirmed_jobs_settle([this](const std::vector<SpoolRange>& taken, uint64_t unanswered) {
        c_.email_out->keep_untaken(c_.email_out_path, taken, unanswered);
        return true;
      });
    }
    return end;
  }

 private:
  ExchangeEnd loop() {
    Step step = c_.email_out ? Step::next_line : Step::hang_up;
    for (;;) {
      if (remote_ended_) return ExchangeEnd::ending;
      switch (step) {
        case Step::next_line:  // M2
          step = read_line() ? Step::examine : Step::end_of_spool;
          break;
        case Step::examine:  // M3, M4, M5
          if (!carrier()) return ExchangeEnd::carrier_lost;
          step = examine();
          break;
        case Step::send_data:  // M6
          if (!send_data()) return ExchangeEnd::ending;
          step = Step::verdict;
          break;
        case Step::verdict:  // M7
          step = verdict();
          break;
        case Step::end_of_spool:  // M8
          // A message appended while we read is sent in this call.
          if (c_.email_out) close_job(c_.email_out->offset());
          if (c_.email_out && !confirmed_jobs_settle([this](const std::vector<SpoolRange>& taken, uint64_t) {
                return c_.email_out->finish(c_.email_out_path, taken);
              })) {
            step = Step::next_line;
            break;
          }
          // Not settled (the rewrite failed): the file stays whole for the
          // ending too, which would otherwise delete what the remote did not
          // take along with the rest.
          c_.spool_deleted = c_.email_out->settled();
          c_.email_out_read = std::move(c_.email_out);
          step = Step::hang_up;
          break;
        case Step::hang_up:  // M9
          if (!hang_up()) return ExchangeEnd::ending;
          step = Step::slave;
          break;
        case Step::slave: {  // S1, S2
          if (!carrier()) return ExchangeEnd::carrier_lost;
          int r = slave_once();
          if (r < 0) return ExchangeEnd::ending;
          if (r > 0) step = Step::next_line;
          break;
        }
      }
    }
  }

  bool read_line() {
    if (!c_.email_out) return false;
    line_start_ = c_.email_out->offset();
    return c_.email_out->read_line(line_, sizeof line_) != 0;
  }

  // A job ends where the next C record begins (or the file ends): when the
  // remote took it, its bytes are struck at the end of the call.
  void close_job(uint64_t end) {
    if (job_open_ && job_taken_ && end > job_start_) confirmed_jobs_add(SpoolRange{job_start_, end});
    job_open_ = false;
  }
  void open_job() {
    close_job(line_start_);
    confirmed_jobs_answered();
    job_open_ = true;
    job_taken_ = false;
    file_sent_ = false;
    job_start_ = line_start_;
  }

  // Reads lines until a C marker (with another tag than tag, when given).
  // The jobs passed over stay in the file.
  bool skip_to_command(const char* tag) {
    while (read_line()) {
      if (!is_marker(line_) || line_[1] != 'C') continue;
      close_job(line_start_);
      if (tag == nullptr || strcasecmp(tag_of(line_), tag) != 0) return true;
    }
    return false;
  }

  Step examine() {
    if (!is_marker(line_)) return Step::next_line;
    std::strncpy(tag_, tag_of(line_), sizeof tag_ - 1);
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(line_[1])));
    if (type == 'D' || type == 'X') return exact_data_type() ? Step::send_data : Step::verdict;
    if (type != 'C') return Step::next_line;
    open_job();

    char command[kLineSize];
    if (c_.email_out->read_line(command, sizeof command) == 0) return Step::end_of_spool;
    // A command this side cannot carry through (the remote would answer
    // it with something other than SY or SN, or not at all) would end
    // every call there: the message goes aside unsent.
    if (!sendable_command(command)) {
      show_message("\r\n\a Not an S command: \"%s\"\r\n", command);
      return put_aside("not an S command, which is all this program sends as master");
    }
    call_summary_command(command);
    confirmed_jobs_unanswered(job_start_);
    send_command(command);
    receive_command(reply_);
    // No answer at all ('f' gives up waiting when the line stays quiet): the
    // remote ignored the command as damaged on the line. It is sent again.
    for (int again = 0; reply_[0] == 0 && again < kCommandRepeats; ++again) {
      send_command(command);
      receive_command(reply_);
    }
    // Still nothing: the remote is gone, though the line stays up (a
    // network line whose far end hangs, a modem that keeps its carrier).
    // Each further message would cost as many quiet periods, and our own
    // repeats keep the watchdog from ever seeing an idle line: the call
    // ends here, the message kept for the next one.
    if (reply_[0] == 0 && line_still_ours()) {
      show_message("\r\n No answer from the remote... ending the call\r\n");
      call_summary_end(kRemoteSilent);
      remote_ended_ = true;
      return Step::next_line;
    }
    if (remote_gone()) return Step::next_line;
    switch (classify_refusal(reply_)) {
      case Refusal::already_there:  // the file taken in an earlier call
        confirmed_jobs_answered();
        job_taken_ = true;
        return skip_to_command(nullptr) ? Step::examine : Step::end_of_spool;
      case Refusal::temporary:  // the message stays for another call
        confirmed_jobs_answered();
        return skip_to_command(tag_) ? Step::examine : Step::end_of_spool;
      case Refusal::final:
        confirmed_jobs_answered();
        return put_aside_refused();
      case Refusal::none:
        break;
    }
    if (begins(reply_, "SY")) {
      while (read_line())
        if (is_marker(line_)) return exact_data_type() ? Step::send_data : Step::verdict;
      return Step::end_of_spool;
    }
    return Step::next_line;
  }

  // The remote's answer in reply_ refused the job for good.
  Step put_aside_refused() {
    char reason[kLineSize + 128];
    std::snprintf(reason, sizeof reason, "%.16s from %s: %s", reply_, shared().called_hostname,
                  refusal_reason(reply_));
    return put_aside(reason);
  }

  bool exact_data_type() const { return line_[1] == 'D' || line_[1] == 'X'; }

  // The job just read, and the rest of its message, will never go: they
  // leave email.out for email.failed (struck with the taken jobs at the end
  // of the call). When they cannot be put there, they stay in email.out.
  Step put_aside(const char* why) {
    job_taken_ = false;
    const uint64_t start = job_start_;
    const std::string tag = tag_;
    const bool more = skip_to_command(tag_);
    const uint64_t end = more ? line_start_ : c_.email_out->offset();
    platform::TimeOfDay t = platform::time_of_day();
    char when[40];
    std::snprintf(when, sizeof when, " %04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hours, t.minutes,
                  t.seconds);
    const std::string reason = std::string(why) + when;
    const std::string path = spool_path(shared().workdir, "email.failed");
    if (int e = put_aside_message(path, c_.email_out->fd(), SpoolRange{start, end}, tag, reason)) {
      show_message("\r\n\a Error %u writing \"%s\": the message stays in email.out\r\n", static_cast<unsigned>(e),
                   path.c_str());
    } else {
      confirmed_jobs_add(SpoolRange{start, end});
      show_message("\r\n Message %s will never go (%s): moved to \"%s\"\r\n", tag.c_str(), why, path.c_str());
    }
    return more ? Step::examine : Step::end_of_spool;
  }

  bool send_data() {
    long long bytes = -1;
    int rc = send_record(*c_.email_out, &bytes);
    if (rc < 0) return false;
    file_sent_ = rc == 0;
    call_summary_sent(bytes, file_sent_);
    return true;
  }

  Step verdict() {
    for (;;) {
      show_message("\r\nWaiting for CY or CN\r\n");
      receive_command(reply_);
      if (remote_gone()) return Step::next_line;
      // "CYM" is "CY" with the remote's wish to be master. Roles change
      // only through a hang-up request answered "HN", which this side makes
      // when its spool is done: turning slave at once left both sides
      // waiting for the other's next command until uucico gave up.
      // CN with any reason is a verdict too: waiting on would hang the line.
      if (begins(reply_, "CY") || begins(reply_, "CN")) {
        confirmed_jobs_answered();
        job_taken_ = reply_[1] == 'Y';
        // A file that came whole and still could not be stored (CN5: it
        // could not be moved into place) fails the same way every call;
        // uucico takes such a job as one that will never succeed. The
        // message goes aside with the reason instead of being sent for
        // ever. One that failed on this side stays for another call.
        if (!job_taken_ && file_sent_) return put_aside_refused();
        return Step::next_line;
      }
      // Nothing more came ('f' stops waiting when the line stays quiet), or
      // a C with its second letter damaged: the verdict was damaged on the
      // line, and waiting on would hang the call. The remote confirms a
      // file it stored; over 'f' it has stored one it answered G, which is
      // all this side can go by then.
      if (reply_[0] == 0 || reply_[0] == 'C') {
        // Not when the line is gone: the read then failed, and the job
        // stays rather than be struck unconfirmed.
        job_taken_ = file_sent_ && line_still_ours();
        if (line_still_ours()) confirmed_jobs_answered();
        return Step::next_line;
      }
    }
  }

  // Our hang-up request. True when the remote refused it and we are now
  // slave; false when the conversation ends.
  bool hang_up() {
    send_command("H");
    receive_command(reply_);
    remove_spaces(reply_);
    cut_at_line_end(reply_);
    if (strcasecmp(reply_, "HY") == 0) {
      agree_to_hang_up();
      return false;
    }
    if (strcasecmp(reply_, "HN") == 0) {
      c_.master = false;
      return true;
    }
    return false;
  }

  void agree_to_hang_up() {
    call_summary_end(kHungUp);
    send_command("HY");
    receive_command(reply_);
    if (begins(reply_, "HY")) send_command("HY");
  }

  // One command as slave: 0 stay slave, 1 become master, -1 the end.
  int slave_once() {
    receive_command(reply_);
    if (remote_gone()) return -1;
    // The master silent through several of 'f''s quiet periods: it has
    // ended the call (its hang-up message lost inside a damaged file).
    if (reply_[0] == 0) return ++quiet_waits_ >= kCommandRepeats ? -1 : 0;
    quiet_waits_ = 0;
    if (begins(reply_, "S ")) {
      if (!receive_one(c_, reply_)) return -1;
    } else if (begins(reply_, "R ")) {
      send_command("RN2");
    } else if (begins(reply_, "X ")) {
      send_command("XN");
    } else if (begins(reply_, "H")) {
      tidy_blanks(reply_);
      cut_at_line_end(reply_);
      if (strcasecmp(reply_, "H") != 0) return 0;
      if (c_.email_out) {
        send_command("HN");
        c_.master = true;
        return 1;
      }
      call_summary_end(kHungUp);
      send_command("HY");
      receive_command(reply_);
      if (begins(reply_, "HY")) send_command("HY");
      return -1;
    }
    return 0;
  }

  // The remote's hang-up message ("OOOOOO") where an answer was awaited:
  // uucico ends the call this way after a file or an answer it could not
  // take (too many tries, a damaged checksum or reply). Nothing more will
  // come.
  bool remote_gone() {
    if (std::strncmp(reply_, "OOOOOO", 6) == 0) remote_ended_ = true;
    return remote_ended_;
  }

  Conversation& c_;
  uint64_t line_start_ = 0;        // where the line last read began
  uint64_t job_start_ = 0;
  bool job_open_ = false;
  bool job_taken_ = false;
  bool file_sent_ = false;  // the protocol delivered the last file
  bool remote_ended_ = false;
  int quiet_waits_ = 0;  // empty commands in a row as slave
  char line_[kLineSize] = {};
  char tag_[kLineSize] = {};
  char reply_[kCommandSize] = {};
};

// The right to send email.out, held through the exchange: an exclusive
// flock on the work directory itself (no file of its own that could be left
// behind or deleted under a waiting call), taken without waiting. Only a
// lock held by another call stops this one from sending: where the
// directory cannot be locked at all, the call sends as before, since
// refusing would hold the mail back for good.
class SendLock {
 public:
  explicit SendLock(const std::string& directory) {
    fd_ = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    held_ = fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  }
  ~SendLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace

ExchangeEnd run_command_exchange(Conversation& c) {
  SharedState& s = shared();
  std::string in_path = spool_path(s.workdir, "email.in");
  bool exists = ::access(in_path.c_str(), F_OK) == 0;
  // Only a regular file: the writes of the call would stall in a FIFO that
  // nobody reads.
  int in_error = 0;
  c.email_in = open_regular_file(in_path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600, 0, &in_error);
  if (c.email_in < 0) {
    if (exists)
      show_message("\r\n\a Error %u opening \"%s\" for append\r\n", static_cast<unsigned>(in_error), in_path.c_str());
    else
      show_message("\r\n\a Error %u creating \"%s\"\r\n", static_cast<unsigned>(in_error), in_path.c_str());
    if (in_error == EISDIR || in_error == kNotRegularFile)
      show_message(" \"%s\" is %s\r\n", in_path.c_str(), regular_file_error_text(in_error));
    return ExchangeEnd::ending;
  }

  platform::sleep_ms(1000);

  c.email_out_path = spool_path(s.workdir, "email.out");
  c.master = true;
  // One call at a time sends email.out: two calls from one work directory
  // (two lines, or one started by hand beside cron's) would both send every
  // message, and the remote would deliver each twice. The other call only
  // takes what its remote sends. The lock goes with the process (or at the
  // end of this exchange).
  SendLock send_lock(platform::normalise_path(s.workdir));
  if (!send_lock.held()) {
    show_message("\r\n Another call is sending \"%s\": nothing is sent in this one\r\n", c.email_out_path.c_str());
    return Exchange(c).run();
  }
  // Parts that calls ended by SIGKILL or a power loss left behind: the
  // files themselves come again, whole, from the remote or from email.out.
  if (int swept = sweep_left_parts(platform::normalise_path(s.workdir), in_path))
    show_message("\r\n Deleted %d unfinished temporary file(s) left by an earlier call\r\n", swept);
  // Only a regular file: a FIFO would block the open, a device feed the
  // exchange without end.
  int error = 0;
  int fd = open_regular_file(c.email_out_path.c_str(), O_RDONLY, 0, 0, &error);
  if (fd >= 0) {
    c.email_out = std::make_unique<EmailOut>(fd);
    confirmed_jobs_begin(fd, c.email_out_path);
  }
  else if (error != ENOENT)
    show_message("\r\n\a Error %u opening \"%s\"\r\n", static_cast<unsigned>(error), c.email_out_path.c_str());
  return Exchange(c).run();
}

}  // namespace torvane::uucp
