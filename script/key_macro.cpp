// Key macros: a hot-key command run as if the user pressed Alt and a letter,
// its prompts answered from pending_input.
#include <cctype>
#include <cstring>

#include "console/output.h"
#include "core/shared_state.h"
#include "script/hooks.h"
#include "script/script_text.h"
#include "util/text.h"
#include "script/send.h"

namespace torvane {

void run_key_macro(const char* macro) {
  const char* alt = strstr(macro, "<alt-");
  if (alt == nullptr || alt[5] == 0) return;
  char letter = static_cast<char>(toupper(static_cast<unsigned char>(alt[5])));
  const char* close = strchr(alt + 6, '>');
  if (close == nullptr) return;

  char answers[kSendCopyCapacity];
  script_text::copy_text(answers, sizeof answers, close + 1);
  tidy_blanks(answers);
  if (strlen(answers) > kPendingInputSize - 1) {
    // A cut answer could pick the wrong entry or file: run nothing.
    show_message("\r\n\a Key macro answers longer than %d characters - ignored\r\n",
                 kPendingInputSize - 1);
    return;
  }
  SharedState& s = shared();
  script_text::copy_text(s.pending_input, sizeof s.pending_input, answers);
  script_run_hot_key(letter);
  s.pending_input[0] = 0;
}

}  // namespace torvane
