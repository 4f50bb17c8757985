#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console/output.h"
#include "core/line_handover.h"
#include "core/shared_state.h"
#include "platform/system/paths.h"
#include "platform/system/process.h"
#include "platform/serial/serial.h"
#include "platform/system/shm.h"
#include "serial/port.h"
#include "terminal/display_thread.h"
#include "transfer/cancel_sequence.h"
#include "transfer/transfer_at_exit.h"
#include "transfer/transfer_request.h"
#include "transfer/transfer_watch.h"

namespace torvane {

namespace {

struct ProtocolOptions {
  char letter;
  const char* format;
};

constexpr ProtocolOptions kUploadOptions[] = {
    {'Z', "-b -@%s dummynam."},       {'Y', "-b -k -@%s dummynam."},    {'G', "-b -k -@%s dummynam."},
    {'1', "-b -k -X -@%s dummynam."}, {'X', "-b -X -@%s dummynam."},    {'C', "-b -X -@%s dummynam."},
};

constexpr ProtocolOptions kDownloadOptions[] = {
    {'R', "-b -u -@%s"},    {'Z', "-b -u -@%s"},    {'Y', "-b -u -k -@%s"}, {'G', "-b -u -k -@%s"},
    {'1', "-b -u -k -@%s"}, {'X', "-b -u -c -@%s"}, {'C', "-b -u -c -@%s"},
};

// The lending block and the modem-control "on" mask for one direction.
struct Lending {
  DeviceControlBlock dcb;
  uint8_t on_mask;
};

constexpr Lending kUploadLending = {{200, 3000, 0x09, 0x40, 0x04, 0, 0, 0x11, 0x13}, 0x03};
constexpr Lending kDownloadLending = {{100, 500, 0x41, 0x40, 0x04, 0, 0, 0, 0}, 0x01};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The download directory: the configured text upper-cased (the setting
// keeps that form), read as a path here and matched against what exists
// without regard to case. Every directory along it is made; those that
// exist already are fine.
std::string prepare_download_directory() {
  SharedState& s = shared();
  upper_case(s.dldir);
  std::string dir = platform::resolve_path_case_insensitive(platform::normalise_path(s.dldir));
  std::error_code ignored;
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/') std::filesystem::create_directory(dir.substr(0, i), ignored);
  }
  std::filesystem::create_directory(dir, ignored);
  return dir;
}

// Why the download directory cannot take the files ("" when it can): it
// could not be made, is no directory, or may not be written.
std::string unusable_directory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

// A sender that waits for a receiver which will not come is told to stop,
// and so is a receiver that waits for a sender; otherwise it holds the
// remote until its own time-out.
void cancel_sender(uint16_t handle) {
  size_t written = 0;
  platform::serial_write(handle, reinterpret_cast<const uint8_t*>(kCancelSequence), kCancelSequenceSize, &written);
}

// Where files from remote systems land: the download directory and the
// UUCP work directory (the current directory is never searched anyway). A
// transfer program is never taken from one of them.
std::vector<std::string> landing_directories(const std::string& download_dir) {
  std::vector<std::string> dirs;
  if (!download_dir.empty()) dirs.push_back(download_dir);
  SharedState& s = shared();
  if (s.workdir[0] != 0)
    dirs.push_back(platform::resolve_path_case_insensitive(platform::normalise_path(s.workdir)));
  return dirs;
}

// The remote's bytes that the transfer program read from the line after
// its transfer (it reads until its lrzsz has ended, and the remote often
// speaks first) and gave back: shown and matched as if the display thread
// had read them, which stays aside meanwhile, so that they come before the
// line's next bytes.
void show_returned_bytes(const std::string& bytes) {
  SharedState& s = shared();
  if (bytes.empty() || s.discard_received) return;
  std::unique_ptr<uint8_t[]> block(new uint8_t[kDisplayBlockLimit + 1]);
  std::unique_ptr<uint8_t[]> display(new uint8_t[kDisplayBufferSize]);
  for (size_t at = 0; at < bytes.size(); at += kDisplayBlockLimit) {
    size_t n = std::min(kDisplayBlockLimit, bytes.size() - at);
    std::memcpy(block.get(), bytes.data() + at, n);
    if (display_process_block(block.get(), n, display.get())) {
      // A Zmodem start among them is not taken up: the display thread
      // may be waiting to go on (a download from the keyboard), and a
      // download started now would share the line with it. What follows
      // the start is dropped, as the display thread drops the rest of its
      // block there; the user can still start the download with PgDn.
      s.auto_zmodem_pending = 0;
      return;
    }
  }
}

int run_transfer(bool upload, const char* name) {
  SharedState& s = shared();
  std::string segment_name = transfer_segment_name(platform::time_of_day());
  platform::SharedSegment segment;
  if (create_transfer_segment(&segment_name, &segment) != 0) {
    print_error_line("Error - can't allocate shared segment '%s'\r\n", segment_name.c_str());
    // The remote's side has most often started already.
    cancel_sender(s.com_handle);
    return 1;
  }
  transfer_segment_made(segment_name);
  auto* request = static_cast<TransferRequest*>(segment.data);
  std::memset(request, 0, sizeof *request);
  request->port_handle = static_cast<uint16_t>(kTransferPortFd);
  std::snprintf(request->file_names[0], kTransferNameSize, "%s", name);

  uint16_t handle = s.com_handle;
  platform::serial_get_dcb(handle, &s.saved_dcb);
  platform::serial_get_line_control(handle, &s.saved_line_control);

  const Lending& lending = upload ? kUploadLending : kDownloadLending;
  int result = 1;
  std::string run_dir;
  s.modem_control_request = {lending.on_mask, 0xFF, 0};
  if (platform::serial_set_modem_control(handle, lending.on_mask, 0xFF, &s.modem_control_request.error_word) != 0) {
    print_error_line("Modem control error [commerr=%d]\r\n", s.modem_control_request.error_word);
    goto take_back;
  }
  s.lending_dcb = lending.dcb;
  if (platform::serial_set_dcb(handle, s.lending_dcb) != 0) goto take_back;
  {
    char letter = upper(s.transfer_protocol);
    std::string options = transfer_options(upload, letter, segment_name);
    if (options.empty()) goto take_back;
    request->protocol = letter;

    // The program is looked up where this program was installed and on
    // PATH, never in the current or the download directory, whatever
    // directory is current: a remote can put a file named dlfile there.
    std::string program = upload ? "ulfile.exe" : "dlfile.exe";
    if (!upload && s.dldir[0] != 0) {
      run_dir = prepare_download_directory();
      std::string why = unusable_directory(run_dir);
      if (!why.empty()) {
        show_message("\r\n");
        show_name(" Transfer failed: the download directory " + run_dir + ": " + why);
        show_message("\r\n");
        cancel_sender(handle);
        goto take_back;
      }
    }
    if (!upload && s.debug_mode) show_message("\r\n<< about to call \"%s\" >>\r\n", program.c_str());

    take_line(s.display_suspended);
    std::string block = transfer_argument_block(program, options);
    std::string file = platform::find_program(program, landing_directories(run_dir));
    auto backend = platform::serial_backend(handle);
    int port_fd = backend ? backend->child_fd() : -1;
    TransferWatch watch;
    watch.upload = upload;
    watch.letter = letter;
    watch.program = program;
    watch.name = name;
    watch.directory = run_dir;
    // What the program read ahead of the line is the transfer program's:
    // the remote's first word may be among it.
    if (backend && port_fd >= 0) backend->take_buffered(&watch.buffered);
    // No transfer program runs: the remote's sender or receiver, started
    // already more often than not, is told so before the line goes back.
    if (file.empty() || port_fd < 0) {
      cancel_sender(handle);
      give_line_back(s.display_suspended);
      show_message("\r\n Transfer failed: %s\r\n", file.empty() ? (program + " not found").c_str()
                                                                 : "the line cannot be lent");
      goto take_back;
    }
    platform::ProgramResult ran;
    if (watch_transfer(file, transfer_argument_vector(block), port_fd, &watch, &ran) != 0) {
      cancel_sender(handle);
      give_line_back(s.display_suspended);
      goto take_back;
    }
    s.exec_results = {static_cast<uint16_t>(ran.termination), static_cast<uint16_t>(ran.result)};
    result = request->status == 1 ? 0 : 1;
    // The outcome, then what the remote said after the transfer (its
    // prompt), then whatever the line holds: the display thread stays off
    // the line until both are out.
    show_outcome(watch, ran, result == 0);
    show_returned_bytes(watch.returned);
    // A transfer program that was killed may have gone before its lrzsz
    // said anything on the line (or before it started one): the remote's
    // side would wait out its retries. Where its lrzsz did cancel, the
    // remote's shell gets the sequence, whose backspaces wipe the CANs.
    if (ran.termination != 0) cancel_sender(handle);
    give_line_back(s.display_suspended);
  }

take_back:
  // The download directory was the child's alone: the program's own
  // current directory never changed, so there is nothing to go back to.
  platform::serial_set_dcb(handle, s.saved_dcb);
  platform::serial_set_line_control(handle, s.saved_line_control);
  s.modem_control_request = {0x01, 0xFF, 0};
  if (platform::serial_set_modem_control(handle, 0x01, 0xFF, &s.modem_control_request.error_word) != 0) {
    if (upload)
      print_error_line("Modem control error [comerr=%d]\r\n", s.modem_control_request.error_word);
    else
      print_error_line("Modem control error on [comerr=%d]\r\n", s.modem_control_request.error_word);
    result = 1;
  }
  platform::serial_start_transmit(handle);
  send_byte(0x11);
  send_byte(0x0D);
  send_byte(0x0A);

  transfer_done_signal();
  platform::shm_release(&segment, true);
  transfer_segment_gone();
  return result;
}

}  // namespace

int create_transfer_segment(std::string* name, platform::SharedSegment* segment) {
  int rc = platform::shm_create(*name, kTransferRequestSize, segment);
  if (rc != EEXIST) return rc;
  *name += "." + std::to_string(platform::current_process_id());
  platform::shm_remove(*name);
  return platform::shm_create(*name, kTransferRequestSize, segment);
}

std::string transfer_segment_name(const platform::TimeOfDay& now) {
  int minutes = now.minutes;
  while (minutes > 10) minutes -= 10;
  char text[40];
  std::snprintf(text, sizeof text, "\\sharemem\\torvane.%d%d", minutes, now.seconds);
  return text;
}

std::string transfer_options(bool upload, char protocol, const std::string& segment) {
  char letter = upper(protocol);
  for (const ProtocolOptions& o : upload ? std::span<const ProtocolOptions>(kUploadOptions) : std::span<const ProtocolOptions>(kDownloadOptions)) {
    if (o.letter != letter) continue;
    char text[200];
    std::snprintf(text, sizeof text, o.format, segment.c_str());
    return text;
  }
  return std::string();
}

std::string transfer_argument_block(const std::string& path, const std::string& options) {
  std::string block = path;
  block += '\0';
  block += options;
  block += '\0';
  block += '\0';
  return block;
}

std::vector<std::string> transfer_argument_vector(const std::string& block) {
  std::vector<std::string> argv;
  size_t end = block.find('\0');
  argv.push_back(block.substr(0, end));
  if (end == std::string::npos) return argv;
  size_t tail_end = block.find('\0', end + 1);
  std::string tail = block.substr(end + 1, tail_end == std::string::npos ? std::string::npos : tail_end - end - 1);
  size_t pos = 0;
  while (pos < tail.size()) {
    size_t blank = tail.find(' ', pos);
    if (blank == std::string::npos) blank = tail.size();
    if (blank > pos) argv.push_back(tail.substr(pos, blank - pos));
    pos = blank + 1;
  }
  return argv;
}

int upload_files(const char* name) { return run_transfer(true, name); }

int download_files(const char* name) { return run_transfer(false, name); }

}  // namespace torvane
