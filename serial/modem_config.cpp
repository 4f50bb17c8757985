#include "serial/modem_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/system/exit.h"
#include "util/files.h"
#include "platform/system/regular_file.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr uint8_t kCtrlZ = 26;
// Far above any real configuration (a line per setting): a larger file is
// not one, and reading it a byte at a time would take for ever.
constexpr int64_t kModemConfigMaxBytes = 1 << 20;

// The default file, line by line; each line is written with CR LF and the
// file ends with one Ctrl-Z. INIT3 keeps its trailing blank.
const char* const kDefaultLines[] = {
    "!",
    "!  Modem initialization file for Pelnor Communications Program for OS/2",
    "!",
    "MODEM:    Generic",
    "BAUD:     2400",
    "INIT1:    AT Z",
    "INIT2:    AT &C1&D2",
    "INIT3: ",
    "RESET:    AT Z",
    "DEVICE:   COM1",
    "PARITY:   N",
    "DATABITS: 8",
    "STOPBITS: 1",
    "OPENMODE: N",
    "CTSFLOW:  Y",
};

const uint16_t kAllowedBaud[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 1152, 19200, 38400, 57600};

ModemConfig config_instance;

void copy_text(char* out, const char* text) {
  snprintf(out, kConfigTextSize, "%s", text);
}

void set_builtin_defaults(ModemConfig* c) {
  copy_text(c->modem, "Generic");
  c->baud = 2400;
  copy_text(c->init1, "AT Z");
  copy_text(c->init2, "");
  copy_text(c->init3, "");
  copy_text(c->reset, "AT Z");
  copy_text(c->device, "COM1");
  c->parity = 'N';
  c->databits = 8;
  copy_text(c->stopbits, "1");
  c->openmode = 'N';
  c->ctsflow = 1;
}

[[noreturn]] void fail(const char* message) {
  print_error_line("%s", message);
  platform::exit_process(1);
}

// True when the byte just read was a Ctrl-Z (the position stays).
bool ended_with_ctrl_z(int fd) {
  long position = file_position(fd);
  if (position <= 0 || seek_file(fd, position - 1) != 0) return false;
  return read_byte(fd) == kCtrlZ;
}

bool starts_with(const char* text, const char* keyword) {
  return strncmp(text, keyword, strlen(keyword)) == 0;
}

// Leading decimal digits as a number, saturating well above every valid value.
uint32_t leading_number(const char* text) {
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (value > 1000000) value = 1000000;
  }
  return value;
}

void write_default_file() {
  int fd = ::open(kModemConfigFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("Error creating file \"TORVANE.DAT\"\r\n");
  int rc = 0;
  for (const char* line : kDefaultLines) rc |= write_line(fd, line);
  rc |= write_byte(fd, kCtrlZ);
  ::close(fd);
  if (rc != 0) fail("Error creating file \"TORVANE.DAT\"\r\n");
}

// One setting line, blanks removed, upper-cased, comment cut; ends the
// program when the keyword or its value is not acceptable.
void apply_setting(ModemConfig* c, const char* line, int line_number) {
  struct TextKeyword {
    const char* keyword;
    char* field;
  };
  const TextKeyword texts[] = {
      {"MODEM:", c->modem}, {"BAUD:", nullptr},     {"INIT1:", c->init1},
      {"INIT2:", c->init2}, {"INIT3:", c->init3},   {"RESET:", c->reset},
      {"DEVICE:", c->device},
  };
  for (const TextKeyword& t : texts) {
    if (!starts_with(line, t.keyword)) continue;
    const char* value = line + strlen(t.keyword);
    if (t.field) {
      copy_text(t.field, value);
      return;
    }
    uint32_t baud = leading_number(value);
    for (uint16_t allowed : kAllowedBaud) {
      if (baud == allowed) {
        c->baud = allowed;
        return;
      }
    }
    print_error_line("Error - \"BAUD:\" parameter not one of:\r\n");
    show_message("\r\n");
    print_error_line("  150,300,600,1200,2400,4800,9600,19200,38400,57600 or 1152\r\n");
    platform::exit_process(1);
  }
  if (starts_with(line, "STOPBITS:")) {
    const char* value = line + strlen("STOPBITS:");
    // "0" is refused as well: the port has no setting for it.
    if (strcmp(value, "1") != 0 && strcmp(value, "1.5") != 0 && strcmp(value, "2") != 0)
      fail("Error - \"STOPBITS:\" parameter not one of 1, 1.5 or 2\r\n");
    copy_text(c->stopbits, value);
    return;
  }
  if (starts_with(line, "PARITY:")) {
    char p = line[strlen("PARITY:")];
    if (p == 0 || !strchr("NEOMS", p)) fail("Error - \"PARITY:\" not one of N, E, O, M or S\r\n");
    c->parity = p;
    return;
  }
  if (starts_with(line, "DATABITS:")) {
    char d = line[strlen("DATABITS:")];
    if (d < '5' || d > '8') fail("Error - \"DATABITS:\" not one of 5, 6, 7 or 8\r\n");
    c->databits = static_cast<uint8_t>(d - '0');
    return;
  }
  if (starts_with(line, "OPENMODE:")) {
    char m = line[strlen("OPENMODE:")];
    if (m != 'N' && m != 'S') fail("Error - \"OPENMODE:\" not one of N or S\r\n");
    c->openmode = m;
    return;
  }
  if (starts_with(line, "CTSFLOW:")) {
    char f = line[strlen("CTSFLOW:")];
    if (f != 'Y' && f != 'N') fail("Error - \"CTSFLOW:\" not one of Y or N\r\n");
    c->ctsflow = f == 'Y' ? 1 : 0;
    return;
  }
  print_error_line("Error - Unrecognized Keyword - Line %d\r\n", line_number);
  platform::exit_process(1);
}

void read_file(ModemConfig* c, int fd) {
  char line[kConfigTextSize];
  int line_number = 0;
  for (;;) {
    int consumed = read_line(fd, line, kConfigLineLimit);
    if (consumed == 0) break;
    ++line_number;
    if (consumed == 1 && line[0] == 0 && ended_with_ctrl_z(fd)) break;
    if (line[0] == 0) continue;
    remove_spaces(line);
    if (line[0] == '!') continue;
    upper_case(line);
    if (char* comment = strchr(line, ';')) *comment = 0;
    apply_setting(c, line, line_number);
  }
}

// carrier_wait_seconds from the digits after the first "S7=" of each modem
// string; a later string overrides an earlier one.
void take_carrier_wait(const ModemConfig& c) {
  const char* strings[] = {c.init1, c.init2, c.init3, c.reset};
  for (const char* s : strings) {
    char copy[kConfigTextSize];
    copy_text(copy, s);
    remove_spaces(copy);
    upper_case(copy);
    int at = find_text(0, copy, "S7=");
    if (at < 0) continue;
    uint32_t seconds = leading_number(copy + at + 3);
    if (seconds > 32767) seconds = 32767;
    shared().carrier_wait_seconds = static_cast<int16_t>(seconds);
  }
}

}  // namespace

ModemConfig& modem_config() { return config_instance; }

const char* default_modem_config_text() {
  static const std::string text = [] {
    std::string t;
    for (const char* line : kDefaultLines) {
      t += line;
      t += "\r\n";
    }
    t += static_cast<char>(kCtrlZ);
    return t;
  }();
  return text.c_str();
}

void read_modem_config() {
  ModemConfig c;
  set_builtin_defaults(&c);
  // A directory, a device or a FIFO under the name is not a configuration:
  // refused like a file that cannot be opened, never read as an empty or
  // endless one, and never waited for.
  int error = 0;
  int fd = open_regular_file(kModemConfigFile, O_RDONLY, 0, kModemConfigMaxBytes, &error);
  if (fd < 0 && error == ENOENT) {
    write_default_file();
  } else if (fd < 0) {
    ring_bell();
    fail(" Error: Can't open \"TORVANE.DAT\"");
  } else {
    read_file(&c, fd);
    ::close(fd);
  }
  config_instance = c;
  take_carrier_wait(c);
}

}  // namespace torvane
