#include "transfer/transfer_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "console/output.h"
#include "platform/system/child_program.h"
#include "platform/system/clock.h"
#include "platform/keyboard/keyboard.h"
#include "platform/system/paths.h"
#include "transfer/buffered_bytes.h"
#include "transfer/transfer_at_exit.h"
#include "transfer/transfer_request.h"

namespace torvane {

namespace {

constexpr int kOutputWaitMs = 100;
constexpr uint64_t kRedrawMs = 250;  // the figures change at least twice a second
// After the program has ended, how long its output may still trail in.
constexpr int kDrainMs = 2000;
constexpr uint8_t kCtrlX = 24;
constexpr uint8_t kEsc = 27;

int64_t size_of(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::map<std::string, FileStamp> stamps_in(const std::string& dir) {
  std::map<std::string, FileStamp> stamps;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return stamps;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      stamps[e->d_name] = stamp_of(st);
  }
  ::closedir(d);
  return stamps;
}

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string local_path(const TransferWatch& w, const std::string& name) {
  if (w.upload) return platform::resolve_path_case_insensitive(platform::normalise_path(name));
  std::string dir = w.directory.empty() ? std::string(".") : w.directory;
  return dir + "/" + name;
}

// The size of a file this download wrote (made, added to or changed);
// -1 for a file it left as it was, or none.
int64_t received_size(const TransferWatch& w, const std::string& name) {
  std::string path = local_path(w, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  auto before = w.existing.find(name);
  if (before != w.existing.end()) {
    FileStamp now = stamp_of(st);
    if (now.inode == before->second.inode && now.changed_ns == before->second.changed_ns) return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// The figures lrzsz cannot give: the size of a file it sends by Xmodem or
// Ymodem (it counts sectors), and the bytes of a download that it counts in
// blocks of unknown size.
void complete_figures(const TransferWatch& w, TransferProgress* p) {
  // Once a file has ended, its figures stay on the line until the next one.
  bool ended = p->file.empty() && !p->finished.empty();
  const std::string& file = ended ? p->finished.back().name : p->file;
  if (file.empty()) return;
  int64_t size = w.upload ? size_of(local_path(w, w.name)) : received_size(w, file);
  if (size < 0) return;
  if (w.upload) {
    // The sender counts whole blocks, the last one padded: what went of
    // the file is never more than the file.
    p->total = size;
    p->done = std::min(p->done, size);
    if (ended) p->finished.back().bytes = std::min(p->finished.back().bytes, size);
    return;
  }
  if (size > p->done) p->done = size;
  if (ended && p->total < p->done) p->total = p->done;
}

void draw(const TransferWatch& w, uint64_t elapsed_ms) {
  show_message("\r%s\x1b[K", progress_status_line(w.progress, elapsed_ms).c_str());
}

// Ctrl-X or Esc: lrzsz's own cancel (it sends the cancel sequence when
// told to stop). Other keys are dropped: the line belongs to the transfer.
bool cancel_key_pressed() {
  platform::KeyPress key;
  bool cancel = false;
  while (platform::keyboard().read_key(&key, false)) {
    if (key.ch == kCtrlX || key.ch == kEsc) cancel = true;
  }
  return cancel;
}

// " Received NAME, 123 bytes"
void show_file_line(const char* verb, const std::string& name, int64_t bytes) {
  show_message(" %s ", verb);
  show_name(name);
  show_message(", %lld bytes\r\n", static_cast<long long>(bytes));
}

void show_refused(const TransferProgress& p) {
  for (const std::string& line : p.refused) {
    show_message(" ");
    show_name(line);
    show_message("\r\n");
  }
}

}  // namespace

// A message holds at most 150 characters, and a sender's name may be 255
// bytes long: cut off, a line lost its end and the remote's next words ran
// on after the name. The text goes out in pieces instead, whole.
void show_name(const std::string& name) {
  constexpr size_t kPiece = 100;
  for (size_t at = 0; at < name.size(); at += kPiece) show_message("%s", name.substr(at, kPiece).c_str());
}

int watch_transfer(const std::string& file, const std::vector<std::string>& argv, int port_fd, TransferWatch* w,
                   platform::ProgramResult* ran) {
  platform::ChildProgram child;
  int returned_fd = -1;
  int buffered_fd = line_bytes_channel(w->buffered, &returned_fd);
  if (buffered_fd < 0) {
    show_message("\r\n Transfer failed: %s cannot be started\r\n", w->program.c_str());
    return -1;
  }
  if (!w->upload) w->existing = stamps_in(w->directory);
  platform::ExtraDescriptor extra{buffered_fd, kTransferBufferedFd, kTransferBufferedEnv};
  int started = platform::start_child_program(file, argv, port_fd, kTransferPortFd, extra, w->directory, &child);
  ::close(buffered_fd);
  if (started != 0) {
    if (returned_fd >= 0) ::close(returned_fd);
    show_message("\r\n Transfer failed: %s cannot be started\r\n", w->program.c_str());
    return -1;
  }
  transfer_program_started(child.pid, child.group);
  // Xmodem carries no name, and its sender does not say one: the file is
  // the one the user named (shown, as a batch sender shows it, without its
  // directory).
  bool xmodem = w->letter == 'X' || w->letter == 'C' || w->letter == '1';
  if (xmodem) w->progress.file = w->upload ? file_name_of(local_path(*w, w->name)) : w->name;
  transfer_has_keyboard = true;
  show_message("\r\n %s %s - Ctrl-X or Esc cancels\r\n", transfer_protocol_name(w->letter),
               w->upload ? "upload" : "download");
  uint64_t start = platform::now_ms();
  uint64_t drawn = 0;
  uint64_t ended_at = 0;
  bool ended = false;
  std::string shown_file;
  std::string output;
  for (;;) {
    bool open = platform::read_child_output(&child, kOutputWaitMs, &output);
    // Taken as they come: the program may give back more than the channel
    // holds at once.
    take_returned_bytes(returned_fd, &w->returned);
    if (!output.empty()) {
      progress_feed(&w->progress, output.data(), output.size());
      output.clear();
    }
    if (!ended && cancel_key_pressed() && !w->cancelled) {
      w->cancelled = true;
      platform::stop_child_program(child);
    }
    if (!ended && platform::child_ended(&child, false, ran)) {
      transfer_program_ended();
      ended = true;
      ended_at = platform::now_ms();
    }
    uint64_t now = platform::now_ms();
    if (w->progress.file != shown_file) {
      shown_file = w->progress.file;
      if (!shown_file.empty()) {
        show_message("\r\x1b[K %s ", w->upload ? "Sending" : "Receiving");
        show_name(shown_file);
        show_message("\r\n");
        drawn = 0;
      }
    }
    if (!shown_file.empty() && now - drawn >= kRedrawMs) {
      complete_figures(*w, &w->progress);
      draw(*w, now - start);
      drawn = now;
    }
    if (!open && ended) break;
    // The program has gone but its lrzsz still holds the line (the
    // program was killed): stop that one too, which cancels on the line.
    if (ended && !w->orphan_stopped && now - ended_at > kDrainMs) {
      w->orphan_stopped = true;
      platform::stop_child_group(child);
    }
    if (ended && now - ended_at > 3 * kDrainMs) break;
  }
  if (!shown_file.empty() || !w->progress.finished.empty()) {
    complete_figures(*w, &w->progress);
    draw(*w, platform::now_ms() - start);
  }
  platform::close_child_program(&child);
  if (returned_fd >= 0) {
    take_returned_bytes(returned_fd, &w->returned);
    ::close(returned_fd);
  }
  transfer_has_keyboard = false;
  return 0;
}

void show_outcome(const TransferWatch& w, const platform::ProgramResult& ran, bool succeeded) {
  const TransferProgress& p = w.progress;
  const char* verb = w.upload ? "Sent" : "Received";
  if (succeeded) {
    show_message("\r\n Transfer complete\r\n");
    std::vector<TransferredFile> files = p.finished;
    if (!p.file.empty()) files.push_back({p.file, p.done});
    // Only Xmodem's file is the one the user named: a batch protocol's
    // name is a placeholder, and a batch whose files were all refused
    // received nothing.
    bool xmodem = w.letter == 'X' || w.letter == 'C' || w.letter == '1';
    if (files.empty() && xmodem && !w.name.empty())
      files.push_back({w.name, w.upload ? size_of(local_path(w, w.name)) : received_size(w, w.name)});
    for (const TransferredFile& f : files) {
      int64_t bytes = w.upload ? f.bytes : std::max(f.bytes, received_size(w, f.name));
      show_file_line(verb, f.name, bytes);
    }
    show_refused(p);
    return;
  }
  std::string reason;
  if (w.cancelled)
    reason = "cancelled";
  else if (ran.termination != 0)
    reason = w.program + " ended by signal " + std::to_string(ran.result);
  else if (!p.note.empty())
    reason = p.note;
  else
    reason = w.program + " ended with code " + std::to_string(ran.result);
  show_message("\r\n Transfer failed: %.60s\r\n", reason.c_str());
  for (const TransferredFile& f : p.finished) show_file_line(verb, f.name, f.bytes);
  show_refused(p);
  if (!w.upload && !p.file.empty()) {
    // What the disk holds, which is less than the receiver counted when
    // the disk filled up or it died before its last blocks were written;
    // no file under the name, nothing kept.
    int64_t bytes = received_size(w, p.file);
    if (bytes >= 0) {
      show_message(" ");
      show_name(p.file);
      show_message(" is incomplete: %lld bytes kept\r\n", static_cast<long long>(bytes));
    }
  }
}

}  // namespace torvane
