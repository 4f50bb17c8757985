// The one record of everything that several threads or subsystems share.
//
// Flags and numbers are atomics: each is written whole by its writer and
// polled by its readers, and nothing else is locked. Texts are fixed-capacity
// zero-terminated CP437 buffers, each written by one thread in the flow that
// precedes its use (a script is read before the dial it belongs to, and so on).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/run_semaphore.h"
#include "platform/serial/serial_types.h"

namespace torvane {

constexpr int kScriptTableSize = 400;
constexpr int kPatternCapacity = 42;   // 41 characters and the zero
constexpr int kActionCapacity = 201;   // one script line and the zero
constexpr int kIncludeDepth = 19;      // saved files besides the script itself
constexpr int kScrollbackSize = 16384;
constexpr int kReceivedLineSize = 16384;
constexpr int kPendingInputSize = 81;

// Values of SharedState::display_line_state.
constexpr uint8_t kDisplayAside = 0;
constexpr uint8_t kDisplayReading = 1;

// One script rule: a pattern (with at most one "&&" or "||") and what to send
// when it matches; an action starting with byte 255 is a key macro.
struct ScriptEntry {
  char pattern[kPatternCapacity];
  char action[kActionCapacity];
};

// One 70-byte record of the phone directory file, stored exactly as on disk.
#pragma pack(push, 1)
struct PhoneEntry {
  char name[36];
  char phone[26];
  char parity;
  uint8_t data_bits;
  char stop_bits[4];
  uint16_t bit_rate;  // little-endian on disk; 1152 stands for 115200
};
#pragma pack(pop)
static_assert(sizeof(PhoneEntry) == 70, "PhoneEntry is 70 bytes on disk");

struct ExecResults {
  uint16_t termination_code;
  uint16_t result_code;
};

struct SharedState {
  // --- port and line
  std::atomic<uint16_t> com_handle{0};          // 0 = no port open
  std::atomic<uint8_t> carrier_present{0};      // 0x80 while carrier detect is on
  std::atomic<int16_t> carrier_wait_seconds{30};
  std::atomic<uint8_t> display_suspended{0};
  std::atomic<uint8_t> dialing{0};
  // The display thread's answer to display_suspended and dialing (and to
  // uucp_requested): kDisplayAside while it neither reads the port nor will
  // before it has looked at those flags again, kDisplayReading from that
  // look until its read and the block it brought are done. A borrower of
  // the line sets its flag and waits for kDisplayAside (core/line_handover).
  std::atomic<uint8_t> display_line_state{0};
  std::atomic<uint8_t> connected{0};
  std::atomic<uint8_t> connect_by_dialer{0};
  char received_line[kReceivedLineSize] = {};

  // --- program control
  RunSemaphore run_semaphore;
  std::atomic<uint8_t> uucp_requested{0};
  std::atomic<uint8_t> auto_zmodem_pending{0};
  std::atomic<uint8_t> startup_screen_done{0};
  std::atomic<int> display_thread_id{-1};
  std::atomic<int> keyboard_thread_id{-1};
  std::atomic<int> dcd_thread_id{-1};
  std::atomic<int> watchdog_thread_id{-1};

  // --- options and settings
  std::atomic<uint8_t> debug_mode{0};
  std::atomic<uint8_t> y_lenient{0};
  std::atomic<uint16_t> bell_enabled{0};
  std::atomic<uint16_t> screen_lines{25};
  std::atomic<char> transfer_protocol{0};
  char supported_protocols[31] = {};
  char pending_input[kPendingInputSize] = {};

  // --- script settings (set statements)
  std::atomic<uint16_t> uucp_timeout{4};
  std::atomic<char> uucp_protocol{'g'};
  char dldir[81] = {};
  char workdir[201] = {};
  char caller_hostname[31] = {};
  char called_hostname[31] = {};
  char dialprefix[81] = {};
  char dialsuffix[81] = {};
  char spooldir[201] = {};
  char homedir[201] = {};
  char pubdir[201] = {};
  char uucpdir[201] = {};
  std::atomic<uint16_t> redialct{30};
  std::atomic<uint16_t> redialct_exit{0};

  // --- script tables and reading state
  ScriptEntry waitfor_table[kScriptTableSize] = {};
  ScriptEntry whenever_table[kScriptTableSize] = {};
  std::atomic<uint16_t> waitfor_count{0};
  std::atomic<uint16_t> whenever_count{0};
  std::atomic<uint16_t> waitfor_cursor{0};
  std::atomic<uint8_t> case_dependent{1};
  std::atomic<uint8_t> echo_to_screen{0};
  int script_file = -1;  // file being read; -1 = none
  struct IncludeFrame {
    int handle;
    uint32_t position;
  } include_stack[kIncludeDepth] = {};

  // --- terminal
  std::atomic<uint8_t> local_echo{0};
  std::atomic<uint8_t> discard_received{0};
  std::atomic<uint8_t> capture_active{0};
  std::atomic<int> capture_handle{-1};
  uint8_t scrollback[kScrollbackSize] = {};
  std::atomic<uint16_t> scrollback_pos{0};

  // --- phone directory
  int phone_file = -1;
  PhoneEntry current_entry = {};

  // --- records used while the port is lent out
  LineControlRecord saved_line_control = {};
  DeviceControlBlock saved_dcb = {};
  DeviceControlBlock lending_dcb = {};
  ModemControlRequest modem_control_request = {};
  ExecResults exec_results = {};
};

// The single instance; every part of the program reaches it directly.
SharedState& shared();

// Puts the single instance back to its initial values (tests only: the
// program itself creates it once).
void reset_shared_state_for_tests();

}  // namespace torvane
