#include "serial/port.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/keyboard/keyboard.h"
#include "platform/system/clock.h"
#include "platform/system/exit.h"
#include "platform/serial/serial.h"
#include "serial/modem_config.h"

namespace torvane {

namespace {

constexpr int kModemCommandPauseMs = 500;
constexpr int kHangUpPauseMs = 1500;

// Device control block of the terminal: 0.1 s time-outs, DTR on (and CTS
// output handshake when configured), XON/XOFF both ways with RTS on, reads
// that wait for at least one byte.
constexpr uint16_t kTimeoutHundredths = 10;
constexpr uint8_t kHandshakeDtr = 0x01;
constexpr uint8_t kHandshakeDtrCts = 0x09;
constexpr uint8_t kFlowXonXoffRts = 0x43;
constexpr uint8_t kTimeoutWaitForSomething = 0x04;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kDtrRtsOn = 0x03;
constexpr uint8_t kNothingOff = 0xFF;
constexpr uint8_t kEsc = 0x1B;

// Parity letter to the driver's code (N 0, O 1, E 2, M 3, S 4), -1 if unknown.
int parity_code(char parity) {
  switch (parity) {
    case 'N': case 'n': return 0;
    case 'O': case 'o': return 1;
    case 'E': case 'e': return 2;
    case 'M': case 'm': return 3;
    case 'S': case 's': return 4;
    default: return -1;
  }
}

// Stop-bit text to the driver's code ("1" 0, "1.5" 1, "2" 2), -1 if unknown.
int stop_bit_code(const char* stop_bits) {
  if (strcasecmp(stop_bits, "1") == 0) return 0;
  if (strcasecmp(stop_bits, "1.5") == 0) return 1;
  if (strcasecmp(stop_bits, "2") == 0) return 2;
  return -1;
}

void send_and_pause(const char* text) {
  if (text[0] == 0) return;
  send_modem_command(text);
  platform::sleep_ms(kModemCommandPauseMs);
}

}  // namespace

namespace {

// Each line of the reason on an error line of its own: an error line is
// cut at the screen's width.
void print_reason(const std::string& reason) {
  size_t start = 0;
  while (start < reason.size()) {
    size_t end = reason.find('\n', start);
    if (end == std::string::npos) end = reason.size();
    show_message("\r\n");
    print_error_line("%s", reason.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// A network line's connection can take its whole time-out (a host that
// does not answer), and its server's answers to the first settings theirs:
// the person is told what it waits for and Esc gives up, instead of a
// keyboard that does nothing, not even leave. Other keys typed meanwhile
// have no port to go to and are dropped.
platform::SerialOpenWait escapable_wait() {
  platform::SerialOpenWait wait;
  wait.notice = [](const std::string& waiting_for) {
    show_message("\r\n Connecting to %s: Esc gives up\r\n", waiting_for.c_str());
  };
  wait.give_up = [] {
    platform::KeyPress key;
    while (platform::keyboard().read_key(&key, false)) {
      if (key.ch == kEsc) return true;
    }
    return false;
  };
  return wait;
}

// Opens and sets up the port from the configuration and sends the modem
// its strings; false, after the error lines and with no port left open,
// when the device cannot be opened or set up.
bool open_and_set_up_port() {
  const ModemConfig& c = modem_config();
  uint16_t handle = 0;
  int rc = platform::serial_open(c.device, c.openmode != 'S', &handle, escapable_wait());
  if (rc != 0 || handle == 0) {
    print_error_line("Error opening \"%s\" (rc=%u)", c.device, static_cast<unsigned>(rc));
    // Why, in words: a busy device names the process that holds it.
    print_reason(platform::serial_last_error());
    return false;
  }
  shared().com_handle = handle;

  LineSettings settings{};
  settings.bit_rate = c.baud;
  settings.parity = c.parity;
  settings.data_bits = c.databits;
  for (size_t i = 0; i + 1 < sizeof settings.stop_bits && c.stopbits[i]; ++i)
    settings.stop_bits[i] = c.stopbits[i];
  const int set_up = apply_line_settings(settings);
  // From here on a key is the user's again, not a give-up.
  platform::serial_set_open_wait(handle, platform::SerialOpenWait{});
  if (set_up != 0) {
    print_error_line("Error initializing Comport \"%s\"\r\n", c.device);
    // A network line's server that refused a setting, or never answered,
    // says which here, as a busy device names its holder above.
    std::string reason = platform::serial_last_error();
    if (!reason.empty()) print_error_line("%s", reason.c_str());
    // A port half set up would run at settings nobody asked for.
    uint16_t open = shared().com_handle.exchange(0);
    if (open != 0) platform::serial_close(open);
    return false;
  }

  // The reset string goes last, after the initialisation strings. The
  // modem's answers stay in the receive queue for the display thread.
  send_and_pause(c.init1);
  send_and_pause(c.init2);
  send_and_pause(c.init3);
  send_and_pause(c.reset);
  return true;
}

}  // namespace

void open_port() {
  if (!open_and_set_up_port()) platform::exit_process(1);
}

int apply_line_settings(LineSettings settings) {
  uint16_t handle = shared().com_handle;
  if (settings.bit_rate == 1152) {
    int rc = platform::serial_set_ext_bit_rate(handle, 115200, 0);
    if (rc != 0) {
      show_message("Extended bitrate-set error (rc=%u)\r\n", static_cast<unsigned>(rc));
      return 1;
    }
    platform::ExtBitRate rates{};
    rc = platform::serial_get_ext_bit_rate(handle, &rates);
    if (rc != 0) {
      show_message("Query ext'd baudrate returned %u\r\n", static_cast<unsigned>(rc));
      return 1;
    }
  } else if (platform::serial_set_bit_rate(handle, settings.bit_rate) != 0) {
    print_error_line("Bitrate error\r\n");
    return 1;
  }

  // A parity letter or stop-bit text the driver has no code for (a damaged
  // directory entry) is refused here instead of being passed on as garbage.
  char stop_bits[sizeof settings.stop_bits + 1] = {};
  memcpy(stop_bits, settings.stop_bits, sizeof settings.stop_bits);
  int parity = parity_code(settings.parity);
  int stop = stop_bit_code(stop_bits);
  LineControlRecord lc{};
  lc.data_bits = settings.data_bits;
  lc.parity = static_cast<uint8_t>(parity);
  lc.stop_bits = static_cast<uint8_t>(stop);
  if (parity < 0 || stop < 0 || settings.data_bits < 5 || settings.data_bits > 8 ||
      platform::serial_set_line_control(handle, lc) != 0) {
    print_error_line("Line characteristics error\r\n");
    return 1;
  }

  DeviceControlBlock dcb{};
  dcb.write_timeout = kTimeoutHundredths;
  dcb.read_timeout = kTimeoutHundredths;
  dcb.handshake = modem_config().ctsflow ? kHandshakeDtrCts : kHandshakeDtr;
  dcb.flow = kFlowXonXoffRts;
  dcb.timeout_flags = kTimeoutWaitForSomething;
  dcb.error_char = 0;
  dcb.break_char = 0;
  dcb.xon_char = kXon;
  dcb.xoff_char = kXoff;
  if (platform::serial_set_dcb(handle, dcb) != 0) {
    print_error_line("Device control block error\r\n");
    return 1;
  }

  uint16_t error_word = 0;
  if (platform::serial_set_modem_control(handle, kDtrRtsOn, kNothingOff, &error_word) != 0) {
    print_error_line("Modem control error\r\n");
    return 1;
  }
  return 0;
}

void reinitialise_port() {
  // Closing drops DTR, which makes the modem hang up. Other threads see no
  // port (handle 0) until the new one is open.
  uint16_t handle = shared().com_handle.exchange(0);
  if (handle != 0) platform::serial_close(handle);
  platform::sleep_ms(kHangUpPauseMs);
  read_modem_config();
  // A port that will not open now (a network line's server restarting, an
  // adapter pulled out) must not end the session: capture, review buffer
  // and screen stay, the program goes on with no port, and the next
  // hang-up tries again.
  if (!open_and_set_up_port())
    show_message("\r\n No port is open: Alt-H tries again, Alt-X leaves the program\r\n");
}

void send_modem_command(const char* text) {
  // One write, so that a key typed meanwhile cannot land between the
  // command and its carriage return.
  std::string command(text);
  command += '\r';
  size_t written = 0;
  platform::serial_write(shared().com_handle, reinterpret_cast<const uint8_t*>(command.data()),
                         command.size(), &written);
}

void send_byte(uint8_t byte) {
  size_t written = 0;
  platform::serial_write(shared().com_handle, &byte, 1, &written);
}

}  // namespace torvane
