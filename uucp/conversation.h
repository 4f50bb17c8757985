// One UUCP conversation, this program always the caller: the handshake
// ("S" and our name, the remote's verdict, its protocol list, our choice),
// the protocol start, the command exchange of the spool files, and the
// endings.
//
// Handshake messages on the line:   DLE <text> NUL
//   we send     "S" caller_hostname, "U" letter, "UN", and "OOOOOO" to end
//   we receive  "ROK" or a refusal "R...", then "P" and the remote's letters
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace torvane {

// Runs the whole conversation on the line already connected (main thread,
// display_suspended set). Clears uucp_requested when it ends normally.
void run_uucp();

}  // namespace torvane

namespace torvane::uucp {

constexpr size_t kMessageSize = 1024;
constexpr char kDle = 0x10;
// The key macro that performs the hang-up hot key.
constexpr const char* kHangUpMacro = "\xff <alt-h>";
constexpr char kHangUpMessage[] = "\x10OOOOOO";

// Writes one handshake message: DLE (unless the text begins with one), the
// text and its NUL, in one write.
void send_handshake(const char* text);

// The hang-up message, DLE "OOOOOO" NUL, twice with a short pause: the last
// thing a conversation puts on the line.
void send_hang_up_message();

// Reads one handshake message into buffer (kMessageSize bytes), without its
// DLE and NUL. Bytes before the DLE are skipped; the message ends at NUL, CR
// or LF; anything behind it stays on the line for the next read. Too long a
// message is cut to kMessageSize - 1 bytes. Empty when the carrier is lost
// or no framed message has come within 30 seconds (noise and chat do not
// count).
void receive_handshake(char* buffer);

// The protocol letter for the remote's list: preferred when the list has it,
// otherwise the first letter of supported that it has; 0 for none.
char choose_protocol(const char* list, char preferred, const char* supported);

// 'g', 't', 'e' and 'y' carry 8-bit data, where 0x11 and 0x13 are control
// bytes, checksums and data, not XON and XOFF: from the protocol's choice to
// the end of the conversation the port runs without automatic XON/XOFF in
// either direction (the tty driver would swallow those bytes and stop our
// output on them). 'f', made for 7-bit lines with XON/XOFF, keeps it.
bool protocol_keeps_xon_xoff(char letter);
// Switches the port's XON/XOFF off unless the protocol keeps it; 0 on
// success.
int set_flow_for_protocol(char letter);

// What the conversation calls outside its own module; tests put their own.
struct ConversationHooks {
  void (*start_watchdog)();
  void (*hang_up)();  // the hang-up key macro
};
void set_conversation_hooks(const ConversationHooks& hooks);
void reset_conversation_hooks();

// --- the command exchange

class EmailOut;

struct Conversation {
  bool master = true;
  bool spool_deleted = false;
  int email_in = -1;
  std::unique_ptr<EmailOut> email_out;  // null: nothing (more) to send
  std::unique_ptr<EmailOut> email_out_read;  // read to its end, held until the ending
  std::string email_out_path;
  ~Conversation();
};

enum class ExchangeEnd {
  ending,        // go on with the full ending
  carrier_lost,  // return at once, no ending
};

// Opens email.in (and email.out when it exists) in workdir and runs the
// master and slave loops until one side has hung up.
ExchangeEnd run_command_exchange(Conversation& c);

}  // namespace torvane::uucp
