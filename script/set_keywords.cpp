// The set statement: dialing texts, redial count, UUCP names, protocol,
// time-out, directories and the case rule of the matcher.
#include <cstring>

#include "console/output.h"
#include "core/shared_state.h"
#include "script/reader_internal.h"
#include "script/script_text.h"
#include "util/text.h"

namespace torvane {

namespace {

constexpr long kUucpTimeoutMin = 1;
constexpr long kUucpTimeoutMax = 30;
constexpr uint16_t kUint16Max = 0xFFFF;

// The value after a keyword, or null when the text does not start with it.
char* after_keyword(char* text, const char* keyword) {
  // A pure prefix test, so the keyword itself must carry the blank that ends it; without one, as
  // with "exit", the value may follow directly.
  size_t len = strlen(keyword);
  return strncmp(text, keyword, len) == 0 ? text + len : nullptr;
}

char* skip_blanks(char* text) {
  while (*text == ' ') ++text;
  return text;
}

// Clamps instead of wrapping: -3 gives 0 and 70000 gives 65535.
uint16_t to_uint16(long value) {
  if (value < 0) return 0;
  if (value > kUint16Max) return kUint16Max;
  return static_cast<uint16_t>(value);
}

void set_uucp_timeout(char* value, uint16_t line_number) {
  remove_spaces(value);
  long seconds = script_text::decimal_value(value);
  // Text without leading digits reads as 0 and so is refused here too. A refused value leaves the
  // earlier time-out in force.
  if (seconds < kUucpTimeoutMin || seconds > kUucpTimeoutMax) {
    show_message("Script File Error (line %u): parm not in range of 1 to 30\r\n", line_number);
    return;
  }
  shared().uucp_timeout.store(static_cast<uint16_t>(seconds));
}

void set_dial_text(char* value, char* dest, size_t capacity) {
  remove_spaces(value);
  // Every quote goes, not just an enclosing pair, and a text too long for dest is cut without a
  // message.
  script_text::remove_char(value, '"');
  script_text::copy_text(dest, capacity, value);
}

// "redialct COUNT [exit [CODE]]"
void set_redialct(char* value) {
  SharedState& s = shared();
  // Runs before the value is parsed, so it also happens when the count turns out to be 0 or not a
  // number.
  note_redial_count_named();
  value = skip_blanks(value);
  char* blank = strchr(value, ' ');
  if (blank == nullptr) {
    s.redialct.store(to_uint16(script_text::decimal_value(value)));
    return;
  }
  *blank = 0;
  s.redialct.store(to_uint16(script_text::decimal_value(value)));
  char* rest = skip_blanks(blank + 1);
  char* code = after_keyword(rest, "exit");
  // Without "exit" after the count, redialct_exit keeps the value it had.
  if (code == nullptr) return;
  code = skip_blanks(code);
  // A bare "exit", or one followed by anything but a digit, means code 1. A sign counts as a
  // non-digit, so "exit -2" also gives 1.
  if (*code < '0' || *code > '9') {
    s.redialct_exit.store(1);
    return;
  }
  uint16_t exit_code = to_uint16(script_text::decimal_value(code));
  if (exit_code == 0) {
    show_message("redialct_exit value must be NON-ZERO, changing to 1\r\n");
    exit_code = 1;
  }
  s.redialct_exit.store(exit_code);
}

void set_case(char* value, uint16_t line_number) {
  // Only the start of the value is compared, so text after the word is ignored. Any other value
  // reports the line and leaves the setting unchanged.
  if (strncmp(value, "independent", 11) == 0) shared().case_dependent.store(0);
  else if (strncmp(value, "dependent", 9) == 0) shared().case_dependent.store(1);
  else show_message("\a\r\n Parameter Error in Line %d\r\n", line_number);
}

void set_uucp_protocol(const char* value) {
  char letter = value[0];
  SharedState& s = shared();
  // The test for 0 is needed because strchr also finds the terminating zero, so an empty value
  // would pass as a known letter. Case matters: 'g' is accepted here, 'G' falls to the next list.
  if (letter != 0 && strchr("gfetTy", letter)) {
    s.uucp_protocol.store(letter);
    return;
  }
  if (letter != 0 && strchr("Gdhijvx", letter)) {
    s.uucp_protocol.store(letter);
    show_message("\r\n\a Protocol '%c' unsupported, changing to 'g'\r\n", letter);
  } else {
    show_message("\r\n\a Unknown UUCP_PROTOCOL parm '%c', changing to 'g'\r\n", letter);
  }
  // Reached by both refusals, so a bad or empty value still ends with a usable protocol rather
  // than the previous one.
  s.uucp_protocol.store('g');
}

}  // namespace

void apply_set_statement(char* text, uint16_t line_number) {
  SharedState& s = shared();
  // Must come before the matching, which starts at the first character and expects a single blank
  // after the keyword.
  tidy_blanks(text);
  char* value;
  // Each keyword ends in its blank and none is a prefix of another, so the order of the tests
  // doesn't matter. The value points into text, which the handlers edit in place. A statement that
  // matches no keyword is ignored without a message.
  if ((value = after_keyword(text, "uucp_timeout "))) set_uucp_timeout(value, line_number);
  else if ((value = after_keyword(text, "dialprefix "))) set_dial_text(value, s.dialprefix, sizeof s.dialprefix);
  else if ((value = after_keyword(text, "dialsuffix "))) set_dial_text(value, s.dialsuffix, sizeof s.dialsuffix);
  else if ((value = after_keyword(text, "redialct "))) set_redialct(value);
  else if ((value = after_keyword(text, "spooldir "))) apply_directory_rule(value, s.spooldir, sizeof s.spooldir);
  else if ((value = after_keyword(text, "workdir "))) apply_directory_rule(value, s.workdir, sizeof s.workdir);
  else if ((value = after_keyword(text, "homedir "))) apply_directory_rule(value, s.homedir, sizeof s.homedir);
  else if ((value = after_keyword(text, "pubdir "))) apply_directory_rule(value, s.pubdir, sizeof s.pubdir);
  else if ((value = after_keyword(text, "uucpdir "))) apply_directory_rule(value, s.uucpdir, sizeof s.uucpdir);
  else if ((value = after_keyword(text, "dldir "))) apply_directory_rule(value, s.dldir, sizeof s.dldir);
  else if ((value = after_keyword(text, "caller_hostname "))) {
    remove_spaces(value);
    script_text::copy_text(s.caller_hostname, sizeof s.caller_hostname, value);
  } else if ((value = after_keyword(text, "called_hostname "))) {
    remove_spaces(value);
    script_text::copy_text(s.called_hostname, sizeof s.called_hostname, value);
  } else if ((value = after_keyword(text, "case "))) set_case(value, line_number);
  else if ((value = after_keyword(text, "uucp_protocol "))) {
    tidy_blanks(value);
    set_uucp_protocol(value);
  }
}

}  // namespace torvane
