// The script reader: the reading loop with its include levels, the
// statements that act at once, the rules, and the work at the end of a file
// (case folding and the order of the whenever rules).
#include "script/reader.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/regular_file.h"
#include "script/hooks.h"
#include "script/reader_internal.h"
#include "script/runtime.h"
#include "script/script_text.h"
#include "util/files.h"
#include "util/text.h"
#include "script/send.h"

namespace torvane {

namespace {

constexpr int kLineLimit = 200;
constexpr int kNameCapacity = kLineLimit + 1;
constexpr int kMaxPatternLength = kPatternCapacity - 1;  // 41
constexpr int kMaxOpenFiles = kIncludeDepth + 1;         // the script and 19 included files
constexpr unsigned char kKeyMacroMark = 255;

// The file last read, for the Alt-L dialogue.
char loaded_name[kNameCapacity] = {};

// Whether the script in force set redialct. Its default (30) is only a
// stored value: a script that never asks for a count keeps the redial that
// lasts until the user stops it.
std::atomic<bool> redial_count_named{false};

// One reading of a script: the file being read and the files that include
// it. Each reading keeps its own, so that a key macro run from an init line
// may read another script (dialing) without disturbing this one.
struct Reading {
  int fd = -1;
  int depth = 0;
  SharedState::IncludeFrame stack[kIncludeDepth] = {};
  uint16_t line_number = 0;
  // Bytes of fd read ahead. A read per byte made a file chosen by mistake
  // (a capture, a download) hold the keyboard for a minute per 100 MB.
  char ahead[4096];
  size_t head = 0;
  size_t tail = 0;
};

// The next byte of the file being read, or -1 at its end.
int next_byte(Reading& r) {
  if (r.head == r.tail) {
    ssize_t got;
    do got = ::read(r.fd, r.ahead, sizeof r.ahead);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    r.head = 0;
    r.tail = static_cast<size_t>(got);
  }
  return static_cast<unsigned char>(r.ahead[r.head++]);
}

// Where the reading stands in its file: behind the bytes handed out.
long reading_position(const Reading& r) {
  long position = file_position(r.fd);
  return position < 0 ? position : position - static_cast<long>(r.tail - r.head);
}

void forget_read_ahead(Reading& r) { r.head = r.tail = 0; }

// One line of at most limit characters, as read_line reads it (a line
// ends at LF, Ctrl-Z or a zero byte, tabs become blanks, the CR is
// stripped); the bytes consumed, 0 at the end of the file.
int read_script_line(Reading& r, char* line, int limit) {
  return read_line_from([&r] { return next_byte(r); }, line, limit);
}

// A script or an included file: only a regular file, since a device or a
// FIFO (/dev/zero, a pipe) would hold the open or feed the reader without
// end.
int open_script(const char* name, int* error) { return open_regular_file(name, O_RDONLY, 0, 0, error); }

bool same_file(int a, int b) {
  struct stat sa = {}, sb = {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether fd is one of the files this reading has open already.
bool already_open(const Reading& r, int fd) {
  if (same_file(fd, r.fd)) return true;
  for (int i = 0; i < r.depth; ++i)
    if (same_file(fd, r.stack[i].handle)) return true;
  return false;
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The quoted text of a statement, copied into out; false when the statement
// has no quote at all, or (need_close) no closing quote.
bool quoted_text(const char* text, bool need_close, char* out, size_t capacity,
                 const char** after = nullptr) {
  const char* begin;
  size_t length;
  bool closed;
  const char* rest;
  if (!script_text::find_quoted(text, &begin, &length, &closed, &rest)) return false;
  if (need_close && !closed) return false;
  script_text::copy_bounded(out, capacity, begin, length);
  if (after) *after = rest;
  return true;
}

void statement_init(const char* line) {
  const char* open = strchr(line, '<');
  if (open == nullptr) return;
  char macro[kSendCopyCapacity];
  macro[0] = static_cast<char>(kKeyMacroMark);
  script_text::copy_text(macro + 1, sizeof macro - 1, open);
  send_text(macro, SendTarget::port);
}

void statement_include(Reading& r, const char* text) {
  char name[kNameCapacity];
  if (!quoted_text(text, false, name, sizeof name)) return;
  if (r.depth + 1 >= kMaxOpenFiles) {
    show_message("\a\r\n\"Included\" Files at Maximum Nest Level of %d\r\n", kMaxOpenFiles);
    return;
  }
  script_text::normalise_path(name, sizeof name);
  long position = reading_position(r);
  int error = 0;
  int fd = open_script(name, &error);
  if (fd < 0) {
    show_message("\r\n Error %u (line %d) opening \"%s\"\r\n", static_cast<unsigned>(error),
                 r.line_number, name);
    return;
  }
  if (already_open(r, fd)) {
    // A file that includes itself (or an including file) twice would be
    // read an exponential number of times before the nest limit stops it.
    ::close(fd);
    show_message("\a\r\n \"%s\" (line %d) is already being read - include ignored\r\n", name,
                 r.line_number);
    return;
  }
  r.stack[r.depth++] = {r.fd, static_cast<uint32_t>(position < 0 ? 0 : position)};
  r.fd = fd;
  forget_read_ahead(r);
  shared().script_file = fd;
}

// Back to the including file, just after its include line.
void end_include(Reading& r) {
  ::close(r.fd);
  const SharedState::IncludeFrame& frame = r.stack[--r.depth];
  r.fd = frame.handle;
  seek_file(r.fd, static_cast<long>(frame.position));
  forget_read_ahead(r);
  shared().script_file = r.fd;
}

void statement_send(const char* text, SendTarget target) {
  char quoted[kNameCapacity];
  if (!quoted_text(text, false, quoted, sizeof quoted)) return;
  if (target == SendTarget::screen) {
    SharedState& s = shared();
    s.echo_to_screen.store(1);
    send_text(quoted, SendTarget::screen);
    s.echo_to_screen.store(0);
    return;
  }
  send_text(quoted, SendTarget::port);
}

void statement_runpgm(const char* text) {
  char command[kNameCapacity];
  const char* after = nullptr;
  if (!quoted_text(text, true, command, sizeof command, &after)) return;
  char mode[kNameCapacity];
  script_text::copy_text(mode, sizeof mode, after);
  remove_spaces(mode);
  upper_case(mode);
  const char* word = mode[0] == ',' ? mode + 1 : mode;
  if (word[0] == 0 || strcmp(word, "WAIT") == 0) script_run_program(command, RunMode::wait);
  else if (strcmp(word, "NOWAIT") == 0) script_run_program(command, RunMode::nowait);
  else if (strcmp(word, "DETACH") == 0) script_run_program(command, RunMode::detach);
}

// A waitfor or whenever rule: the pattern in quotes, then send and a quoted
// text, or call and a key macro.
void add_rule(ScriptEntry* table, std::atomic<uint16_t>& count, const char* text,
              uint16_t line_number) {
  uint16_t used = count.load();
  if (used >= kScriptTableSize) {
    show_message("\r\n\a Maximum of %d Script Entries Exceeded in line %d!\r\n", kScriptTableSize,
                 line_number);
    return;
  }
  const char* begin;
  size_t length;
  bool closed;
  const char* after;
  if (!script_text::find_quoted(text, &begin, &length, &closed, &after) || !closed) return;
  if (length > static_cast<size_t>(kMaxPatternLength)) {
    show_message("\a Maximum of %d chars exceeded in line %d - ignoring line\r\n", kMaxPatternLength,
                 line_number);
    return;
  }
  ScriptEntry& entry = table[used];
  memset(&entry, 0, sizeof entry);
  script_text::copy_bounded(entry.pattern, sizeof entry.pattern, begin, length);
  if (const char* send = strstr(after, "send")) {
    quoted_text(send + 4, true, entry.action, sizeof entry.action);
  } else if (strstr(after, "call")) {
    if (const char* open = strchr(after, '<')) {
      entry.action[0] = static_cast<char>(kKeyMacroMark);
      script_text::copy_text(entry.action + 1, sizeof entry.action - 1, open);
    }
  }
  // Counted only now: the matcher on another thread sees no rule or a
  // complete one.
  count.store(static_cast<uint16_t>(used + 1));
}

void read_statement(Reading& r, char* line) {
  SharedState& s = shared();
  if (line[0] == ';') return;
  if (starts_with(line, "init")) statement_init(line);
  else if (starts_with(line, "include")) statement_include(r, line + 7);
  else if (starts_with(line, "send")) statement_send(line + 4, SendTarget::port);
  else if (starts_with(line, "set ")) apply_set_statement(line + 4, r.line_number);
  else if (starts_with(line, "echo")) statement_send(line + 4, SendTarget::screen);
  else if (starts_with(line, "runpgm")) statement_runpgm(line + 6);
  else if (starts_with(line, "waitfor")) add_rule(s.waitfor_table, s.waitfor_count, line + 7, r.line_number);
  else if (starts_with(line, "whenever")) add_rule(s.whenever_table, s.whenever_count, line + 8, r.line_number);
}

void fold_patterns(ScriptEntry* table, uint16_t count) {
  for (uint16_t i = 0; i < count && i < kScriptTableSize; ++i) upper_case(table[i].pattern);
}

// Longest pattern first. Not stable: rules of equal length may change their
// order, which a script cannot rely on anyway.
void sort_whenever(ScriptEntry* table, int count) {
  for (int i = 0; i + 1 < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (strlen(table[j].pattern) > strlen(table[i].pattern)) {
        ScriptEntry swap = table[i];
        table[i] = table[j];
        table[j] = swap;
      }
}

void reset_script() {
  SharedState& s = shared();
  s.dialprefix[0] = 0;
  s.dialsuffix[0] = 0;
  s.redialct.store(30);
  s.redialct_exit.store(0);
  redial_count_named.store(false);
  s.caller_hostname[0] = 0;
  s.called_hostname[0] = 0;
  s.workdir[0] = 0;
  s.dldir[0] = 0;
  s.spooldir[0] = 0;
  s.homedir[0] = 0;
  s.pubdir[0] = 0;
  s.uucpdir[0] = 0;
  // Counts first, entries after: the matcher never sees a half-emptied rule.
  s.waitfor_count.store(0);
  s.waitfor_cursor.store(0);
  s.whenever_count.store(0);
  for (int i = 0; i < kScriptTableSize; ++i) {
    memset(&s.waitfor_table[i], 0, sizeof s.waitfor_table[i]);
    memset(&s.whenever_table[i], 0, sizeof s.whenever_table[i]);
  }
}

}  // namespace

void unload_script() {
  reset_script();
  loaded_name[0] = 0;
}

const char* script_name() { return loaded_name; }

void note_redial_count_named() { redial_count_named.store(true); }

int script_redial_limit() { return redial_count_named.load() ? shared().redialct.load() : -1; }

void read_script(int entry_number) {
  char name[32];
  snprintf(name, sizeof name, "torvane.%d", entry_number);
  read_script_file(name);
}

void read_script_file(const char* given) {
  // A key macro of an init line may read a script (dialing, Alt-L), which
  // may hold such a line again: a script reading itself this way is stopped
  // like an include that nests too deep.
  static thread_local int readings = 0;
  if (readings >= kMaxOpenFiles) {
    show_message("\a\r\n\"Included\" Files at Maximum Nest Level of %d\r\n", kMaxOpenFiles);
    return;
  }
  struct Nesting {
    Nesting() { ++readings; }
    ~Nesting() { --readings; }
  } nesting;
  SharedState& s = shared();
  char name[kNameCapacity];
  script_text::copy_text(name, sizeof name, given ? given : "");
  script_text::normalise_path(name, sizeof name);
  reset_script();
  script_text::copy_text(loaded_name, sizeof loaded_name, name);
  // A pause was of the script it paused: a script read now (a dial reads
  // its entry's, Alt-L loads one) runs, or a dial after a pause would
  // never answer its log-in. An init line below may pause it again.
  set_matcher_paused(false);

  if (!file_exists(name)) {
    show_message("\r\n ScriptFile \"%s\" not found\r\n", name);
    return;
  }
  Reading r;
  int error = 0;
  r.fd = open_script(name, &error);
  if (r.fd < 0) {
    s.script_file = -1;
    show_message("\r\n Error %u opening ScriptFile \"%s\"\r\n", static_cast<unsigned>(error), name);
    return;
  }
  s.script_file = r.fd;
  show_message("\r\n Reading Script File \"%s\"\r\n", name);

  char line[kLineLimit + 1];
  for (;;) {
    if (read_script_line(r, line, kLineLimit) == 0) {
      if (r.depth == 0) break;
      end_include(r);
      continue;
    }
    tidy_blanks(line);
    ++r.line_number;
    read_statement(r, line);
  }

  if (s.case_dependent.load() == 0) {
    fold_patterns(s.waitfor_table, s.waitfor_count.load());
    fold_patterns(s.whenever_table, s.whenever_count.load());
  }
  sort_whenever(s.whenever_table, s.whenever_count.load());
  ::close(r.fd);
  s.script_file = -1;
}

}  // namespace torvane
