// The whole program in tmux on a serial line that goes away: the test holds
// a pty as the "modem" and closes it, so that the hang-up's reopen fails
// and the program goes on with no port. What a person then does at the
// keyboard must say why it reaches nobody, and the messages must stay
// readable one after the other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

std::string pty_config(const std::string& device) {
  return "MODEM:    A pty\r\n"
         "BAUD:     38400\r\n"
         "INIT1:    AT Z\r\n"
         "RESET:    \r\n"
         "DEVICE:   " + device + "\r\n"
         "PARITY:   N\r\n"
         "DATABITS: 8\r\n"
         "STOPBITS: 1\r\n"
         "OPENMODE: N\r\n";
}

class NoPort : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    std::string pty;
    ASSERT_EQ(torvane_e2e::open_pty_pair(&master_, &slave_, &pty), 0);
    ASSERT_EQ(::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    // The program knows the line by a name of its own, as a USB adapter's:
    // the pty's number is soon another program's once the pty is gone.
    char dir[] = "/tmp/torvane-noport-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    device_ = dir_ + "/TTYUSB0";
    ASSERT_EQ(::symlink(pty.c_str(), device_.c_str()), 0);
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = pty_config(device_);
    // Lock files of its own: the tests beside it use the same device name.
    o.env["TORVANE_LOCK_DIR"] = dir_;
    o.files["torvane.pho"] = phone_file({{1, phone_entry("Gone board", "555-0100")}});
    ASSERT_TRUE(session_.start(o)) << session_.describe();
    ASSERT_TRUE(session_.wait_for_text("ScriptFile \"torvane.0\" not found")) << session_.describe();
    // The modem has its set-up string: the program is in terminal mode.
    ASSERT_TRUE(wait_for_line("ATS7=30\r")) << line_;
    // The line goes, and its name with it: a reopen cannot find it.
    ::unlink(device_.c_str());
    ::close(slave_);
    slave_ = -1;
    ::close(master_);
    master_ = -1;
    // As a person would, Alt-H once the program has told that the line went.
    ASSERT_TRUE(session_.wait_for_text("Carrier lost: the device " + device_ + " went away", 20000))
        << session_.describe();
    ASSERT_TRUE(session_.keys({"M-h"}));
    ASSERT_TRUE(session_.wait_for_text(kNoPort, 20000)) << session_.describe();
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    if (!device_.empty()) ::unlink(device_.c_str());
    if (!dir_.empty()) {
      ::unlink((dir_ + "/LCK..TTYUSB0").c_str());
      ::rmdir(dir_.c_str());
    }
  }

  bool wait_for_line(const std::string& bytes) {
    return torvane_e2e::wait_until([&] {
      char buffer[256];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) line_.append(buffer, static_cast<size_t>(n));
      return line_.find(bytes) != std::string::npos;
    });
  }

  // The hang-up's report, each line as it must stay readable.
  std::vector<std::string> hang_up_report() const {
    return {"Error opening \"" + upper(device_) + "\" (rc=2)", "Cannot open " + device_ + ": No such file or directory",
            kNoPort};
  }
  static std::string upper(std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  }
  // Every line of the list is on the screen as a line of its own, whole.
  ::testing::AssertionResult each_line_shown(const std::vector<std::string>& lines) {
    const std::vector<std::string> rows = session_.rows();
    for (const std::string& want : lines) {
      bool found = false;
      for (const std::string& row : rows) {
        size_t at = row.find(want);
        // Nothing else written over its end.
        if (at != std::string::npos && row.find_first_not_of(' ', at + want.size()) == std::string::npos) found = true;
      }
      if (!found) return ::testing::AssertionFailure() << "not readable: \"" << want << "\"\n" << session_.describe();
    }
    return ::testing::AssertionSuccess();
  }

  static constexpr const char* kNoPort = " No port is open: Alt-H tries again, Alt-X leaves the program";
  int master_ = -1;
  int slave_ = -1;
  std::string dir_;
  std::string device_;
  std::string line_;
  torvane_e2e::Session session_;
};

// A dial from the directory after the failed hang-up says it cannot go out,
// below the hang-up's report, which stays whole.
TEST_F(NoPort, ADialAfterTheFailedHangUpLeavesTheHangUpReportReadable) {
  ASSERT_TRUE(each_line_shown(hang_up_report()));
  ASSERT_TRUE(session_.keys({"M-d"}));
  ASSERT_TRUE(session_.wait_for_text("Enter Record# (Range: 1 to 20,")) << session_.describe();
  ASSERT_TRUE(session_.type("1"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_text("Dial(tone), PulseDial, Quit")) << session_.describe();
  ASSERT_TRUE(session_.type("D"));
  ASSERT_TRUE(session_.wait_for_text(" Alt-H opens the port again")) << session_.describe();
  std::vector<std::string> all = hang_up_report();
  all.push_back(" Cannot dial: no port is open");
  all.push_back(" Alt-H opens the port again");
  EXPECT_TRUE(each_line_shown(all));
}

// The hot keys that talk to the modem say that they reach nobody, instead
// of going nowhere without a word; the report before stays readable.
struct LineKeyRow {
  const char* key;
  const char* told;
};

void PrintTo(const LineKeyRow& row, std::ostream* os) { *os << row.key; }

class NoPortLineKey : public NoPort, public ::testing::WithParamInterface<LineKeyRow> {};

TEST_P(NoPortLineKey, SaysItReachesNobody) {
  ASSERT_TRUE(session_.keys({GetParam().key}));
  ASSERT_TRUE(session_.wait_for_text(GetParam().told)) << session_.describe();
  EXPECT_EQ(session_.screen().find("New Wait-for-carrier time"), std::string::npos) << session_.describe();
  std::vector<std::string> all = hang_up_report();
  all.push_back(GetParam().told);
  EXPECT_TRUE(each_line_shown(all));
  EXPECT_FALSE(session_.exited()) << session_.describe();
}

const LineKeyRow kLineKeys[] = {
    {"M-s", "No port is open: no XOFF sent. Alt-H opens the port again"},
    {"M-q", "No port is open: no XON sent. Alt-H opens the port again"},
    {"M-w", "No port is open: the modem cannot be told a wait. Alt-H opens the port again"},
};

INSTANTIATE_TEST_SUITE_P(Keys, NoPortLineKey, ::testing::ValuesIn(kLineKeys),
                         [](const ::testing::TestParamInfo<LineKeyRow>& info) {
                           return std::string("Alt") + static_cast<char>(info.param.key[2] - 'a' + 'A');
                         });

// An ASCII send has nowhere to go: it says so, as the line keys do, instead
// of a bare error number after the file was opened.
TEST_F(NoPort, AnAsciiSendSaysNoPortIsOpen) {
  {
    FILE* f = ::fopen((session_.dir() + "/note.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::fputs("hello there\r\n", f);
    ::fclose(f);
  }
  ASSERT_TRUE(session_.keys({"M-a"}));
  ASSERT_TRUE(session_.wait_for_text("ASCII [R]eceive, [S]end, [C]ancelReceive (R,S,C) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("S"));
  ASSERT_TRUE(session_.wait_for_text("Send which filename =>")) << session_.describe();
  ASSERT_TRUE(session_.type("note.txt"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_text("No port is open: the file cannot be sent. Alt-H opens the port again"))
      << session_.describe();
  EXPECT_EQ(session_.screen().find("sending file"), std::string::npos) << session_.describe();
  // The menu's screen goes, and the hang-up's report is back as it was.
  ASSERT_TRUE(session_.wait_for_no_text("Send which filename =>")) << session_.describe();
  EXPECT_TRUE(each_line_shown(hang_up_report()));
  EXPECT_FALSE(session_.exited()) << session_.describe();
}

}  // namespace
}  // namespace torvane_e2e_program
