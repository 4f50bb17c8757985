// UUCP 'f' protocol: for 7-bit lines with XON/XOFF flow control. Files
// travel as printable characters (coding in f_codec.h) protected by one
// checksum over the whole file; commands are plain text.
//
//   command  <text> CR
//   file     <coded data> "~~" <checksum: 4 lower-case hex digits> CR
//   verdict  the receiver answers every file with a command:
//            "G" good, "R" send it again, "Q" giving up
//
// The receiver asks again (R) after a checksum mismatch and gives up (Q)
// at the third; the sender repeats the file for every R. A file whose end
// never comes (its "~~" damaged on the line, the sender waiting for the
// verdict) counts as a mismatch once the line has been quiet for a while.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/serial/serial.h"
#include "util/files.h"
#include "uucp/f_codec.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/send_source.h"
#include "uucp/spool.h"
#include "uucp/transfer.h"

namespace torvane::uucp {

namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kXon = 0x11;   // flow control, never part of a command
constexpr uint8_t kXoff = 0x13;
constexpr size_t kSendPiece = 8192;   // file bytes coded per write to the line
constexpr size_t kReceiveRead = 512;  // characters per read of the line
constexpr size_t kFileBlock = 65536;  // decoded bytes per write to the file
constexpr int kFileTries = 3;         // transmissions a receive allows
constexpr int kCommandPollMs = 30;
constexpr int kEmptyReadPauseMs = 10;
// A sender writes a file without pauses and then waits for the verdict
// (uucico up to 120 s): this much quiet inside a file means its end marker
// was lost.
constexpr uint64_t kFileQuietMs = 30000;
constexpr char kGood = 'G';
constexpr char kRetry = 'R';
constexpr char kGoodReply[] = "G\r";
constexpr char kRetryReply[] = "R\r";
constexpr char kQuitReply[] = "Q\r";

bool carrier() { return shared().carrier_present.load() != 0; }
uint16_t port() { return shared().com_handle.load(); }

// The name the file was opened under, for messages.
std::string file_name(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[512];
  ssize_t n = ::readlink(link, name, sizeof name - 1);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string();
}


// Up to n characters from the line: what is already there, else one read
// with the port's time-out. 0 with *got 0 after a time-out; the driver's
// error code when the read failed.
int read_line_some(uint8_t* out, size_t n, size_t* got) {
  *got = line_take(out, n);
  if (*got > 0) return 0;
  int rc = platform::serial_read(port(), out, n, got);
  if (rc != 0) return rc;
  // A port without a read time-out returns at once: do not spin.
  if (*got == 0) platform::sleep_ms(kEmptyReadPauseMs);
  return 0;
}

// --- commands

int f_start() { return 0; }

void f_send_command(const char* text) {
  char area[kCommandSize + 1];
  size_t n = strnlen(text, kCommandSize - 1);
  std::memcpy(area, text, n);
  area[n++] = static_cast<char>(kCr);
  line_write(area, n);
}

// A command, or what came of it before the line went quiet for
// kFileQuietMs (empty when nothing came): a command damaged on the line is
// ignored by the remote, which then waits as this side does.
void f_receive_command(char* buffer, size_t capacity) {
  size_t kept = 0;
  uint64_t last_arrival = platform::now_ms();
  for (;;) {
    uint8_t b = 0;
    if (line_take(&b, 1) == 0) {
      if (!line_wait(kCommandPollMs, false, last_arrival + kFileQuietMs) && line_pending() == 0) break;
      continue;
    }
    last_arrival = platform::now_ms();
    // The remote sends printable characters and CR only; a set eighth bit
    // is parity.
    b = static_cast<uint8_t>(b & 0x7F);
    if (b == 0 || b == kXon || b == kXoff) continue;
    // Any other control character is a carriage return damaged on the
    // line: taken as the end, the command gets its answer instead of
    // swallowing the next one while both sides wait.
    if (b < 0x20) {
      // A carriage return before any text is the end of an empty line, not
      // part of the next command.
      if (kept == 0) continue;
      break;
    }
    if (kept + 1 < capacity) buffer[kept++] = static_cast<char>(b);
  }
  buffer[kept] = 0;
}

// --- files

// A command taken in where a verdict was awaited, given back to the line
// with its carriage return for the next command's reader.
void put_back(const char* text, size_t n) {
  uint8_t again[kCommandSize + 1];
  n = n < kCommandSize ? n : kCommandSize;
  std::memcpy(again, text, n);
  again[n] = kCr;
  line_unread(again, n + 1);
}

// One transmission of the whole file; false when the port failed.
bool send_once(SendSource& source, int* read_error) {
  uint16_t checksum = kFChecksumStart;
  static uint8_t piece[kSendPiece];       // main thread only
  static uint8_t coded[2 * kSendPiece];
  for (;;) {
    if (!carrier()) return false;
    ssize_t n = source_read(source, piece, sizeof piece, read_error);
    if (n < 0) return false;
    size_t m = f_encode(piece, static_cast<size_t>(n), coded, &checksum);
    if (m > 0 && line_write(coded, m) != 0) return false;
    if (static_cast<size_t>(n) < sizeof piece) break;
  }
  char marker[kFEndMarkerSize + 1];
  f_end_marker(checksum, marker);
  return line_write(marker, kFEndMarkerSize) == 0;
}

// Sends until the verdict; name is what a failed read is reported under.
int f_send(SendSource& source, const std::string& name) {
  for (;;) {
    int read_error = 0;
    if (!send_once(source, &read_error)) {
      if (read_error != 0)
        show_message("Error %u reading temp file \"%s\"\r\n", static_cast<unsigned>(read_error), name.c_str());
      return 1;
    }
    char reply[kCommandSize] = {};
    receive_command(reply);
    // Quiet after the end marker: the remote did not see it (its "~~"
    // damaged) and waits for more. Another marker ends the file there; its
    // checksum 0 fails the check of data that took in the damaged marker,
    // and the verdict R has the file sent again.
    for (int again = 0; reply[0] == 0 && again < kFileTries; ++again) {
      char marker[kFEndMarkerSize + 1];
      f_end_marker(0, marker);
      if (line_write(marker, kFEndMarkerSize) != 0) break;
      receive_command(reply);
    }
    char verdict = static_cast<char>(reply[0] >= 'a' && reply[0] <= 'z' ? reply[0] - 'a' + 'A' : reply[0]);
    // A verdict is one letter. More text behind it: the carriage return
    // was damaged into a printable character, and what follows is the next
    // command (the receiver's "CY"), put back for its reader.
    size_t length = strnlen(reply, sizeof reply);
    const bool one_letter = verdict == kGood || verdict == kRetry || verdict == 'Q';
    if (length > 2 && one_letter) put_back(reply + 2, length - 2);
    // Several letters and none of the verdicts: the verdict itself was
    // damaged away (its letter turned into a control character) and this is
    // the receiver's next command, "CY" after a good file. It goes back for
    // the verdict's reader instead of being taken as a failed file.
    if (length > 1 && !one_letter) put_back(reply, length);
    if (verdict == kRetry && source_rewind(source)) continue;
    return verdict == kGood ? 0 : 1;
  }
}

int f_send_file(int fd, uint32_t) {
  SendSource source = file_source(fd);
  int rc = f_send(source, file_name(fd));
  ::close(fd);
  return rc;
}

int f_send_record(const SpoolRecord& record) {
  SendSource source = spool_source(record);
  return f_send(source, "email.out");
}

// The remote's hang-up message, DLE and O's: a sender that gives up on a
// file (too many copies asked for) sends it in place of the file. No 'f'
// data character is a control character, so it cannot be part of a file.
constexpr char kHangUp[] = "\x10OOOOOO";
constexpr size_t kHangUpSize = sizeof kHangUp - 1;

// Follows the line for the hang-up message across reads; true once it came.
bool hang_up_in(const uint8_t* in, size_t n, size_t* matched) {
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(in[i] & 0x7F);
    if (c == kHangUp[*matched])
      ++*matched;
    else
      *matched = c == kHangUp[0] ? 1 : 0;
    if (*matched == kHangUpSize) return true;
  }
  return false;
}

// One transmission received into the file. 0: the file's end came (with
// *decoder holding both checksums); 1: carrier lost or the port failed;
// 2: the line went quiet before the end came; 3: the remote hung up.
int receive_once(int fd, FDecoder* decoder, bool* write_ok) {
  *decoder = FDecoder{};
  uint8_t in[kReceiveRead];
  // Decoded bytes gather here and go to the file a block at a time rather
  // than once per read of the line; they are all written before the
  // verdict, which may empty the file for a new transmission.
  static uint8_t block[kFileBlock];  // main thread only
  size_t held = 0;
  auto write_out = [&] {
    if (held > 0 && *write_ok) *write_ok = write_all(fd, block, held) == 0;
    held = 0;
  };
  uint64_t last_arrival = platform::now_ms();
  size_t hang_up_matched = 0;
  for (;;) {
    if (!carrier()) {
      write_out();
      return 1;
    }
    size_t got = 0;
    int rc = read_line_some(in, sizeof in, &got);
    if (rc != 0) {
      write_out();
      show_message("Error %u reading comport\r\n", static_cast<unsigned>(rc));
      return 1;
    }
    if (got == 0) {
      if (platform::now_ms() - last_arrival < kFileQuietMs) continue;
      write_out();
      return 2;
    }
    last_arrival = platform::now_ms();
    if (hang_up_in(in, got, &hang_up_matched)) {
      write_out();
      return 3;
    }
    if (held + got > sizeof block) write_out();  // a read decodes to at most got bytes
    size_t produced = 0;
    size_t used = f_decode(*decoder, in, got, block + held, &produced);
    held += produced;
    if (decoder->done) {
      write_out();
      // What came behind the file is the start of the next command.
      line_unread(in + used, got - used);
      return 0;
    }
  }
}

int f_receive_file(int fd) {
  bool write_ok = true;
  for (int tries = 1;; ++tries) {
    FDecoder d;
    int rc = receive_once(fd, &d, &write_ok);
    if (rc == 1) {
      ::close(fd);
      return 1;
    }
    // The sender gave up and hung up: no verdict is asked for, and the
    // command exchange finds the hang-up as the next command, which ends
    // the call (waiting for a file that will not come would hold it for
    // several quiet periods).
    if (rc == 3) {
      ::close(fd);
      show_message("\r\n The remote hung up during the file\r\n");
      static const uint8_t again[] = {'O', 'O', 'O', 'O', 'O', 'O', 'O', kCr};
      line_unread(again, sizeof again);
      return 1;
    }
    bool whole = false;
    if (rc == 0) {
      uint16_t received = f_received_checksum(d);
      show_message("\r\n Comparing calculated cksum of %u w/ rvcd cksum of %u\r\n",
                   static_cast<unsigned>(d.checksum), static_cast<unsigned>(received));
      whole = d.checksum == received && !d.damaged;
    } else {
      show_message("\r\n No end of file from the remote\r\n");
    }
    if (whole) {
      // A file that could not be stored whole: the sender is told to stop,
      // and the exchange ends the call without a verdict, so the remote
      // keeps the job and offers it again next time.
      if (::close(fd) != 0) write_ok = false;
      if (!write_ok) {
        show_message("\r\n Error writing the received file... quitting\r\n");
        line_write(kQuitReply, 2);
        return 1;
      }
      show_message("\r\n File received successfully\r\n");
      line_write(kGoodReply, 2);
      return 0;
    }
    if (tries >= kFileTries) {
      ::close(fd);
      show_message("\r\n Too many tries on file... quitting\r\n");
      line_write(kQuitReply, 2);
      return 1;
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_ok = false;
    show_message("\r\n Cksum doesn't match... requesting retransmit\r\n");
    line_write(kRetryReply, 2);
  }
}

}  // namespace

const Protocol kProtocolF{'f', f_start, f_send_command, f_receive_command,
                          f_send_file, f_receive_file, f_send_record};

}  // namespace torvane::uucp
