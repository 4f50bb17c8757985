/*
 * Passes commands and file contents to the agreed protocol's functions, looking the protocol up
 * anew for each operation. Sending a record uses the protocol's direct path when it has one, and
 * otherwise copies the content to a temporary file and sends that. Receiving takes two steps:
 * create_incoming makes the file, then receive_file fills it and lists it in email_in. Temporary
 * files are registered as parts from creation until they are deleted or kept.
 */
#include "uucp/transfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "uucp/protocol.h"
#include "uucp/parts_at_exit.h"
#include "uucp/spool.h"

namespace torvane::uucp {

namespace {

const Protocol* agreed() { return find_protocol(shared().uucp_protocol.load()); }

// A new temporary file in directory, held as a part (parts_at_exit.h). A
// sweep of another call that took the new file before its lock was held
// makes this one try another name.
int create_part(const char* directory, std::string* path, int* error) {
  constexpr int kTries = 8;
  for (int attempt = 0;; ++attempt) {
    int fd = create_temporary(directory, path, error);
    // Returns both on success and when no file could be made; in the second case error is already
    // set by create_temporary. Only a file that could not be registered leads to another try.
    if (fd < 0 || part_begin(*path, fd)) return fd;
    ::close(fd);
    // After the eighth failed registration the caller gets EAGAIN rather than an endless loop.
    if (attempt + 1 == kTries) {
      *error = EAGAIN;
      return -1;
    }
  }
}

}  // namespace

void send_command(const char* text) {
  char area[kCommandSize];
  size_t n = 0;
  // The n + 1 keeps one byte for the terminator, so 511 characters at most are copied and a longer
  // text is cut there.
  while (n + 1 < sizeof area && text[n] != 0 && text[n] != '\r') {
    area[n] = text[n];
    ++n;
  }
  area[n] = 0;
  show_message("\r\nSending \"%s\"\r\n", area);
  if (const Protocol* p = agreed()) p->send_command(area);
}

void receive_command(char* buffer) {
  std::memset(buffer, 0, kCommandSize);
  const Protocol* p = agreed();
  // With no protocol agreed, the caller finds the empty string left by the memset.
  if (p == nullptr) return;
  p->receive_command(buffer, kCommandSize);
  buffer[kCommandSize - 1] = 0;
  // The 'g' row shows its own form of the line (without the leading break).
  if (p->letter != 'g') show_message("\r\nReceived \"%s\"\r\n", buffer);
}

int send_file(const char* name) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    show_message("Error %u opening temp file \"%s\"\r\n", static_cast<unsigned>(errno), name);
    return 1;
  }
  off_t length = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  if (length < 0) length = 0;
  const Protocol* p = agreed();
  if (p == nullptr) {
    ::close(fd);
    return 1;
  }
  return p->send_file(fd, static_cast<uint32_t>(length));
}

int send_record(EmailOut& spool, long long* bytes) {
  const Protocol* p = agreed();
  // send_record is optional in a protocol; a null pointer selects the temporary copy below.
  if (p != nullptr && p->send_record != nullptr) {
    SpoolRecord record;
    spool.take_content(&record);
    *bytes = static_cast<long long>(record.length);
    // Every nonzero result becomes 1, because -1 tells the caller that the copy could not be made.
    return p->send_record(record) == 0 ? 0 : 1;
  }
  std::string path;
  int error = 0;
  int fd = create_part("", &path, &error);
  if (fd < 0) {
    show_message("\r\n\a Error %u creating temp file \"%s\"\r\n", static_cast<unsigned>(error), path.c_str());
    return -1;
  }
  int rc = spool.copy_content(fd);
  struct stat st{};
  *bytes = rc == 0 && ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  ::close(fd);
  if (rc != 0) {
    show_message("\r\n\a Error %u creating temp file \"%s\"\r\n", static_cast<unsigned>(rc), path.c_str());
    ::unlink(path.c_str());
    // The part is given up only after the unlink, so the file is still registered for as long as
    // its name exists.
    part_end(path);
    return -1;
  }
  int sent = send_file(path.c_str());
  ::unlink(path.c_str());
  part_end(path);
  return sent == 0 ? 0 : 1;
}

int create_incoming(IncomingFile* file) {
  int error = 0;
  file->fd = create_part(shared().workdir, &file->path, &error);
  if (file->fd < 0) {
    show_message("\r\n\a Error %u creating temp file \"%s\" for receive\r\n", static_cast<unsigned>(error),
                 file->path.c_str());
    // A failure that left error at zero is reported as EIO, since zero would tell the caller that
    // the file is ready.
    return error != 0 ? error : EIO;
  }
  return 0;
}

int receive_file(IncomingFile& file, int email_in) {
  const Protocol* p = agreed();
  int rc = 1;
  if (p != nullptr) {
    rc = p->receive_file(file.fd);
  } else {
    ::close(file.fd);
  }
  // The descriptor has been closed on either branch; -1 keeps a later use from hitting an
  // unrelated file that was given the same number.
  file.fd = -1;
  // The listing runs inside part_keep, and only after a complete receive. If it fails, rc turns to
  // 1 and the file is deleted below like a partial one.
  if (rc == 0 && !part_keep(file.path, [&] { return email_in_add_file(email_in, file.path) == 0; })) rc = 1;
  if (rc != 0) {
    ::unlink(file.path.c_str());
    part_end(file.path);
  }
  return rc;
}

}  // namespace torvane::uucp
