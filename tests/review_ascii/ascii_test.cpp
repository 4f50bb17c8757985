// ASCII send and capture: the menu, the capture switch with the display
// thread writing the file, and sending a text file to the port.
#include "terminal/ascii_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/serial/serial_tty.h"
#include "terminal/ascii_capture.h"
#include "terminal/display_thread.h"
#include "tests/platform_serial/pty_pair.h"
#include "tests/review_ascii/review_ascii_fixture.h"

namespace torvane::testing {
namespace {

const std::string kMenu = "\r\nASCII [R]eceive, [S]end, [C]ancelReceive (R,S,C) => ";
const std::string kNotOn = "\a ASCII Capture (recieve) not in progress.\r\n";
const std::string kCaptureOn =
    "NOTE: ASCII capture now taking place!\r\n"
    "      To terminate, press <Alt-A> again, then C (for Cancel)\r\n";

// A block received while the capture is on, as the display thread handles it.
void display_block(const std::string& text) {
  uint8_t block[256] = {};
  uint8_t display[kDisplayBufferSize];
  memcpy(block, text.data(), text.size());
  display_process_block(block, text.size(), display);
}

class AsciiTest : public ReviewAsciiTest {
 protected:
  void SetUp() override {
    ReviewAsciiTest::SetUp();
    put_text(3, 1, "before the menu");
  }
  void expect_screen_restored() { EXPECT_EQ(row(3).substr(0, 15), "before the menu"); }
};

TEST_F(AsciiTest, CancelWithoutACaptureSaysSo) {
  keys_.push_text("c");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + kNotOn + "\x1b[2J");
  expect_screen_restored();
}

TEST_F(AsciiTest, AnyOtherKeyLeaves) {
  keys_.push_text("q");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "\x1b[2J");
  expect_screen_restored();
}

TEST_F(AsciiTest, AKeyMacroStartsACaptureThatTheDisplayWritesAndCancelCloses) {
  answer("R;cap ture.txt;");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "R\r\nReceive to which filename => \r\n" + kCaptureOn + "\x1b[2J");
  ASSERT_EQ(shared().capture_active, 1);
  ASSERT_GE(shared().capture_handle, 0);
  EXPECT_EQ(keys_.queued(), 0u);

  display_block("ab\bc\x0c" "done\r\n");
  EXPECT_EQ(port_->take_written(), "");  // the remote is sent nothing

  answer("C");
  capture_stdout();
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "\r\nCapture Cancelled\r\n" + "\x1b[2J");
  EXPECT_EQ(shared().capture_active, 0);
  EXPECT_EQ(shared().capture_handle, -1);
  EXPECT_EQ(torvane_test::read_file("capture.txt"), "ac\x1b[2J" "done\r\n");

  // Off again: nothing more reaches the file.
  display_block("later");
  EXPECT_EQ(torvane_test::read_file("capture.txt"), "ac\x1b[2J" "done\r\n");
  EXPECT_EQ(port_->take_written(), "");
}

// A line that echoes everything (a modem in command mode, a login that
// echoes what is typed): the capture sends the remote nothing, so nothing
// of its own comes back into the file or in front of what is typed next.
TEST_F(AsciiTest, ACaptureOnALineThatEchoesGetsNothingOfItsOwnBack) {
  answer("R;echo.txt");
  ascii_transfer();
  ASSERT_EQ(shared().capture_active, 1);
  std::string sent_back;
  std::string received = "OK\r\n";
  for (int round = 0; round < 10 && !received.empty(); ++round) {
    display_block(received);
    received = port_->take_written();  // the line echoes what it was sent
    sent_back += received;
  }
  EXPECT_EQ(sent_back, "");
  EXPECT_EQ(torvane_test::read_file("echo.txt"), "OK\r\n");
}

TEST_F(AsciiTest, ASecondCaptureIsRefusedAndTheMenuComesAgain) {
  answer("R;one.txt");
  ascii_transfer();
  ASSERT_EQ(shared().capture_active, 1);
  const int handle = shared().capture_handle;
  answer("R;x");
  capture_stdout();
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "ASCII receive in progress already. Choose [C] to cancel it\r\n" +
                                   kMenu + "\x1b[2J");
  EXPECT_EQ(shared().capture_handle, handle);
}

struct ExistingCase {
  const char* answers;
  bool capturing;
  const char* file_after;
};

class AsciiExistingFileTest : public AsciiTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(AsciiExistingFileTest, AnExistingFileIsDeletedOnlyWhenTheUserSaysYes) {
  const ExistingCase c = GetParam();
  torvane_test::write_file("old.txt", "old contents of the file");
  answer(c.answers);
  ascii_transfer();
  const std::string out = captured_stdout();
  const std::string asked = "R\r\nReceive to which filename => \r\n\r\n\a File already exists! Delete File? (Y/N) => ";
  EXPECT_EQ(out.find(kMenu + asked), 4u) << out;
  EXPECT_EQ(shared().capture_active, c.capturing ? 1 : 0);
  if (c.capturing) {
    EXPECT_NE(out.find(kCaptureOn), std::string::npos);
  } else {
    EXPECT_NE(out.find(asked + kMenu), std::string::npos);  // the menu again
  }
  EXPECT_EQ(torvane_test::read_file("old.txt"), c.file_after);
}

INSTANTIATE_TEST_SUITE_P(Answers, AsciiExistingFileTest,
                         ::testing::Values(ExistingCase{"R;old.txt;n;q", false, "old contents of the file"},
                                           ExistingCase{"R;old.txt;y", true, ""}));

TEST_F(AsciiTest, AnEmptyCaptureNameLeaves) {
  answer("R; ");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "R\r\nReceive to which filename => \r\n" + "\x1b[2J");
  EXPECT_EQ(shared().capture_active, 0);
}

TEST_F(AsciiTest, ACaptureFileThatWillNotOpenIsReported) {
  answer("R;no/such/cap.txt");
  ascii_transfer();
  EXPECT_NE(captured_stdout().find("\a Error 2 opening file \"no/such/cap.txt\"\r\n\x1b[2J"), std::string::npos);
  EXPECT_EQ(shared().capture_active, 0);
}

class AsciiBinaryNameTest : public AsciiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AsciiBinaryNameTest, BinaryNamesAreRefused) {
  torvane_test::write_file(GetParam(), "data");
  answer((std::string("S;") + GetParam()).c_str());
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "S\r\nSend which filename => \r\n" +
                                   "\a File must specify an ASCII file. You specified a binary file\r\n" + "\x1b[2J");
  EXPECT_EQ(port_->written(), "");
}

INSTANTIATE_TEST_SUITE_P(Names, AsciiBinaryNameTest,
                         ::testing::Values("report.exe", "Report.EXE", "exebook.exe.txt", "a.zip", "x.com", "p.arc",
                                           "q.lzh", "pic.gif", "lib.dll", "m.obj", "s.pic"));

TEST_F(AsciiTest, AMissingFileShowsTheOpenError) {
  answer("S;missing.txt");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "S\r\nSend which filename => \r\n" +
                                   "\a Error 2 opening file \"missing.txt\"\r\n" + "\x1b[2J");
}

// Names that are no regular file, each made in the test's directory.
struct NotAFile {
  const char* name;
  int (*make)(const char* name);
  const char* report;  // the lines shown
};

const NotAFile kNotFiles[] = {
    {"fifo", [](const char* n) { return ::mkfifo(n, 0600); },
     "\a Error 19 opening file \"fifo\"\r\n \"fifo\" is not a regular file\r\n"},
    {"zero", [](const char* n) { return ::symlink("/dev/zero", n); },
     "\a Error 19 opening file \"zero\"\r\n \"zero\" is not a regular file\r\n"},
    {"null", [](const char* n) { return ::symlink("/dev/null", n); },
     "\a Error 19 opening file \"null\"\r\n \"null\" is not a regular file\r\n"},
    {"dir", [](const char* n) { return ::mkdir(n, 0700); },
     "\a Error 21 opening file \"dir\"\r\n \"dir\" is a directory, not a file\r\n"},
};

// A FIFO would hold the open until a writer comes (here one comes, so that
// a send that waits for it ends the test instead of hanging it), and a
// device has no size and may never end: neither is sent, and the terminal
// goes on.
TEST_F(AsciiTest, ANameThatIsNoRegularFileIsNotSent) {
  for (const NotAFile& c : kNotFiles) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(c.name), 0);
    std::thread writer;
    if (std::string(c.name) == "fifo") {
      writer = std::thread([name = c.name] {
        int fd = ::open(name, O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd >= 0) ::close(fd);
      });
    }
    capture_stdout();
    answer((std::string("S;") + c.name).c_str());
    ascii_transfer();
    if (writer.joinable()) {
      int reader = ::open(c.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
      writer.join();
      if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(captured_stdout(),
              "\x1b[2J" + kMenu + "S\r\nSend which filename => \r\n" + c.report + "\x1b[2J");
    EXPECT_EQ(port_->written(), "");
    expect_screen_restored();
  }
}

// No capture into a FIFO nobody reads or a device: the display thread
// would stall on its writes. The name is refused before the question, so
// that a device node or a FIFO is not deleted on a Y either.
TEST_F(AsciiTest, ANameThatIsNoRegularFileTakesNoCaptureAndIsNotDeleted) {
  for (const NotAFile& c : kNotFiles) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(c.name), 0);
    capture_stdout();
    answer((std::string("R;") + c.name + ";y").c_str());
    ascii_transfer();
    shared().pending_input[0] = 0;
    EXPECT_EQ(captured_stdout(),
              "\x1b[2J" + kMenu + "R\r\nReceive to which filename => \r\n" + c.report + "\x1b[2J");
    EXPECT_EQ(shared().capture_active, 0);
    struct stat st{};
    EXPECT_EQ(::lstat(c.name, &st), 0);  // still there
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST_F(AsciiTest, AFileGoesOutByteByByteWithoutCtrlZAndWithItsOwnLineEnds) {
  const std::string text = std::string("one\r\ntwo\nthree\x1a" "four\r\n\x1a", 22);
  torvane_test::write_file("text.txt", text);
  keys_.push_text("x");  // typed during the send: taken and ignored
  answer("S;text.txt");
  ascii_transfer();
  EXPECT_EQ(captured_stdout(), "\x1b[2J" + kMenu + "S\r\nSend which filename => \r\n" +
                                   "\r\nFile being sent... Press <ESC> to cancel...\r\n" +
                                   "\r\nFile \"text.txt\" sent\r\n" + "\x1b[2J");
  EXPECT_EQ(port_->written(), "one\r\ntwo\nthreefour\r\n");
  EXPECT_EQ(port_->calls("write"), 20);  // one byte per write
  EXPECT_EQ(keys_.queued(), 0u);
  expect_screen_restored();
}

TEST_F(AsciiTest, AnUpperCasedNameFindsTheFile) {
  torvane_test::write_file("notes.txt", "abc");
  answer("S;NOTES.TXT");
  ascii_transfer();
  EXPECT_EQ(port_->written(), "abc");
}

TEST_F(AsciiTest, EscStopsASendAtOnce) {
  const std::string text(200000, 'a');
  torvane_test::write_file("big.txt", text);
  std::thread presser([this] {
    if (port_->wait_written(1000, 10000)) keys_.push(platform::KeyPress{27, 1});
  });
  answer("S;big.txt");
  ascii_transfer();
  presser.join();
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("\r\n\a ASCII Send cancelled\r\n\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("sent\r\n"), std::string::npos);
  const size_t sent = port_->written().size();
  EXPECT_GE(sent, 1000u);
  EXPECT_LT(sent, text.size());
}

TEST_F(AsciiTest, APortWriteErrorEndsTheSendWithAnError) {
  torvane_test::write_file("text.txt", "abcdef");
  port_->fail_next("write", 5);
  answer("S;text.txt");
  ascii_transfer();
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("\r\n\a Error 5 sending file \"text.txt\"\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("sent\r\n"), std::string::npos);
  EXPECT_EQ(port_->written(), "");
}

// A cancel while the display thread writes a block: after the cancel the
// file is closed and nothing more is written, not even to a descriptor that
// a later open reuses.
TEST_F(AsciiTest, CancelWhileTheDisplayWritesNeverWritesToAClosedFile) {
  for (int round = 0; round < 20; ++round) {
    answer("R;race.txt;y");
    ascii_transfer();
    ASSERT_EQ(shared().capture_active, 1);
    std::atomic<bool> stop{false};
    std::thread display([&] {
      while (!stop) display_block(std::string(200, 'd'));
    });
    while (torvane_test::read_file("race.txt").size() < 400) std::this_thread::yield();
    ASSERT_TRUE(capture_cancel());
    const size_t size_at_cancel = torvane_test::read_file("race.txt").size();
    int reused = ::open("reused.txt", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(reused, 0);
    for (int i = 0; i < 20; ++i) display_block("after");
    stop = true;
    display.join();
    ::close(reused);
    EXPECT_EQ(torvane_test::read_file("race.txt").size(), size_at_cancel);
    EXPECT_EQ(torvane_test::read_file("reused.txt"), "");
    EXPECT_EQ(shared().capture_handle, -1);
  }
}

// The capture that ended on its own is told of at once and again at the
// cancel that the user gives it afterwards; a second cancel finds it off.
TEST_F(AsciiTest, AFailedCaptureWriteEndsTheCaptureAndTheCancelTellsWhy) {
  int fd = ::open("ro.txt", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  capture_start(fd);  // writes to it fail
  display_block("lost");
  EXPECT_EQ(shared().capture_active, 0);
  EXPECT_EQ(shared().capture_handle, -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed once, by the writer
  const std::string stopped = "\a ASCII Capture stopped: error 9 writing the file\r\n";  // EBADF
  EXPECT_NE(captured_stdout().find(stopped), std::string::npos);
  capture_stdout();
  keys_.push_text("C");
  ascii_transfer();
  std::string out = captured_stdout();
  EXPECT_NE(out.find(stopped), std::string::npos) << out;
  EXPECT_EQ(out.find(kNotOn), std::string::npos) << out;
  capture_stdout();
  keys_.push_text("C");
  ascii_transfer();
  EXPECT_NE(captured_stdout().find(kNotOn), std::string::npos);
}

// The send's looks at the keyboard, each handed to a function that tells
// whether Esc is pressed by then.
class LookingKeyboard : public platform::Keyboard {
 public:
  explicit LookingKeyboard(std::function<bool(int)> esc_at_look) : esc_at_look_(std::move(esc_at_look)) {}
  bool read_key(platform::KeyPress* out, bool wait) override {
    if (wait) return false;
    if (!esc_at_look_(++looks_)) return false;
    *out = platform::KeyPress{27, 1};
    return true;
  }

 private:
  std::function<bool(int)> esc_at_look_;
  int looks_ = 0;
};

// The port is a real tty whose far end (the test, on the pty master) holds
// the line with XOFF; the port obeys XON/XOFF from the line.
class AsciiHeldLineTest : public AsciiTest {
 protected:
  void SetUp() override {
    AsciiTest::SetUp();
    ASSERT_TRUE(pty_.ok());
    platform::serial_close(shared().com_handle);
    std::shared_ptr<platform::SerialBackend> tty;
    ASSERT_EQ(platform::serial_open_tty(pty_.slave_path, false, &tty), 0);
    shared().com_handle = platform::serial_register(tty);
    ASSERT_EQ(platform::serial_set_dcb(shared().com_handle, DeviceControlBlock{10, 10, 0x01, 0x41, 0x04, 0, 0, 0x11, 0x13}),
              0);
    hold();
  }
  void TearDown() override {
    platform::set_keyboard(&keys_);
    AsciiTest::TearDown();
  }

  // XOFF, and a byte behind it: once the byte has arrived, the line
  // discipline has taken the XOFF in and the port's output is stopped.
  void hold() {
    pty_.send("!");
    uint8_t mark = 0;
    size_t got = 0;
    ASSERT_EQ(platform::serial_read(shared().com_handle, &mark, 1, &got), 0);
    ASSERT_EQ(got, 1u);
    ASSERT_EQ(mark, '!');
  }

  PtyPair pty_;
};

// The remote holds the line for good; Esc, pressed while a byte waits in
// the held write, ends the send long before the serial layer would give up
// on the line (its floor is ten seconds), and nothing goes out.
TEST_F(AsciiHeldLineTest, EscStopsASendWhoseLineIsHeldByXoff) {
  torvane_test::write_file("held.txt", "abc");
  LookingKeyboard keyboard([](int look) { return look >= 2; });  // the first look came before the first write
  platform::set_keyboard(&keyboard);
  answer("S;held.txt");
  auto send = std::async(std::launch::async, [] { ascii_transfer(); });
  const bool ended_soon = send.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended_soon) pty_.send("\x11");  // let the old behaviour end the test
  send.wait();
  EXPECT_TRUE(ended_soon) << "Esc waited for the held write";
  EXPECT_NE(captured_stdout().find("\r\n\a ASCII Send cancelled\r\n"), std::string::npos);
  pty_.send("\x11");
  EXPECT_EQ(pty_.receive(1, 200), "");
}

// The remote stops and starts the line again and again during the send:
// every byte arrives, once and in order.
TEST_F(AsciiHeldLineTest, AFileSentThroughXoffAndXonArrivesWhole) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>('0' + i % 10);
  torvane_test::write_file("text.txt", text);
  LookingKeyboard keyboard([this](int look) {
    if (look % 40 == 20) pty_.send("\x13");
    if (look % 40 == 23) pty_.send("\x11");
    return false;
  });
  platform::set_keyboard(&keyboard);
  answer("S;text.txt");
  std::string received;
  std::thread remote([&] { received = pty_.receive(text.size(), 60000); });
  ascii_transfer();
  remote.join();
  EXPECT_EQ(received, text);
  EXPECT_NE(captured_stdout().find("\r\nFile \"text.txt\" sent\r\n"), std::string::npos);
}

}  // namespace
}  // namespace torvane::testing
