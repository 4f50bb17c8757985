/*
 * Checks how the modem port is opened, initialised, reopened and given its line settings. The
 * first fixture runs the real serial layer on a pseudo-terminal: torvane.dat names the slave side,
 * open_port sends the strings, and a LineRecorder installed as the clock turns each pause into an
 * event holding the bytes sent before it. The second fixture puts an in-memory port behind
 * shared().com_handle, so the exact values and the number of device calls can be read back and
 * failures can be injected.
 */
#include "serial/port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/shared_state.h"
#include "platform/system/clock.h"
#include "platform/console/console.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_double.h"
#include "serial/modem_config.h"
#include "tests/platform_serial/pty_pair.h"
#include "tests/serial/line_recorder.h"
#include "tests/serial/temp_dir.h"

namespace torvane {
namespace {

using torvane_test::LineEvent;
using torvane_test::LineRecorder;
using torvane_test::TempDir;
using torvane_test::write_file;

// Member order matters: recorder_ takes pty_.master when it is built, so pty_ must come before it.
class PortOnPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    reset_shared_state_for_tests();
    platform::serial_set_lock_dir(dir_.path());
    // From here on each sleep of the program drains the line instead of really waiting, so bytes
    // and pauses are recorded in order.
    platform::set_clock(&recorder_);
  }
  // The clock is taken away first, because recorder_ dies with the fixture and must not stay
  // installed. Handle 0 means that no port is open.
  void TearDown() override {
    platform::set_clock(nullptr);
    if (shared().com_handle != 0) platform::serial_close(shared().com_handle);
    platform::serial_set_lock_dir("");
  }
  // extra comes last, so a keyword repeated in it wins over the lines written here.
  void write_config(const std::string& extra) {
    write_file("torvane.dat", "!\r\nDEVICE: " + pty_.slave_path + "\r\nOPENMODE: S\r\n" + extra);
  }
  TempDir dir_;
  PtyPair pty_;
  LineRecorder recorder_{pty_.master};
};

TEST_F(PortOnPtyTest, FirstStartSendsBuiltInStringsWithTheirPauses) {
  read_modem_config();  // writes the default file, keeps the built-in strings
  // The run that creates the file keeps COM1 as its device, so the pty path is put in after the
  // read.
  snprintf(modem_config().device, kConfigTextSize, "%s", pty_.slave_path.c_str());
  modem_config().openmode = 'S';
  open_port();
  EXPECT_NE(shared().com_handle, 0);
  // INIT1 and RESET are both "AT Z" with the blank kept. The built-in INIT2 and INIT3 are empty,
  // and an empty string causes neither bytes nor a pause.
  const std::vector<LineEvent> expected{{"AT Z\r", 500}, {"AT Z\r", 500}};
  EXPECT_EQ(recorder_.events(), expected);
}

TEST_F(PortOnPtyTest, LaterStartSendsTheFileStringsWithoutBlanks) {
  write_config("INIT1: AT Z\r\nINIT2: AT &C1&D2\r\nINIT3: \r\nRESET: AT Z\r\n");
  read_modem_config();
  open_port();
  // The order is INIT1, INIT2, RESET; the empty INIT3 leaves no event.
  const std::vector<LineEvent> expected{{"ATZ\r", 500}, {"AT&C1&D2\r", 500}, {"ATZ\r", 500}};
  EXPECT_EQ(recorder_.events(), expected);
}

TEST_F(PortOnPtyTest, ExclusiveOpenByDefault) {
  write_file("torvane.dat", "DEVICE: " + pty_.slave_path + "\r\n");
  read_modem_config();
  open_port();
  uint16_t second = 0;
  // The port from open_port is still held here, and there is no OPENMODE line, so the default mode
  // must make a second open return an error.
  EXPECT_NE(platform::serial_open(pty_.slave_path, true, &second), 0);
}

// Expects four events: INIT1 of the first file, the 1500 ms pause with the port closed, then INIT1
// and RESET of the second file. The first RESET is empty and adds none.
TEST_F(PortOnPtyTest, HangUpClosesAndReopensThePort) {
  write_config("INIT1: ATZ\r\nRESET: \r\n");
  read_modem_config();
  open_port();
  uint16_t before = shared().com_handle;
  // The file changes: the hang-up reads it again.
  write_config("INIT1: ATE1\r\nRESET: ATH0\r\n");
  reinitialise_port();
  EXPECT_NE(shared().com_handle, 0);
  // The old and new handles are compared to show a real reopen rather than strings sent again on
  // the same port.
  EXPECT_NE(shared().com_handle, before);
  // The master side reports a hang-up only once the last slave descriptor is closed, so this
  // proves that the port was closed during a pause.
  EXPECT_TRUE(recorder_.saw_hang_up());
  std::vector<LineEvent> events = recorder_.events();
  // Stops the test here if the count is wrong, since the lines below index the vector.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (LineEvent{"ATZ\r", 500}));
  // Only the length is checked; which bytes come before the close is not fixed by this test.
  EXPECT_EQ(events[1].pause_ms, 1500);
  EXPECT_EQ(events[2], (LineEvent{"ATE1\r", 500}));
  EXPECT_EQ(events[3], (LineEvent{"ATH0\r", 500}));
}

TEST_F(PortOnPtyTest, MissingDeviceEndsTheProgram) {
  write_file("torvane.dat", "DEVICE: /dev/no-such-port\r\n");
  read_modem_config();
  // The device appears in capitals because the reader capitalises the file's text. The number is
  // left open in the pattern.
  EXPECT_EXIT(open_port(), ::testing::ExitedWithCode(1), "Error opening \"/DEV/NO-SUCH-PORT\" \\(rc=[0-9]+\\)");
}

TEST_F(PortOnPtyTest, SendModemCommandAndSendByte) {
  write_config("INIT1: \r\nRESET: \r\n");
  read_modem_config();
  open_port();
  send_modem_command("ATDT123");
  send_byte(0x11);
  // Nine bytes: seven of "ATDT123", the carriage return that send_modem_command adds, and the
  // single byte from send_byte, which adds nothing.
  EXPECT_EQ(pty_.receive(9), std::string("ATDT123\r\x11"));
}

// Line settings against the in-memory port: every value sent to the device
// and every failure message.
class LineSettingsTest : public ::testing::Test {
 protected:
  // ctsflow is set by hand because one test below turns it off. port_ keeps a share of the double,
  // so a test can inspect it after the code under test has used the handle.
  void SetUp() override {
    reset_shared_state_for_tests();
    port_ = std::make_shared<platform::SerialDouble>();
    shared().com_handle = platform::serial_register(port_);
    modem_config().ctsflow = 1;
  }
  void TearDown() override { platform::serial_close(shared().com_handle); }
  static LineSettings settings(uint16_t rate, char parity, uint8_t data, const char* stop) {
    LineSettings s{};
    s.bit_rate = rate;
    s.parity = parity;
    s.data_bits = data;
    snprintf(s.stop_bits, sizeof s.stop_bits, "%s", stop);
    return s;
  }
  std::shared_ptr<platform::SerialDouble> port_;
};

// The lower-case 'e' must give parity code 2, and "1.5" stop bits give code 1.
TEST_F(LineSettingsTest, ValuesSentToTheDevice) {
  ASSERT_EQ(apply_line_settings(settings(2400, 'e', 7, "1.5")), 0);
  EXPECT_EQ(port_->bit_rate(), 2400u);
  EXPECT_EQ(port_->calls("set_bit_rate"), 1);
  EXPECT_EQ(port_->calls("set_ext_bit_rate"), 0);
  LineControlRecord lc = port_->line_control();
  EXPECT_EQ(lc.data_bits, 7);
  EXPECT_EQ(lc.parity, 2);
  EXPECT_EQ(lc.stop_bits, 1);
  DeviceControlBlock dcb = port_->dcb();
  EXPECT_EQ(dcb.write_timeout, 10);
  EXPECT_EQ(dcb.read_timeout, 10);
  // 0x09 is 0x01 plus 0x08; the 0x08 bit is there because ctsflow is 1. With ctsflow 0 the next
  // test expects 0x01 alone.
  EXPECT_EQ(dcb.handshake, 0x09);
  EXPECT_EQ(dcb.flow, 0x43);
  EXPECT_EQ(dcb.timeout_flags, 0x04);
  EXPECT_EQ(dcb.error_char, 0);
  EXPECT_EQ(dcb.break_char, 0);
  EXPECT_EQ(dcb.xon_char, 0x11);
  EXPECT_EQ(dcb.xoff_char, 0x13);
  EXPECT_TRUE(port_->dtr());
  EXPECT_TRUE(port_->rts());
}

TEST_F(LineSettingsTest, CtsFlowOffGivesDtrOnly) {
  modem_config().ctsflow = 0;
  ASSERT_EQ(apply_line_settings(settings(9600, 'N', 8, "1")), 0);
  EXPECT_EQ(port_->dcb().handshake, 0x01);
  EXPECT_EQ(port_->dcb().flow, 0x43);
}

// The rate field has 16 bits and ends at 65535, so 115200 cannot be stored; 1152 stands for it.
// The rate is set by the extended operation and then queried once.
TEST_F(LineSettingsTest, Rate1152TakesTheExtendedPath) {
  ASSERT_EQ(apply_line_settings(settings(1152, 'N', 8, "1")), 0);
  EXPECT_EQ(port_->bit_rate(), 115200u);
  EXPECT_EQ(port_->calls("set_ext_bit_rate"), 1);
  EXPECT_EQ(port_->calls("get_ext_bit_rate"), 1);
  EXPECT_EQ(port_->calls("set_bit_rate"), 0);
}

// 57600 still fits in 16 bits. The call counts add up over the loop, so one check at the end
// covers both rates.
TEST_F(LineSettingsTest, HighRatesBelow115200UseThePlainOperation) {
  for (uint16_t rate : {38400, 57600}) {
    ASSERT_EQ(apply_line_settings(settings(rate, 'N', 8, "1")), 0);
    EXPECT_EQ(port_->bit_rate(), rate);
  }
  EXPECT_EQ(port_->calls("set_ext_bit_rate"), 0);
}

// Letters are matched in either case: 'O' and 'o' both give 1.
TEST_F(LineSettingsTest, ParityAndStopBitCodes) {
  const struct {
    char parity;
    uint8_t code;
  } parities[] = {{'N', 0}, {'O', 1}, {'E', 2}, {'M', 3}, {'S', 4}, {'o', 1}, {'s', 4}};
  for (const auto& p : parities) {
    ASSERT_EQ(apply_line_settings(settings(2400, p.parity, 8, "2")), 0);
    EXPECT_EQ(port_->line_control().parity, p.code) << p.parity;
    EXPECT_EQ(port_->line_control().stop_bits, 2);
  }
}

struct FailureCase {
  const char* operation;
  uint16_t rate;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.operation; }

class LineSettingsFailure : public LineSettingsTest, public ::testing::WithParamInterface<FailureCase> {};

// The double makes the named operation fail with 31. The rate decides which operations are
// reached: the extended ones need 1152.
TEST_P(LineSettingsFailure, IsReportedAndReturnsOne) {
  port_->fail_next(GetParam().operation, 31);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = apply_line_settings(settings(GetParam().rate, 'N', 8, "1"));
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Standard output goes into the console's screen when there is one.
  for (int row = 0; row < platform::console().rows(); ++row) out += platform::console().row_text(row);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    , LineSettingsFailure,
    ::testing::Values(FailureCase{"set_ext_bit_rate", 1152, "Extended bitrate-set error (rc=31)"},
                      FailureCase{"get_ext_bit_rate", 1152, "Query ext'd baudrate returned 31"},
                      FailureCase{"set_bit_rate", 2400, "Bitrate error"},
                      FailureCase{"set_line_control", 2400, "Line characteristics error"},
                      FailureCase{"set_dcb", 2400, "Device control block error"},
                      FailureCase{"set_modem_control", 2400, "Modem control error"}),
    [](const auto& info) { return std::string(info.param.operation); });

// Zero calls show that the values are refused before the device sees them, not rejected by it.
TEST_F(LineSettingsTest, UnknownParityOrStopBitsAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_line_settings(settings(2400, 'X', 8, "1")), 1);
  EXPECT_EQ(apply_line_settings(settings(2400, 'N', 8, "0")), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Line characteristics error"), std::string::npos);
  EXPECT_EQ(port_->calls("set_line_control"), 0);
}

}  // namespace
}  // namespace torvane
