/*
 * Conducts one outgoing call on a connected line, from the greeting to the hang-up. run_uucp sends
 * our name, checks the verdict, picks a protocol from the remote's list, adjusts the port's flow
 * control, starts the protocol and hands over to the command exchange. A refusal or a list with no
 * common letter hangs up and returns before the port has been changed; after that point both ways
 * out give the flow settings back. The watchdog and the hang-up are reached through replaceable
 * hooks, and each way out leaves its reason in the call summary.
 */
#include "uucp/conversation.h"

#include <cstring>
#include <unistd.h>

#include "console/output.h"
#include "core/line_watch.h"
#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/serial/serial.h"
#include "script/runtime.h"
#include "uucp/call_summary.h"
#include "uucp/line.h"
#include "uucp/protocol.h"
#include "uucp/spool.h"
#include "uucp/spool_lock.h"

namespace torvane::uucp {

namespace {

constexpr int kHandshakePollMs = 70;
constexpr uint64_t kHandshakeReplyMs = 30000;
constexpr int kHangUpGapMs = 100;

void default_hang_up() { send_script_text(kHangUpMacro); }

constexpr uint8_t kFlowXonXoff = 0x03;  // automatic transmit and receive XON/XOFF

// The port's control block as the conversation found it, given back at its
// end.
struct SavedFlow {
  bool saved = false;
  platform::DeviceControlBlock dcb{};
};

// The whole block is written back, not just its flow bits, so any other change made to it during
// the call is undone too.
void restore_flow(const SavedFlow& f) {
  if (f.saved) platform::serial_set_dcb(shared().com_handle.load(), f.dcb);
}

ConversationHooks hooks{start_watchdog_thread, default_hang_up};

bool begins(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Step 5: the refusal texts, by the beginning of the remote's reply.
void show_refusal(const char* reply) {
  SharedState& s = shared();
  show_message("\r\n Error: ");
  if (begins(reply, "RLCK"))
    show_message("\"%s\" already online!", s.caller_hostname);
  else if (begins(reply, "RCB"))
    show_message("\"%s\" will call back - this is not supported in TORVANE!", s.called_hostname);
  else if (begins(reply, "RBADSEQ"))
    show_message("Bad Sequence Number (Sequence Numbers not supported in TORVANE!");
  else if (begins(reply, "RLOGIN"))
    show_message("Wrong Login Name");
  else if (begins(reply, "RY"))
    show_message("Caller \"%s\" Unknown to Remote", s.caller_hostname);
  show_message("\r\n\r\n");
}

}  // namespace

void send_hang_up_message() {
  // sizeof counts the terminator, so 8 bytes go out: the DLE, six letters and the NUL that ends
  // the message.
  line_write(kHangUpMessage, sizeof kHangUpMessage);
  platform::sleep_ms(kHangUpGapMs);
  line_write(kHangUpMessage, sizeof kHangUpMessage);
}

void set_conversation_hooks(const ConversationHooks& h) { hooks = h; }
void reset_conversation_hooks() { hooks = ConversationHooks{start_watchdog_thread, default_hang_up}; }

void send_handshake(const char* text) {
  // Room for the longest case: an added DLE, 1024 bytes of text and the NUL.
  char message[kMessageSize + 2];
  size_t n = 0;
  if (text[0] != kDle) message[n++] = kDle;
  size_t len = strnlen(text, kMessageSize);
  std::memcpy(message + n, text, len);
  n += len;
  message[n++] = 0;
  line_write(message, n);
  if (shared().debug_mode.load()) show_message("\r\n  Sending: \"%s\"\r\n", text);
}

void receive_handshake(char* buffer) {
  buffer[0] = 0;
  size_t kept = 0;
  bool in_message = false;
  // Text without a framed message (a remote that chats, a line that
  // garbles) is no answer: after kHandshakeReplyMs the message is empty, as
  // after a lost carrier, rather than the watchdog's four minutes.
  const uint64_t deadline = platform::now_ms() + kHandshakeReplyMs;
  for (;;) {
    uint8_t b = 0;
    const bool got = line_take(&b, 1) != 0;
    if (!got && line_wait(kHandshakePollMs, true, deadline)) continue;
    // The deadline is tested even when a byte has arrived; otherwise steady noise could keep the
    // loop running without end.
    if (!got || platform::now_ms() >= deadline) {
      buffer[0] = 0;
      return;
    }
    if (b == static_cast<uint8_t>(kDle)) {
      // A DLE (re)starts the message: anything before it was line noise.
      in_message = true;
      // DLE "RO" DLE "ROK" NUL therefore gives "ROK", not "ROROK".
      kept = 0;
      continue;
    }
    if (!in_message) continue;
    // An end mark straight after the DLE gives an empty message, which callers cannot tell from no
    // answer.
    if (b == 0 || b == '\r' || b == '\n') break;
    // Bytes beyond the 1023 that fit are still taken off the line, so the tail of a long message
    // is not met by the next read.
    if (kept + 1 < kMessageSize) buffer[kept++] = static_cast<char>(b);
  }
  buffer[kept] = 0;
  if (shared().debug_mode.load()) show_message("\r\n Received: \"%s\"\r\n", buffer);
}

bool protocol_keeps_xon_xoff(char letter) { return letter == 'f'; }

int set_flow_for_protocol(char letter) {
  if (protocol_keeps_xon_xoff(letter)) return 0;
  const uint16_t port = shared().com_handle.load();
  platform::DeviceControlBlock dcb{};
  if (platform::serial_get_dcb(port, &dcb) != 0) return 1;
  if ((dcb.flow & kFlowXonXoff) == 0) return 0;
  // Only the two low bits go: 0x43 becomes 0x40.
  dcb.flow = static_cast<uint8_t>(dcb.flow & ~kFlowXonXoff);
  return platform::serial_set_dcb(port, dcb);
}

char choose_protocol(const char* list, char preferred, const char* supported) {
  // The test for 0 is needed because strchr would find a 0 at the list's terminator and report it
  // as a match.
  if (preferred != 0 && std::strchr(list, preferred) != nullptr) return preferred;
  // Our order decides, not the remote's: with list "Pfg" and supported "gf" the answer is 'g'.
  for (const char* p = supported; *p != 0; ++p)
    if (std::strchr(list, *p) != nullptr) return *p;
  return 0;
}

// The conversation is a local of run_uucp, so email.in is closed on every return from there.
Conversation::~Conversation() {
  if (email_in >= 0) ::close(email_in);
}

}  // namespace torvane::uucp

namespace torvane {

void run_uucp() {
  using namespace uucp;
  SharedState& s = shared();

  hooks.start_watchdog();
  line_reset();
  Conversation c;

  show_message("\r\n *** UUCP for \"%s\" with host \"%s\" ***\r\n\r\n", s.caller_hostname, s.called_hostname);
  call_summary_begin(s.called_hostname);

  char message[kMessageSize];
  std::string hello = "\x10S";
  hello.append(s.caller_hostname, strnlen(s.caller_hostname, sizeof s.caller_hostname - 1));
  send_handshake(hello.c_str());

  receive_handshake(message);
  // Only the beginning counts, so a "ROK" with more text behind it is accepted as well.
  if (!begins(message, "ROK")) {
    show_refusal(message);
    call_summary_end(message[0] ? std::string("Refused by the remote: \"") + message + "\"" : "No answer from the remote");
    hooks.hang_up();
    s.uucp_requested = 0;
    return;
  }

  // Nothing is sent between the two reads: the list follows the verdict unasked. If it does not
  // come, message is empty, no letter matches and the call ends as one without a common protocol.
  receive_handshake(message);
  char preferred = s.uucp_protocol.load();
  char letter = choose_protocol(message, preferred, s.supported_protocols);
  if (letter != preferred) show_message("\r\n\a '%c' protocol not supported on remote...\r\n", preferred);
  if (letter == 0) {
    send_handshake("\x10UN");
    show_message("\r\n Error: No Supported Protocols!\r\n");
    call_summary_end(std::string("No protocol in common; the remote offered \"") + message + "\"");
    hooks.hang_up();
    s.uucp_requested = 0;
    return;
  }
  // Up to here the field held the preferred letter; from now on it holds the one in use.
  s.uucp_protocol = letter;
  call_summary_protocol(letter);
  show_message("\r\n Using '%c' protocol\r\n", letter);
  SavedFlow flow;
  // Only a block that is changed here is given back.
  flow.saved = !protocol_keeps_xon_xoff(letter) && platform::serial_get_dcb(s.com_handle.load(), &flow.dcb) == 0 &&
               (flow.dcb.flow & kFlowXonXoff) != 0;
  // This must come after the block is saved above, or the saved copy would already lack the
  // XON/XOFF bits. It comes before the choice is sent, so the port is ready when the remote learns
  // the letter.
  set_flow_for_protocol(letter);
  char use[] = {kDle, 'U', letter, 0};
  send_handshake(use);

  const Protocol* protocol = find_protocol(letter);
  // A protocol that does not start leaves this value, and so takes the full ending with its
  // hang-up.
  ExchangeEnd end = ExchangeEnd::ending;
  if (protocol == nullptr || protocol->start() != 0) {
    show_message("\r\n Error starting the '%c' protocol\r\n", letter);
    call_summary_end(std::string("The '") + letter + "' protocol did not start");
  } else {
    end = run_command_exchange(c);
  }
  // Nothing more is written to a dropped line, and uucp_requested stays set on this way out.
  if (end == ExchangeEnd::carrier_lost) {
    restore_flow(flow);
    call_summary_end("The line dropped (carrier lost) before the hang-up");
    return;
  }
  // A reason recorded earlier, by the exchange or by a failed start, is kept.
  if (!call_summary_ended()) call_summary_end("The conversation ended before both sides had agreed to hang up");

  send_hang_up_message();
  restore_flow(flow);
  hooks.hang_up();
  // Still set only when the exchange stopped before the end of email.out; the file itself then
  // stays for the next call.
  if (c.email_out) c.email_out.reset();
  // Only the file read to its end: one queued during the call stays.
  if (c.spool_deleted && c.email_out_read) remove_if_same(c.email_out_read->fd(), c.email_out_path);
  s.uucp_requested = 0;
}

}  // namespace torvane
