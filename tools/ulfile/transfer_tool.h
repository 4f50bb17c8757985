// What ulfile and dlfile share: their arguments, the shared segment, the
// port, and running one of the lrzsz programs on it.
//
// The port arrives as an inherited descriptor whose number is the record's
// port handle (the program puts the port there, at descriptor 3, when it
// starts us); that keeps the record the one channel between the two
// programs, as the argument block names nothing but the segment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/system/paths.h"
#include "platform/system/shm.h"
#include "transfer/cancel_sequence.h"
#include "transfer/transfer_request.h"

namespace transfer_tool {

struct Arguments {
  std::vector<std::string> flags;  // the letters after "-" ("b", "k", "X", ...)
  std::string segment;             // after "-@"
  std::string file;                // the one argument without "-", if any
  bool has(const char* flag) const {
    for (const std::string& f : flags)
      if (f == flag) return true;
    return false;
  }
};

inline Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 2 && arg[0] == '-' && arg[1] == '@') {
      a.segment = arg.substr(2);
    } else if (arg.size() > 1 && arg[0] == '-') {
      a.flags.push_back(arg.substr(1));
    } else {
      a.file = arg;
    }
  }
  return a;
}

// The file name of slot 0 as a path on this system.
inline std::string local_path(const char* name) {
  return platform::resolve_path_case_insensitive(platform::normalise_path(name));
}

// The lrzsz program now running, for the stop signal to reach it.
inline std::atomic<pid_t> running_child{-1};
// The user cancelled.
inline std::atomic<bool> stop_forwarded{false};

// Told to stop (the user cancelled): lrzsz is told the same, and it cancels
// on the line with its own sequence before it ends.
inline void forward_stop(int signal_number) {
  stop_forwarded = true;
  pid_t pid = running_child.load();
  if (pid > 0) ::kill(pid, signal_number);
}

// After the user's cancel a sender goes on until it has read the cancel:
// what it sent until then (the buffers of a pty, a modem, a network of file
// data) would reach the screen as noise and scroll the outcome away. The
// line is read until it has been quiet a while; what follows the sender's
// last protocol byte (its last ZDLE or CAN), the remote's own words once its
// sender has stopped, goes back to the terminal. A sender stops in the
// middle of a frame, and the file data up to there (a frame end's CRC, a
// part of the next frame) has no ZDLE in it: the tail begins after the last
// byte that no remote's words hold (a control byte other than those a
// terminal's text uses, or a byte with the top bit set), and at the first
// line end after it, where the remote's words after a stopped sender begin
// ("\r\nTransfer aborted"); the few bytes of file data that look like
// text go. A prompt with characters of the upper half loses what comes
// before its last such character, and a bare prompt with no line end
// before it is not shown (the remote shows it again at the next Enter).
constexpr int kCancelQuietMs = 500;
constexpr int kCancelDrainMs = 10000;
constexpr size_t kCancelTailLimit = 4096;

inline int64_t monotonic_ms();

inline bool words_byte(unsigned char c) {
  return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t' || c == '\b' || c == '\a' || c == 0x1b;
}

// An Xmodem or Ymodem sender stopped in the middle of a block: its cancel
// is taken by the receiver for the rest of the block's data, and the
// receiver, when the block stays short, asks for it again (a NAK, or a
// 'C' before the first) and then waits out its retries on a sender that
// is gone. While the line is drained, such a lone request is answered
// with the cancel, which it then reads where it looks for a block's
// start. A receiver gives a block's next byte up to ten seconds before it
// asks again: while it says nothing but a receiver's answers (an ACK of
// the last whole block among them), the line counts as quiet only after
// longer than that; anything else it says, its own cancel or the remote's
// words, tells that the receiver no longer waits.
constexpr int kMostCancelAnswers = 3;
constexpr int kBlockRequestWaitMs = 11000;

// A receiver's answer alone: ACK, NAK or 'C' (a byte or two).
inline bool lone_block_answer(const char* data, size_t n) {
  if (n == 0 || n > 2) return false;
  for (size_t i = 0; i < n; ++i)
    if (data[i] != '\x06' && data[i] != '\x15' && data[i] != 'C') return false;
  return true;
}

// ... asking for a block (again).
inline bool lone_block_request(const char* data, size_t n) {
  return lone_block_answer(data, n) && std::memchr(data, '\x06', n) == nullptr;
}

inline void write_all(int fd, const char* data, size_t n, bool socket);

inline void drain_after_cancel(int port_fd, std::string* unread, bool answer_requests = false) {
  int answers = 0;
  bool heard = false;  // the line said more than a receiver's answers
  std::string seen = *unread;
  const int64_t end = monotonic_ms() + kCancelDrainMs + (answer_requests ? kBlockRequestWaitMs : 0);
  auto keep_tail = [&seen] {
    size_t at = seen.size();
    while (at > 0 && words_byte(static_cast<unsigned char>(seen[at - 1]))) --at;
    size_t line = seen.find_first_of("\r\n", at);
    seen.erase(0, line == std::string::npos ? seen.size() : line);
    if (seen.size() > kCancelTailLimit) seen.erase(0, seen.size() - kCancelTailLimit);
  };
  keep_tail();
  for (;;) {
    int64_t left = end - monotonic_ms();
    if (left <= 0) break;
    pollfd p{port_fd, POLLIN, 0};
    int quiet = answer_requests && !heard ? kBlockRequestWaitMs : kCancelQuietMs;
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, quiet)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char data[16384];
    ssize_t got = ::read(port_fd, data, sizeof data);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!lone_block_answer(data, static_cast<size_t>(got))) heard = true;
    if (answer_requests && answers < kMostCancelAnswers && lone_block_request(data, static_cast<size_t>(got))) {
      ++answers;
      write_all(port_fd, torvane::kCancelSequence, torvane::kCancelSequenceSize, false);
    }
    seen.append(data, static_cast<size_t>(got));
    keep_tail();
  }
  *unread = seen;
}

// Runs an lrzsz program with the port as its standard input and output and
// its verbose progress on our standard error, which the program reads;
// its exit code, or -1 when it could not run.
// lrzsz's receiver ends its session by answering the sender's ZFIN and
// waiting for the sender's "OO". On a pty the sender's "OO" is often lost:
// lrzsz flushes the line right after writing it, and a pty does not wait
// for the bytes to leave first. The receiver then holds the line for three
// 10-second retries, reading (and throwing away) whatever the remote says
// after the transfer, and a new Zmodem start in that time is swallowed.
// The file is complete and closed before that wait, so once the receiver
// says it is waiting ("ackbibi:", at -vvv) the relay stops reading the
// line, which is left to the terminal with all the remote says next, and
// the receiver is ended as soon as its answer to the ZFIN (its own ZFIN,
// which it writes only after saying the word) has reached the line whole,
// or after this long without it: ended at the word alone, it sometimes had
// not written the answer yet (a loaded machine), and the sender waited a
// minute for it and failed. A Ymodem sender's end of batch is treated
// alike.
constexpr int kClosingGraceMs = 1000;

// The hex header a Zmodem receiver answers the sender's ZFIN with, as
// lrzsz writes it: "**", ZDLE, 'B', the type 08, four position bytes and
// the CRC in hex, then CR and LF (lrzsz sets the LF's top bit). True when
// text holds a whole one.
inline bool holds_zfin_header(const std::string& text) {
  static const std::string start("**\x18" "B08", 6);
  constexpr size_t kHexAfterType = 12;  // four position bytes, two CRC bytes
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    size_t end = at + start.size() + kHexAfterType;
    if (end + 2 > text.size()) return false;
    if (text[end] == '\r' && (text[end + 1] == '\n' || text[end + 1] == '\x8a')) return true;
  }
  return false;
}

// What lrzsz says when all data is through and only the other side's
// last word is awaited: the Zmodem receiver's closing wait, and the
// Ymodem sender's empty name that ends a batch (every data block has been
// acknowledged by then).
// The Zmodem receiver is ended at once (the line is left to the terminal);
// the Ymodem sender still has its empty block to send, and gets a while
// for that and for the far side's answer.
constexpr int kBatchEndGraceMs = 3000;
// How often a sender's progress goes on (see run_on_port), and room for
// what it says meanwhile at the fastest line.
constexpr int kProgressBatchMs = 100;
constexpr int kProgressPipeSize = 1 << 20;

inline int session_over(const std::string& text) {
  if (text.find("ackbibi:") != std::string::npos) return kClosingGraceMs;
  if (text.find("Sending: \r") != std::string::npos || text.find("Sending: \n") != std::string::npos)
    return kBatchEndGraceMs;
  return -1;
}

// A sender's last word on the line, after which only the receiver's answer
// is its business: what the remote says next (its prompt, as its receiver
// has ended) is the terminal's and must stay on the line.
enum class LastWord { kNone, kAnswerFollows, kNothingFollows };

// Xmodem: the EOT of the file; the very next byte on the line is the
// receiver's ACK or NAK, anything after it the remote's. Ymodem: the
// nameless block 0 that ends the batch (it counts once the sender has said its batch
// is over); lrzsz's receiver ends without answering it.
inline LastWord sender_last_word(const std::string& program, const char* data, size_t n) {
  if (program == "sx" && n == 1 && data[0] == '\x04') return LastWord::kAnswerFollows;
  if (program != "sb" || n < 133) return LastWord::kNone;
  size_t block = data[0] == '\x01' ? 128 : data[0] == '\x02' ? 1024 : 0;
  // Block 0 with an empty name (its first data byte zero) ends the batch.
  if (block == 0 || n < block + 5 || data[1] != '\x00' || data[2] != '\xff' || data[3] != 0) return LastWord::kNone;
  return LastWord::kNothingFollows;
}

// The program's channel for the line's bytes (its number in the
// environment): first the bytes it had read from the line before it lent
// it, up to their end; at the end, back the other way, the bytes this
// program read from the line that no transfer program took. -1 when there
// is none.
inline int line_bytes_channel() {
  const char* number = std::getenv(torvane::kTransferBufferedEnv);
  if (number == nullptr || *number == 0) return -1;
  char* end = nullptr;
  long fd = std::strtol(number, &end, 10);
  if (*end != 0 || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
  // The lrzsz program must not hold it: the program learns the end of the
  // returned bytes when this program lets go of it.
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// The bytes the program had read ahead, all of them.
inline std::string take_handed_bytes(int channel) {
  std::string bytes;
  if (channel < 0) return bytes;
  char data[16384];
  for (;;) {
    ssize_t got = ::read(channel, data, sizeof data);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(data, static_cast<size_t>(got));
  }
  return bytes;
}

// Gives the program the line's bytes that are its again, and the channel.
// A program that passed a plain pipe takes nothing back: the write fails.
inline void hand_back(int channel, const std::string& bytes) {
  if (channel < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(channel, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(channel);
}

inline int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes everything; to a socket whose reader has gone, it fails instead of
// raising SIGPIPE.
inline void write_all(int fd, const char* data, size_t n, bool socket = false) {
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Runs an lrzsz program with the port as its standard input and output.
// Its verbose progress (standard error) passes through to ours, which the
// program reads. Its exit code, or -1 when it could not run.
//
// lrzsz has the same fault on our side: its last bytes (the sender's
// "OO", the Ymodem receiver's last ACK) are flushed away before the far
// side reads them, and the far side waits for them. With relay set, the
// program talks to a socket instead and this program copies between the
// socket and the port, so that nothing it writes is flushed away.
//
// What the relay does with the line's bytes before the program reads them
// (it may hold some back, answer the far side itself or change them). It
// says whether it holds bytes that it gives up once the line has been
// quiet for kFilterQuietMs; it is then called with no bytes.
using LineFilter = std::function<bool(const char* data, size_t n, std::string* to_program)>;
constexpr int kFilterQuietMs = 200;

// The relay reads the line until the program has ended; bytes it read
// that the program never took (the remote's prompt, said right after the
// last answer while the program was still on its way out) are put in
// *unread, to go back to the program and onto the screen.
inline int run_program_on_port(int port_fd, const std::vector<std::string>& args, bool relay, bool receiver,
                               void (*in_child)(), const LineFilter& filter, std::string handed,
                               std::string* unread) {
  // Until the program runs, the bytes read ahead are still nobody's.
  *unread = handed;
  struct sigaction action {};
  action.sa_handler = forward_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The program reads our words through a pipe. Killed (or crashed), it
  // runs no clean-up and stops nobody: a word to the gone reader must not
  // end us then, before lrzsz has cancelled on the line and the part is
  // kept; the gone reader is seen below and taken for the user's cancel.
  ::signal(SIGPIPE, SIG_IGN);
  // The program's serial layer keeps the port non-blocking; lrzsz reads
  // with time-outs of its own and wants blocking reads.
  int fl = ::fcntl(port_fd, F_GETFL);
  if (fl < 0) return -1;
  ::fcntl(port_fd, F_SETFL, fl & ~O_NONBLOCK);
  int err[2];
  if (::pipe(err) != 0) return -1;
  int line[2] = {-1, -1};
  if (relay && ::socketpair(AF_UNIX, SOCK_STREAM, 0, line) != 0) return -1;
  int program_line = relay ? line[1] : port_fd;
  // A Zmodem sender's words need no watching (its last ones are the "OO"
  // after the receiver's answer), and its flush at the end reaches only
  // its standard input: it writes the port itself, which spares every
  // block a hop through this program. It still reads the line from us.
  const bool writes_port = relay && !receiver && args[0] == "sz";
  // lrzsz throws away what waits on the line when it starts (the rest of
  // an earlier session); through the relay its flush no longer reaches
  // the port, so it is done here. Every protocol's first word is sent
  // again after that flush, so nothing a sender needs is lost.
  // Only a receiver does so: a sender must see the receiver's first 'C',
  // NAK or ZRINIT, which may well be waiting already.
  // What the program had read ahead of the line waited there too: it goes
  // to the program first, or with the receiver's flush, away.
  if (relay && receiver) {
    ::tcflush(port_fd, TCIFLUSH);
    handed.clear();
  }
  std::vector<std::string> copy = args;
  std::vector<char*> ptrs;
  for (std::string& s : copy) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(program_line, 0);
    ::dup2(writes_port ? port_fd : program_line, 1);
    ::dup2(err[1], 2);
    if (port_fd > 2) ::close(port_fd);
    if (relay) {
      ::close(line[0]);
      ::close(line[1]);
    }
    ::close(err[0]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_DFL);
    if (in_child != nullptr) in_child();
    ::execvp(ptrs[0], ptrs.data());
    int error = errno;
    // The remote's sender or receiver waits for this one, which will not
    // come: told to stop, it does not wait out its retries.
    write_all(1, torvane::kCancelSequence, torvane::kCancelSequenceSize);
    std::fprintf(stderr, "%s: %s\n", ptrs[0], std::strerror(error));
    ::_exit(127);
  }
  unread->clear();
  ::close(err[1]);
  // Our hold on the program's end keeps what it has not read there after
  // it ended, for *unread.
  const int program_end = relay ? line[1] : -1;
  running_child = pid;
  // A stop that came between the fork and the line above found no child
  // to pass it to.
  if (stop_forwarded) ::kill(pid, SIGTERM);
  bool line_open = relay;
  std::string undelivered;  // line bytes the program was gone before it could take
  // Writes the line's bytes for the program; the socket may be full while
  // the program is not reading, and it may end meanwhile (seen by its
  // progress pipe hanging up), when the rest is left for *unread.
  auto to_program = [&](const char* data, size_t n) {
    while (n > 0 && undelivered.empty()) {
      ssize_t w = ::send(line[0], data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w > 0) {
        data += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd room[2] = {{line[0], POLLOUT, 0}, {err[0], 0, 0}};
      if (::poll(room, 2, -1) < 0 && errno != EINTR) return;
      if ((room[1].revents & (POLLHUP | POLLERR)) && !(room[0].revents & POLLOUT)) break;
    }
    undelivered.append(data, n);
  };
  // The socket holds them until the program reads (a relay only: without
  // one, the program reads the port itself).
  if (relay && !handed.empty()) to_program(handed.data(), handed.size());
  std::string tail;  // the last bytes seen, for a word split between reads
  int64_t closing_deadline = -1;
  bool ended_by_us = false;
  bool keep_reading_line = true;
  bool answer_only = false;   // take one byte from the line, the receiver's answer
  bool batch_over = false;    // the Ymodem sender has ended its batch
  bool final_block_sent = false;
  bool progress_now = false;  // the sender's words are read at once, due or not
  bool line_gone = false;     // the port hung up
  bool answer_awaited = false;  // the receiver's closing answer, to pass on before it ends
  std::string program_tail;     // the last bytes a receiver wrote, for that answer
  bool filter_holding = false;
  int64_t last_line_read = 0;
  bool parent_gone = false;  // nobody reads our words any more
  bool sent_to_line = false;  // a sender began: its receiver waits for blocks
  const std::string program = receiver ? std::string() : args[0];
  auto last_word_said = [&] {
    keep_reading_line = false;
    closing_deadline = monotonic_ms();  // ended at once: its data is through
  };
  // A sender tells how far it is once a kilobyte. Passed on line by line,
  // that wakes this program and the one above it for every kilobyte and
  // takes the time from the sender that the line should have: its words
  // wait in the pipe instead and go on together, often enough for the
  // display. A receiver's go on at once: its closing word ends the loan.
  const bool batched = !receiver;
  if (batched) {
    ::fcntl(err[0], F_SETPIPE_SZ, kProgressPipeSize);
    ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
  }
  int64_t progress_due = 0;
  for (;;) {
    int64_t now = monotonic_ms();
    bool read_progress = !batched || now >= progress_due;
    int timeout = -1;
    if (closing_deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(0, closing_deadline - now));
    if (!read_progress) {
      int wait = static_cast<int>(progress_due - now);
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (filter_holding) {
      int wait = static_cast<int>(std::max<int64_t>(0, last_line_read + kFilterQuietMs - now));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    // The last one reports only the end of the program's reading.
    pollfd p[4] = {{err[0], static_cast<short>(read_progress ? POLLIN : 0), 0},
                   {line_open ? line[0] : -1, POLLIN, 0},
                   {line_open && keep_reading_line && !line_gone ? port_fd : -1, POLLIN, 0},
                   {parent_gone ? -1 : 2, 0, 0}};
    int ready = ::poll(p, 4, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (p[3].revents & (POLLERR | POLLHUP)) {
      parent_gone = true;
      forward_stop(SIGTERM);
    }
    if (line_open && (p[1].revents & (POLLIN | POLLHUP))) {
      char data[16384];
      ssize_t got = ::read(line[0], data, sizeof data);
      if (got > 0) {
        sent_to_line = true;
        write_all(port_fd, data, static_cast<size_t>(got));
        if (receiver) {
          program_tail.append(data, static_cast<size_t>(got));
          if (program_tail.size() > 64) program_tail.erase(0, program_tail.size() - 64);
          if (answer_awaited && holds_zfin_header(program_tail))
            closing_deadline = monotonic_ms();
        }
        LastWord word = sender_last_word(program, data, static_cast<size_t>(got));
        final_block_sent = word == LastWord::kNothingFollows;
        // The sender said its batch was over before it wrote that block,
        // but its words wait in the pipe: they are looked at now, before
        // the line is read again, or the remote's answer and what it says
        // after (its prompt) would go to the sender.
        if (final_block_sent && !batch_over) progress_now = true;
        if (word == LastWord::kAnswerFollows) {
          answer_only = true;
          keep_reading_line = true;
        } else if (final_block_sent && batch_over) {
          last_word_said();
        } else if (answer_only) {
          answer_only = false;  // it said more (an EOT again after a NAK is caught above)
          keep_reading_line = true;
        }
      } else if (got == 0 || errno != EINTR) {
        line_open = false;
      }
    }
    if (line_open && keep_reading_line && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char data[16384];
      ssize_t got = ::read(port_fd, data, answer_only ? 1 : sizeof data);
      if (got > 0 && filter) {
        std::string passed;
        filter_holding = filter(data, static_cast<size_t>(got), &passed);
        last_line_read = monotonic_ms();
        to_program(passed.data(), passed.size());
      } else if (got > 0) {
        to_program(data, static_cast<size_t>(got));
      }
      if (got > 0 && answer_only) keep_reading_line = false;
      bool hung_up = (p[2].revents & (POLLHUP | POLLERR)) && got == 0;
      if (hung_up || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // Hung up: nothing more will come, and the program, waiting for
        // the far side, is stopped as if the user had cancelled.
        line_gone = true;
        ::kill(pid, SIGTERM);
      }
    }
    if (filter_holding && line_open && monotonic_ms() >= last_line_read + kFilterQuietMs) {
      std::string passed;
      filter_holding = filter(nullptr, 0, &passed);
      to_program(passed.data(), passed.size());
    }
    if (ready == 0 && closing_deadline >= 0 && monotonic_ms() >= closing_deadline) {
      // The sender's "OO" did not come: the session is over all the same.
      ::kill(pid, SIGKILL);
      ended_by_us = true;
      break;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP)) && !progress_now) continue;
    progress_now = false;
    bool program_ended = false;
    for (;;) {
      char buffer[65536];
      ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        program_ended = true;
        break;
      }
      write_all(2, buffer, static_cast<size_t>(n));
      tail.append(buffer, static_cast<size_t>(n));
      int grace = closing_deadline < 0 ? session_over(tail) : -1;
      if (grace >= 0) {
        closing_deadline = monotonic_ms() + grace;
        keep_reading_line = grace != kClosingGraceMs;
        answer_awaited = grace == kClosingGraceMs;
        // The answer may have gone out just before the word was read.
        if (answer_awaited && holds_zfin_header(program_tail))
          closing_deadline = monotonic_ms();
        batch_over = grace == kBatchEndGraceMs;
        if (batch_over && final_block_sent) last_word_said();
      }
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      if (!batched) break;
    }
    if (program_ended) break;
    progress_due = monotonic_ms() + kProgressBatchMs;
  }
  ::close(err[0]);
  int status = 0;
  int waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // The program is gone: what it wrote last is still on its way to the
  // line, and what it never read of the line waits at its end.
  if (relay) {
    char data[16384];
    ::fcntl(line[0], F_SETFL, ::fcntl(line[0], F_GETFL) | O_NONBLOCK);
    while (line_open) {
      ssize_t got = ::read(line[0], data, sizeof data);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      sent_to_line = true;
      write_all(port_fd, data, static_cast<size_t>(got));
    }
    ::fcntl(program_end, F_SETFL, ::fcntl(program_end, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t got = ::read(program_end, data, sizeof data);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      unread->append(data, static_cast<size_t>(got));
    }
    unread->append(undelivered);
    ::close(line[0]);
    ::close(program_end);
  }
  if (receiver && stop_forwarded && !line_gone) drain_after_cancel(port_fd, unread);
  if (!receiver && stop_forwarded && !line_gone && sent_to_line && (program == "sb" || program == "sx"))
    drain_after_cancel(port_fd, unread, true);
  // The program's serial layer drains the port without waiting: it gets the
  // descriptor back as it lent it.
  ::fcntl(port_fd, F_SETFL, fl);
  running_child = -1;
  if (waited < 0) return -1;
  if (ended_by_us) {
    std::fprintf(stderr, "\nTransfer complete\n");
    return 0;
  }
  if (WIFSIGNALED(status)) std::fprintf(stderr, "%s ended by signal %d\n", ptrs[0], WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// in_child, when given, runs in the child just before the program starts;
// filter, when given, sees what comes from the line (a relay only). The
// line's bytes that the program read ahead come in from it and those left
// over go back to it (line_bytes_channel).
inline int run_on_port(int port_fd, const std::vector<std::string>& args, bool relay, bool receiver,
                       void (*in_child)() = nullptr, const LineFilter& filter = nullptr) {
  int channel = line_bytes_channel();
  std::string unread;
  int rc = run_program_on_port(port_fd, args, relay, receiver, in_child, filter, take_handed_bytes(channel), &unread);
  hand_back(channel, unread);
  return rc;
}

// Opens the segment and checks the port; reports and returns null on error.
inline torvane::TransferRequest* attach(const char* program, const Arguments& a, platform::SharedSegment* segment) {
  if (a.segment.empty()) {
    std::fprintf(stderr, "%s: no shared segment named (-@NAME)\n", program);
    return nullptr;
  }
  int rc = platform::shm_attach(a.segment, torvane::kTransferRequestSize, segment);
  if (rc != 0) {
    std::fprintf(stderr, "%s: shared segment %s: %s\n", program, a.segment.c_str(), std::strerror(rc));
    return nullptr;
  }
  auto* request = static_cast<torvane::TransferRequest*>(segment->data);
  if (::fcntl(request->port_handle, F_GETFD) < 0) {
    std::fprintf(stderr, "%s: no port at descriptor %d\n", program, request->port_handle);
    platform::shm_release(segment, false);
    return nullptr;
  }
  return request;
}

}  // namespace transfer_tool
