/*
 * Drives read_modem_config with files of known bytes and checks the configuration record and the
 * carrier wait that come out. Each test runs in its own empty temporary directory, writes
 * torvane.dat there (or leaves it missing), calls the reader, then looks at modem_config() and
 * shared(). Inputs that must be taken and inputs that must be refused stand in two tables, each of
 * which feeds one parameterized test. The reader ends the process on bad input, so refusals are
 * checked in a child process by exit code and standard error.
 */
#include "serial/modem_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shared_state.h"
#include "tests/serial/temp_dir.h"

namespace torvane {
namespace {

using torvane_test::read_file;
using torvane_test::TempDir;
using torvane_test::write_file;

// The bytes are compared exactly, so the blank after "INIT3:" counts, and the file ends with
// Ctrl-Z (0x1a) with no line end after it.
const char kExpectedDefault[] =
    "!\r\n"
    "!  Modem initialization file for Pelnor Communications Program for OS/2\r\n"
    "!\r\n"
    "MODEM:    Generic\r\n"
    "BAUD:     2400\r\n"
    "INIT1:    AT Z\r\n"
    "INIT2:    AT &C1&D2\r\n"
    "INIT3: \r\n"
    "RESET:    AT Z\r\n"
    "DEVICE:   COM1\r\n"
    "PARITY:   N\r\n"
    "DATABITS: 8\r\n"
    "STOPBITS: 1\r\n"
    "OPENMODE: N\r\n"
    "CTSFLOW:  Y\r\n"
    "\x1a";

// dir_ is built with the fixture, before SetUp, so the current directory is already the temporary
// one when a test body starts. Its destructor goes back and deletes everything.
class ModemConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state_for_tests(); }
  TempDir dir_;
};

// Two reads in one test, because they take different paths: the first finds no file and writes
// one, the second parses what the first wrote. c is a reference, so it shows the result of the
// second read as well.
TEST_F(ModemConfigTest, MissingFileIsWrittenByteForByteAndReadNextTime) {
  read_modem_config();
  EXPECT_EQ(read_file("torvane.dat"), std::string(kExpectedDefault));
  // The run that creates the file keeps the built-in defaults.
  const ModemConfig& c = modem_config();
  EXPECT_STREQ(c.init1, "AT Z");
  // This field tells the two paths apart: the built-in INIT2 is empty, while the file just written
  // holds "AT &C1&D2".
  EXPECT_STREQ(c.init2, "");
  EXPECT_STREQ(c.reset, "AT Z");
  EXPECT_STREQ(c.device, "COM1");
  EXPECT_EQ(shared().carrier_wait_seconds, 30);

  read_modem_config();
  EXPECT_STREQ(c.modem, "GENERIC");
  EXPECT_EQ(c.baud, 2400);
  // Text from the file loses its blanks and is put in capitals: "AT Z" becomes "ATZ", and
  // "Generic" became "GENERIC" above.
  EXPECT_STREQ(c.init1, "ATZ");
  EXPECT_STREQ(c.init2, "AT&C1&D2");
  EXPECT_STREQ(c.init3, "");
  EXPECT_STREQ(c.reset, "ATZ");
  EXPECT_STREQ(c.device, "COM1");
  EXPECT_EQ(c.parity, 'N');
  EXPECT_EQ(c.databits, 8);
  EXPECT_STREQ(c.stopbits, "1");
  EXPECT_EQ(c.openmode, 'N');
  EXPECT_EQ(c.ctsflow, 1);
  // Reading an existing file must leave it as it was.
  EXPECT_EQ(read_file("torvane.dat"), std::string(kExpectedDefault));
}

// One input and its check. The name becomes the end of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct AcceptedCase {
  const char* name;
  std::string file;
  std::function<void(const ModemConfig&)> check;
};

// GoogleTest finds this by argument lookup; without it a failure would dump the raw bytes of the
// struct.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedLines : public ModemConfigTest, public ::testing::WithParamInterface<AcceptedCase> {};

// The read runs in the test process itself, so a line that is refused by mistake ends the whole
// run with exit code 1 instead of failing one case.
TEST_P(AcceptedLines, AreRead) {
  write_file("torvane.dat", GetParam().file);
  read_modem_config();
  GetParam().check(modem_config());
}

// Each file holds only the lines under test; keywords left out keep their built-in values. In
// "\x1aGARBAGE" the escape ends before the G because G is not a hex digit; a text that began with
// A to F would be swallowed into the escape.
const AcceptedCase kAccepted[] = {
    {"Baud1152AnyCase", "baud: 1152\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.baud, 1152); }},
    {"Baud110NotListedButAllowed", "BAUD:110\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.baud, 110); }},
    {"ParityWordTakesFirstLetter", "PARITY: Even\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.parity, 'E'); }},
    {"DataBitsFirstCharacter", "DATABITS: 8N1\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.databits, 8); }},
    {"BlanksRemovedAndS7Taken", "INIT1: at s7=45 &c1\r\n",
     [](const ModemConfig& c) {
       // "at s7=45 &c1" is joined and capitalised first; the number after S7= then stops at the
       // "&", which gives 45.
       EXPECT_STREQ(c.init1, "ATS7=45&C1");
       // The S7 value is stored in the shared state, not in ModemConfig, and the command text
       // still keeps it.
       EXPECT_EQ(shared().carrier_wait_seconds, 45);
     }},
    {"S7WithoutDigitsIsZero", "INIT1: ATS7=\r\n",
     [](const ModemConfig&) { EXPECT_EQ(shared().carrier_wait_seconds, 0); }},
    {"LaterStringOverridesS7", "INIT1: ATS7=45\r\nRESET: ATZS7=12\r\n",
     [](const ModemConfig&) { EXPECT_EQ(shared().carrier_wait_seconds, 12); }},
    {"CommentAfterSemicolon", "DEVICE: com2 ; second port\r\n",
     [](const ModemConfig& c) { EXPECT_STREQ(c.device, "COM2"); }},
    {"EmptyAndCommentLinesAnywhere", "\r\n! a comment\r\n\r\n   ! indented comment\r\nBAUD: 9600\r\n\r\n",
     [](const ModemConfig& c) { EXPECT_EQ(c.baud, 9600); }},
    {"TextAfterCtrlZLineNotRead", "BAUD: 4800\r\n\x1aGARBAGE\r\nBAUD: 9600\r\n",
     [](const ModemConfig& c) { EXPECT_EQ(c.baud, 4800); }},
    {"LastOccurrenceWins", "BAUD: 4800\r\nBAUD: 19200\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.baud, 19200); }},
    {"LoneLineFeedEndsLine", "BAUD: 38400\nPARITY: O\n",
     [](const ModemConfig& c) {
       EXPECT_EQ(c.baud, 38400);
       EXPECT_EQ(c.parity, 'O');
     }},
    {"TabsCountAsBlanks", "INIT2:\tAT\tM0\r\n", [](const ModemConfig& c) { EXPECT_STREQ(c.init2, "ATM0"); }},
    {"TextAfterCarriageReturnIgnored", "BAUD: 57600\rjunk\r\n", [](const ModemConfig& c) { EXPECT_EQ(c.baud, 57600); }},
    {"SettingsOfEveryKeyword",
     "MODEM: Hayes\r\nINIT3: ATL0\r\nSTOPBITS: 1.5\r\nOPENMODE: s\r\nCTSFLOW: no\r\nDATABITS: 7\r\n",
     [](const ModemConfig& c) {
       EXPECT_STREQ(c.modem, "HAYES");
       EXPECT_STREQ(c.init3, "ATL0");
       EXPECT_STREQ(c.stopbits, "1.5");
       EXPECT_EQ(c.openmode, 'S');
       EXPECT_EQ(c.ctsflow, 0);
       EXPECT_EQ(c.databits, 7);
       EXPECT_EQ(c.baud, 2400);  // not in the file: the built-in default
       // The built-in string keeps its blank, since only text from the file has blanks removed.
       EXPECT_STREQ(c.init1, "AT Z");
     }},
    {"NoS7KeepsCurrentValue", "INIT1: ATZ\r\n", [](const ModemConfig&) { EXPECT_EQ(shared().carrier_wait_seconds, 30); }},
};

INSTANTIATE_TEST_SUITE_P(, AcceptedLines, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// The message is searched for within standard error, so a distinctive part of it is enough.
struct RefusedCase {
  const char* name;
  std::string file;
  const char* message;  // a regular expression for standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedLines : public ModemConfigTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLines, EndTheProgramWithTheirMessage) {
  write_file("torvane.dat", GetParam().file);
  // The child must exit with code 1; a read that returns normally fails the test. State changed in
  // the child does not reach this process.
  EXPECT_EXIT(read_modem_config(), ::testing::ExitedWithCode(1), GetParam().message);
}

const RefusedCase kRefused[] = {
    {"Baud115200", "BAUD: 115200\r\n",
     "Error - \"BAUD:\" parameter not one of:.*\n?.*  150,300,600,1200,2400,4800,9600,19200,38400,57600 or 1152"},
    {"BaudEmpty", "BAUD:\r\n", "Error - \"BAUD:\" parameter not one of:"},
    {"StopBits3", "STOPBITS: 3\r\n", "Error - \"STOPBITS:\" parameter not one of 1, 1.5 or 2"},
    {"StopBitsZero", "STOPBITS: 0\r\n", "Error - \"STOPBITS:\" parameter not one of 1, 1.5 or 2"},
    {"ParityX", "PARITY: X\r\n", "Error - \"PARITY:\" not one of N, E, O, M or S"},
    {"ParityEmpty", "PARITY:\r\n", "Error - \"PARITY:\" not one of N, E, O, M or S"},
    {"DataBits9", "DATABITS: 9\r\n", "Error - \"DATABITS:\" not one of 5, 6, 7 or 8"},
    {"OpenModeX", "OPENMODE: X\r\n", "Error - \"OPENMODE:\" not one of N or S"},
    {"CtsFlowX", "CTSFLOW: maybe\r\n", "Error - \"CTSFLOW:\" not one of Y or N"},
    {"UnknownKeywordCountsEveryLine", "!\r\n\r\nBAUD: 2400\r\n! x\r\nSPEED: 2400\r\n",
     "Error - Unrecognized Keyword - Line 5"},
    {"LineOfOnlyBlanks", "BAUD: 2400\r\n  \t \r\n", "Error - Unrecognized Keyword - Line 2"},
    {"LineOfOnlyComment", "; nothing\r\n", "Error - Unrecognized Keyword - Line 1"},
    {"LongLineRemainderIsNextLine",
     "INIT1: " + std::string(100, 'X') + "\r\n", "Error - Unrecognized Keyword - Line 2"},
};

INSTANTIATE_TEST_SUITE_P(, RefusedLines, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The missing target directory stops root as well, which a directory without write permission
// would not.
TEST_F(ModemConfigTest, FileThatCannotBeCreatedIsReported) {
  // A dangling link: the file does not exist, and it cannot be created.
  std::filesystem::create_symlink("no-such-dir/torvane.dat", "torvane.dat");
  EXPECT_EXIT(read_modem_config(), ::testing::ExitedWithCode(1), "Error creating file \"TORVANE.DAT\"");
}

TEST_F(ModemConfigTest, FileThatCannotBeOpenedIsReported) {
  // A link to itself exists but can never be opened (root reads anything
  // else).
  std::filesystem::create_symlink("torvane.dat", "torvane.dat");
  EXPECT_EXIT(read_modem_config(), ::testing::ExitedWithCode(1), " Error: Can't open \"TORVANE.DAT\"");
}

// Something other than a file under the name: a directory used to be read
// as empty (and the defaults used), /dev/zero read without end, a FIFO
// waited for in the open. Each is a file that cannot be opened. The alarm
// only ends a child that hangs, as the open of the FIFO did.
TEST_F(ModemConfigTest, WhatIsNotARegularFileCannotBeOpened) {
  // The last case is 1048577 newlines, one byte over 1 MiB. Empty lines are accepted, so only the
  // size can be the reason for refusal.
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"directory", [] { std::filesystem::create_directory("torvane.dat"); }},
      {"fifo", [] { ASSERT_EQ(mkfifo("torvane.dat", 0644), 0); }},
      {"device", [] { std::filesystem::create_symlink("/dev/zero", "torvane.dat"); }},
      {"too large", [] { write_file("torvane.dat", std::string((1 << 20) + 1, '\n')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Frees the name for the next object. For a link this removes the link and not its target, so
    // the large file is not written through to /dev/zero.
    std::filesystem::remove_all("torvane.dat");
    c.make();
    // An alarm that fires kills the child by signal, which is not exit code 1, so a hang counts as
    // a failure.
    EXPECT_EXIT(
        {
          alarm(30);
          read_modem_config();
        },
        ::testing::ExitedWithCode(1), " Error: Can't open \"TORVANE.DAT\"");
  }
}

}  // namespace
}  // namespace torvane
