// The send routine with an explicit target, for the callers that know where
// their text goes (rule actions to the modem, echo to the screen), so that
// an echo on one thread never turns another thread's reply to the screen.
#pragma once

namespace torvane {

enum class SendTarget { port, screen };

// Plain text with its backslash escapes, or a key macro (first byte 255).
void send_text(const char* text, SendTarget target);
// A key macro: "<alt-" and a letter, then ">" and answers separated by ';'.
void run_key_macro(const char* macro);

// Longest text the send routine handles; a script line is at most 200.
constexpr int kSendCopyCapacity = 256;

}  // namespace torvane
