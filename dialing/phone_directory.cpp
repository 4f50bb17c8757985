#include "dialing/phone_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "util/files.h"
#include "platform/system/regular_file.h"

namespace torvane {

const char kPhoneFileName[] = "torvane.pho";

namespace {

// The first entry of a new directory: the demo board of the built-in
// virtual modem, so that a new user has something to dial at once.
constexpr char kDefaultName[] = "Torvane demo board (virtual modem)";
constexpr char kDefaultPhone[] = "555-0100";

PhoneEntry default_entry() {
  PhoneEntry entry{};
  std::strncpy(entry.name, kDefaultName, sizeof entry.name - 1);
  std::strncpy(entry.phone, kDefaultPhone, sizeof entry.phone - 1);
  entry.parity = 'N';
  entry.data_bits = 8;
  std::strcpy(entry.stop_bits, "1");
  entry.bit_rate = 2400;
  return entry;
}

// Entries 2 to 200 of a new directory.
PhoneEntry empty_entry() {
  PhoneEntry entry = default_entry();
  entry.name[0] = 0;
  entry.phone[0] = 0;
  return entry;
}

void create_phone_file() {
  int fd = ::open(kPhoneFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    show_message("\r\n\a Error %d creating file \"%s\"\r\n", errno, kPhoneFileName);
    platform::sleep_ms(2000);
    return;
  }
  // The writes' results are not looked at: the open of the existing file
  // that follows reports what matters.
  PhoneEntry& entry = shared().current_entry;
  entry = default_entry();
  write_all(fd, &entry, sizeof entry);
  entry.name[0] = 0;
  entry.phone[0] = 0;
  for (int i = 1; i < kPhoneEntryCount; ++i) write_all(fd, &entry, sizeof entry);
  platform::sleep_ms(1000);
  ::close(fd);
  platform::sleep_ms(1000);
}

}  // namespace

void open_phone_directory() {
  SharedState& s = shared();
  // Only a regular file is a directory of entries: the open of a FIFO
  // would wait (with the keyboard thread in it) for a writer that never
  // comes, and a device or a directory holds no entries.
  int error = 0;
  int probe = open_regular_file(kPhoneFileName, O_RDONLY, 0, 0, &error);
  if (probe >= 0) {
    ::close(probe);
  } else if (error == ENOENT) {
    create_phone_file();
  }
  s.phone_file = open_regular_file(kPhoneFileName, O_RDWR, 0, 0, &error);
  if (s.phone_file < 0 && (error == EACCES || error == EPERM || error == EROFS)) {
    // A directory the user may only read (a shared one, a read-only
    // mount) still lists and dials; only a changed entry cannot be kept.
    int read_error = 0;
    s.phone_file = open_regular_file(kPhoneFileName, O_RDONLY, 0, 0, &read_error);
    if (s.phone_file >= 0) {
      show_message("\r\n\a \"%s\" is read-only: its entries can be dialled but not changed\r\n", kPhoneFileName);
      platform::sleep_ms(2000);
      return;
    }
  }
  if (s.phone_file < 0) {
    show_message("\r\n\a Error %d opening file \"%s\"\r\n", error, kPhoneFileName);
    if (error == EISDIR || error == kNotRegularFile)
      show_message(" \"%s\" is %s\r\n", kPhoneFileName, regular_file_error_text(error));
    platform::sleep_ms(2000);
  }
}

void close_phone_directory() {
  SharedState& s = shared();
  if (s.phone_file >= 0) ::close(s.phone_file);
  s.phone_file = -1;
}

int read_phone_entry(int n) {
  SharedState& s = shared();
  if (n < 1 || n > kPhoneEntryCount) return 1;
  s.current_entry = PhoneEntry{};
  if (s.phone_file < 0) return 1;
  ssize_t got = ::pread(s.phone_file, &s.current_entry, sizeof s.current_entry,
                        static_cast<off_t>(n - 1) * kPhoneEntrySize);
  if (got < 0) return 1;
  // Beyond the end of a short file the entry is as a new directory has it,
  // so that it neither lists nor dials with no line settings at all.
  if (got == 0) s.current_entry = empty_entry();
  // The texts must end inside their fields whatever the file holds.
  s.current_entry.name[sizeof s.current_entry.name - 1] = 0;
  s.current_entry.phone[sizeof s.current_entry.phone - 1] = 0;
  s.current_entry.stop_bits[sizeof s.current_entry.stop_bits - 1] = 0;
  // Directories in the wild hold "0" stop bits (an older editor offered
  // it). No port takes that text, and a dial would keep whatever the line
  // had; a line-control code 0 means one stop bit, which such an entry gets.
  if (std::strcmp(s.current_entry.stop_bits, "0") == 0) std::strcpy(s.current_entry.stop_bits, "1");
  return 0;
}

int rewrite_phone_entry(int n) {
  SharedState& s = shared();
  if (n < 1 || n > kPhoneEntryCount) return EINVAL;
  if (s.phone_file < 0) return EBADF;
  // Written beyond the end of a short file, the entry would leave a gap of
  // zero bytes before it: the entries there become empty ones instead.
  struct stat st {};
  if (::fstat(s.phone_file, &st) == 0) {
    const PhoneEntry empty = empty_entry();
    for (off_t at = (st.st_size + kPhoneEntrySize - 1) / kPhoneEntrySize * kPhoneEntrySize;
         at < static_cast<off_t>(n - 1) * kPhoneEntrySize; at += kPhoneEntrySize) {
      if (::pwrite(s.phone_file, &empty, sizeof empty, at) != static_cast<ssize_t>(sizeof empty)) return errno ? errno : EIO;
    }
  }
  ssize_t put = ::pwrite(s.phone_file, &s.current_entry, sizeof s.current_entry,
                         static_cast<off_t>(n - 1) * kPhoneEntrySize);
  if (put == static_cast<ssize_t>(sizeof s.current_entry)) return 0;
  return put < 0 && errno ? errno : EIO;
}

}  // namespace torvane
