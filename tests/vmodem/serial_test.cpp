// The virtual modem on the serial interface, with real targets: commands on
// ptys, TCP servers on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/uucico_peer.h"
#include "tests/vmodem/modem_fixture.h"

namespace vmodem_test {
namespace {

using platform::kCarrierDetect;

class VmodemSerial : public ModemFixture {};

TEST_F(VmodemSerial, AtzAnswersOkWithEcho) {
  open_modem();
  send("ATZ\r");
  ASSERT_TRUE(wait_for("ATZ\r\r\nOK\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
}

TEST_F(VmodemSerial, EchoOffAndNumericResults) {
  open_modem();
  send("AT E0\r");
  ASSERT_TRUE(wait_for("OK\r\n"));
  send("AT\r");
  ASSERT_TRUE(wait_for("\r\nOK\r\n"));
  EXPECT_EQ(last_, "\r\nOK\r\n");
  send("ATV0\r");
  ASSERT_TRUE(wait_for("0\r"));
  EXPECT_EQ(last_, "0\r");
  send("ATX7\r");
  ASSERT_TRUE(wait_for("4\r"));
  EXPECT_EQ(last_, "4\r");
}

TEST_F(VmodemSerial, EventBitIsStickyUntilQueriedAndQueuesCount) {
  open_modem();
  uint16_t ev = 0;
  ASSERT_EQ(modem_->get_event_word(&ev), 0);
  EXPECT_EQ(ev, 0);
  send("AT\r");
  platform::QueueCount rx = {};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rx.waiting < 9 && std::chrono::steady_clock::now() < until) {  // "AT\r\r\nOK\r\n"
    ASSERT_EQ(modem_->get_receive_queue(&rx), 0);
  }
  EXPECT_EQ(rx.waiting, 9);
  EXPECT_GT(rx.size, 0);
  ASSERT_EQ(modem_->get_event_word(&ev), 0);
  EXPECT_EQ(ev & platform::kEventCharReceived, platform::kEventCharReceived);
  ASSERT_EQ(modem_->get_event_word(&ev), 0);
  EXPECT_EQ(ev, 0);
  platform::QueueCount tx = {};
  ASSERT_EQ(modem_->get_transmit_queue(&tx), 0);
  EXPECT_EQ(tx.waiting, 0);
  ASSERT_TRUE(wait_for("OK\r\n"));
}

TEST_F(VmodemSerial, ReadTimesOutWithNothing) {
  open_modem();
  uint8_t buf[8];
  size_t got = 99;
  ASSERT_EQ(modem_->read(buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
}

struct OutcomeCase {
  const char* book;
  const char* dial;
  const char* result;
};

TEST_F(VmodemSerial, ScriptedAndFailingNumbersGiveRealModemResults) {
  const OutcomeCase cases[] = {
      {"555-0100 busy\n", "ATDT5550100\r", "\r\nBUSY\r\n"},
      {"9 no-dialtone\n", "ATDT9\r", "\r\nNO DIALTONE\r\n"},
      {"9 no-answer\n", "ATS7=1DT9\r", "\r\nNO ANSWER\r\n"},
      {"9 busy\n", "ATDT8\r", "\r\nNO CARRIER\r\n"},                       // unknown number
      {"9 tcp 127.0.0.1:1\n", "ATDT9\r", "\r\nNO CARRIER\r\n"},            // refused
      {"9 exec /nonexistent/program\n", "ATDT9\r", "\r\nNO CARRIER\r\n"},  // fails at once
      {"", "ATDT9\r", "\r\nNO CARRIER\r\n"},                               // no phone book
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.book);
    std::remove(book_.c_str());
    if (*c.book) write_book(c.book);
    open_modem();
    send("ATE0\r");
    ASSERT_TRUE(wait_for("OK\r\n"));
    send(c.dial);
    ASSERT_TRUE(wait_for(c.result));
    EXPECT_EQ(last_, c.result);
    EXPECT_EQ(signals() & kCarrierDetect, 0);
    send("AT\r");
    ASSERT_TRUE(wait_for("OK\r\n"));
    modem_->close();
    modem_.reset();
    received_.clear();
  }
}

TEST_F(VmodemSerial, TypedCharacterAbandonsTheDial) {
  write_book("42 connect-after 30\n");
  open_modem();
  send("ATDT42\r");
  ASSERT_TRUE(wait_for("ATDT42\r"));
  send(" ");
  ASSERT_TRUE(wait_for("\r\nNO CARRIER\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
}

TEST_F(VmodemSerial, CommandTargetConnectsCarriesDataAndHangsUpOnDtrDrop) {
  write_book("1 exec /bin/cat\n");
  open_modem();
  ASSERT_EQ(modem_->set_bit_rate(38400), 0);
  send("ATDT1\r");
  ASSERT_TRUE(wait_for("\r\nCONNECT 38400\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, kCarrierDetect);
  const std::string data("hello\xff\x00\x1b[0m\r\n", 12);
  send(data);
  ASSERT_TRUE(wait_for(data));
  uint16_t err = 1;
  ASSERT_EQ(modem_->set_modem_control(0x00, 0xFE, &err), 0);  // DTR off
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(wait_for("\r\nNO CARRIER\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
  ASSERT_EQ(modem_->set_modem_control(0x03, 0xFF, &err), 0);
  send("AT\r");
  ASSERT_TRUE(wait_for("AT\r\r\nOK\r\n"));
}

TEST_F(VmodemSerial, EscapeAfterGuardTimeThenHangUp) {
  write_book("1 exec /bin/cat\n");
  open_modem();
  send("ATS12=5\r");  // guard time 100 ms
  ASSERT_TRUE(wait_for("OK\r\n"));
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the guard time before
  send("+++");
  ASSERT_TRUE(wait_for("\r\nOK\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, kCarrierDetect);
  send("ATO\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  send("x");
  ASSERT_TRUE(wait_for("x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  send("+++");
  ASSERT_TRUE(wait_for("\r\nOK\r\n"));
  EXPECT_EQ(last_, "\r\nOK\r\n");  // the escape never reached cat
  send("ATH\r");
  ASSERT_TRUE(wait_for("ATH\r\r\nOK\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
}

TEST_F(VmodemSerial, CommandExitDropsTheCarrierAfterItsLastOutput) {
  write_book("2 exec printf 'bye\\r\\n'\n");
  open_modem();
  send("ATD2\r");
  ASSERT_TRUE(wait_for("bye\r\n\r\nNO CARRIER\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
}

TEST_F(VmodemSerial, CommandRunsInItsOwnSessionOnAPtyAndIsEndedByTheHangUp) {
  write_book("3 exec sh -c 'echo $$ > child.pid; tty -s && echo TTY; ps -o sid= -p $$ > child.sid; exec sleep 60'\n");
  open_modem();
  send("ATD3\r");
  ASSERT_TRUE(wait_for("TTY"));
  std::string pid_text, sid_text;
  for (int i = 0; i < 200 && sid_text.empty(); ++i) {
    std::ifstream p(dir_ + "/child.pid"), s(dir_ + "/child.sid");
    std::getline(p, pid_text);
    std::getline(s, sid_text);
    if (sid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = std::atoi(pid_text.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::atoi(sid_text.c_str()), pid);  // session leader
  modem_->close();  // drops DTR
  modem_.reset();
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(VmodemSerial, LineSettingsAreRememberedAndConnectReportsTheRate) {
  write_book("1 connect-after 0\n");
  open_modem();
  platform::LineControlRecord lc = {7, 2, 0, 0};
  ASSERT_EQ(modem_->set_line_control(lc), 0);
  platform::LineControlRecord back = {};
  ASSERT_EQ(modem_->get_line_control(&back), 0);
  EXPECT_EQ(back.data_bits, 7);
  EXPECT_EQ(back.parity, 2);
  EXPECT_EQ(back.stop_bits, 0);
  EXPECT_NE(modem_->set_line_control(platform::LineControlRecord{9, 0, 0, 0}), 0);
  ASSERT_EQ(modem_->set_ext_bit_rate(115200, 0), 0);
  platform::ExtBitRate r = {};
  ASSERT_EQ(modem_->get_ext_bit_rate(&r), 0);
  EXPECT_EQ(r.current, 115200u);
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 115200\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, kCarrierDetect);
}

TEST_F(VmodemSerial, EveryCallFailsAfterClose) {
  open_modem();
  modem_->close();
  uint8_t b;
  size_t n;
  EXPECT_NE(modem_->read(&b, 1, &n), 0);
  EXPECT_NE(modem_->write(&b, 1, &n), 0);
  uint8_t s;
  EXPECT_NE(modem_->get_modem_input(&s), 0);
}

// A TCP server on loopback: accepts one connection, sends `greeting`, and
// collects what arrives.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      ssize_t w = ::write(c, greeting_.data(), greeting_.size());
      (void)w;
      char buf[1024];
      ssize_t r;
      while ((r = ::read(c, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        got_.append(buf, size_t(r));
      }
    });
  }
  ~LoopbackServer() {
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  int port() const { return port_; }
  std::string got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  // Waits until the data seen (after `decode`) contains `needle`.
  template <typename Decode>
  bool wait_for(const std::string& needle, Decode decode) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (decode(got()).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::string greeting_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

// What a telnet server reads as data: IAC IAC is 255, option commands are
// dropped.
std::string telnet_data(const std::string& wire) {
  std::string out;
  for (size_t i = 0; i < wire.size(); ++i) {
    uint8_t b = uint8_t(wire[i]);
    if (b != 255) {
      out += char(b);
    } else if (i + 1 < wire.size() && uint8_t(wire[i + 1]) == 255) {
      out += char(255);
      ++i;
    } else {
      i += 2;
    }
  }
  return out;
}

TEST_F(VmodemSerial, TelnetTargetCarriesIacAndNulUnchangedBothWays) {
  // The server agrees to binary both ways, then sends 0xFF (doubled) and
  // 0x00 as data.
  const std::string greeting("\xff\xfd\x00\xff\xfb\x00" "A\xff\xff\x00Z", 11);
  LoopbackServer server(greeting);
  write_book("77 tcp 127.0.0.1:" + std::to_string(server.port()) + "\n");
  open_modem();
  send("ATDT77\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  ASSERT_TRUE(wait_for(std::string("A\xff\x00Z", 4)));
  EXPECT_EQ(last_, std::string("A\xff\x00Z", 4));
  const std::string out("B\xff\x00\r\xffY", 6);
  send(out);
  ASSERT_TRUE(server.wait_for(out, telnet_data)) << testing::PrintToString(server.got());
  // On the wire our 0xFF bytes were doubled.
  EXPECT_NE(server.got().find(std::string("B\xff\xff\x00\r\xff\xffY", 8)), std::string::npos);
}

TEST_F(VmodemSerial, RawTargetPassesEveryByte) {
  const std::string greeting("\xff\xfd\x01\x00", 4);
  LoopbackServer server(greeting);
  write_book("78 raw 127.0.0.1:" + std::to_string(server.port()) + "\n");
  open_modem();
  send("ATDT78\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  ASSERT_TRUE(wait_for(greeting));
  EXPECT_EQ(last_, greeting);
  const std::string out("\xff\x00q", 3);
  send(out);
  ASSERT_TRUE(server.wait_for(out, [](const std::string& s) { return s; }));
  EXPECT_EQ(server.got(), out);
}

TEST_F(VmodemSerial, HostNamesAreLookedUpWithoutHoldingThePort) {
  LoopbackServer server("named");
  write_book("80 raw localhost:" + std::to_string(server.port()) + "\n81 tcp no-such-host.invalid:23\n");
  open_modem();
  send("ATS7=3DT81\r");  // a name server that never answers costs S7 at most
  ASSERT_TRUE(wait_for("\r\nNO CARRIER\r\n", 10000));
  send("ATDT80\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\nnamed"));
}

TEST_F(VmodemSerial, RemoteClosingTcpDropsTheCarrier) {
  auto server = std::make_unique<LoopbackServer>("hi");
  write_book("79 raw 127.0.0.1:" + std::to_string(server->port()) + "\n");
  open_modem();
  send("ATDT79\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\nhi"));
  server.reset();
  ASSERT_TRUE(wait_for("\r\nNO CARRIER\r\n"));
  EXPECT_EQ(signals() & kCarrierDetect, 0);
}

TEST_F(VmodemSerial, TraceRecordsBothDirections) {
  write_book("1 busy\n");
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("BUSY\r\n"));
  std::string t = trace_text();
  EXPECT_NE(t.find("> ATD1\\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("< \\r\\nBUSY\\r\\n\n"), std::string::npos) << t;
}

TEST_F(VmodemSerial, InfoFourListsThePhoneBook) {
  write_book("555 1234 busy\n555 0120 no-answer\n");
  open_modem();
  send("ATI4\r");
  // One line each, the result after a blank line, as for every ATI.
  ASSERT_TRUE(wait_for("OK\r\n"));
  EXPECT_EQ(last_, "ATI4\r\r\nPHONE BOOK " + book_ + "\r\n5551234 busy\r\n5550120 no-answer\r\n\r\nOK\r\n");
}

// The book is read at every dial: a trace line and a delay line written
// after the port was opened count from the next call on, unless the
// environment or the options set them.
TEST_F(VmodemSerial, TheBooksTraceAndDelayCountFromTheNextDial) {
  unsetenv("TORVANE_VMODEM_TRACE");
  unsetenv("TORVANE_VMODEM_DELAY_MS");
  write_book("1 busy\ndelay 60000\n");
  platform::VirtualModemOptions o;
  o.book_path = book_;
  ASSERT_EQ(platform::open_virtual_modem(o, &modem_), 0);
  send("ATI0\r");
  ASSERT_TRUE(wait_for("OK\r\n"));
  const std::string later = dir_ + "/later.trace";
  write_book("1 busy\ndelay 0\ntrace later.trace\n");
  send("ATD1\r");
  ASSERT_TRUE(wait_for("BUSY\r\n"));  // not after the minute the book said at the opening
  modem_->close();
  std::ifstream f(later);
  std::stringstream t;
  t << f.rdbuf();
  EXPECT_EQ(t.str().find("ATI0"), std::string::npos) << t.str();
  EXPECT_NE(t.str().find("# target busy"), std::string::npos) << t.str();
  EXPECT_NE(t.str().find("< \\r\\nBUSY\\r\\n"), std::string::npos) << t.str();
}

}  // namespace
}  // namespace vmodem_test

namespace vmodem_test {
namespace {

TEST_F(VmodemSerial, UucicoWithLoginGreetsAfterTheLogin) {
  if (!torvane_e2e::UucicoPeer::installed()) GTEST_SKIP() << "uucico is not installed";
  torvane_e2e::UucicoPeer peer;
  ASSERT_TRUE(peer.create());
  write_book("5550199 exec " + peer.command(true) + "\n");
  open_modem();
  send("ATDT5550199\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  ASSERT_TRUE(wait_for("login: ")) << peer.logs();
  send("Ucaller\r");
  ASSERT_TRUE(wait_for("Password:")) << peer.logs();
  send("secret\r");
  ASSERT_TRUE(wait_for(std::string("\x10Shere=remote\x00", 14))) << peer.logs();
  // Hanging up ends uucico ("Got hangup signal").
  uint16_t err;
  ASSERT_EQ(modem_->set_modem_control(0, 0xFE, &err), 0);
  ASSERT_TRUE(wait_for("NO CARRIER"));
}

}  // namespace
}  // namespace vmodem_test

namespace vmodem_test {
namespace {

// Reads from a descriptor until `needle` has come or five seconds passed.
bool read_fd_until(int fd, const std::string& needle, std::string* got) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got->find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got->append(buf, size_t(n));
  }
  return true;
}

TEST_F(VmodemSerial, ChildProgramUsesTheLineThroughItsPtyAndHandsItBack) {
  write_book("1 exec /bin/cat\n");
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  int fd = modem_->child_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(modem_->child_fd(), fd);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // a child inherits it
  // The child's bytes go out on the line and the remote's come back to it.
  const std::string data("\x18" "B00\xff\x00\r", 7);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  std::string got;
  ASSERT_TRUE(read_fd_until(fd, data, &got)) << testing::PrintToString(got);
  EXPECT_EQ(drain(100), "");  // nothing of it reached the program's queue
  // The program takes the line back by using it.
  send("back");
  ASSERT_TRUE(wait_for("back"));
}

// An X/Y sender writes nothing before the receiver's first 'C' or NAK: the
// remote's bytes are the child's from the lending on, those still queued too.
TEST_F(VmodemSerial, TheRemotesBytesReachAChildThatHasNotWrittenYet) {
  write_book("1 exec /bin/cat\n");
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  send("C");  // echoed by the remote, before or after the lending
  int fd = modem_->child_fd();
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_TRUE(read_fd_until(fd, "C", &got)) << testing::PrintToString(got);
}

}  // namespace
}  // namespace vmodem_test

namespace vmodem_test {
namespace {

TEST_F(VmodemSerial, ZmodemThroughTheChildLineArrivesIntact) {
  if (access("/usr/bin/sz", X_OK) != 0 || access("/usr/bin/rz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    x = x * 1103515245u + 12345u;
    data += char(i < 256 ? i : int(x >> 24));  // every byte value, then noise
  }
  std::filesystem::create_directories(dir_ + "/out");
  {
    std::ofstream f(dir_ + "/out/data.bin", std::ios::binary);
    f << data;
  }
  write_book("1 exec rz -q -y\n");  // receives into the book's directory
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  int fd = modem_->child_fd();
  ASSERT_GE(fd, 0);
  std::string path = dir_ + "/out/data.bin";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    execl("/usr/bin/sz", "sz", "-q", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "sz did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string got;
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::ifstream f(dir_ + "/data.bin", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    return got.size() == data.size();
  }));
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace vmodem_test

namespace vmodem_test {
namespace {

// The lender sets the control block back once its child has ended. The
// child's last bytes may still be in the pty then, and a stray writer may
// add more after it: they go out on the line, the first before what the
// program sends, and the remote's answers stay the program's.
TEST_F(VmodemSerial, TheChildsLastBytesGoOutAndTheLineStaysTheProgramsOnceGivenBack) {
  write_book("1 exec /bin/cat\n");
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  platform::DeviceControlBlock saved = {};
  ASSERT_EQ(modem_->get_dcb(&saved), 0);
  int fd = modem_->child_fd();
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_EQ(::write(fd, "one", 3), 3);
  ASSERT_TRUE(read_fd_until(fd, "one", &got)) << testing::PrintToString(got);

  // The child's last word, written just before the lender takes the line
  // back, and the program's first after it.
  ASSERT_EQ(::write(fd, "two", 3), 3);
  ASSERT_EQ(modem_->set_dcb(saved), 0);
  send("X");
  ASSERT_TRUE(wait_for("X"));
  EXPECT_EQ(last_, "twoX");

  // Written after the take-back: out on the line, and the remote's echo
  // is the program's, as is everything after it. The receive queue is
  // looked at without reading, as a read would take back a line lent
  // again and so hide it.
  ASSERT_EQ(::write(fd, "late", 4), 4);
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    platform::QueueCount q = {};
    return modem_->get_receive_queue(&q) == 0 && q.waiting >= 4;
  }));
  ASSERT_TRUE(wait_for("late"));
  send("Y");
  ASSERT_TRUE(wait_for("Y"));
  EXPECT_EQ(last_, "Y");
  const std::string trace = trace_text();
  const size_t back = trace.find("used by the program again");
  ASSERT_NE(back, std::string::npos) << trace;
  EXPECT_EQ(trace.find("lent to the child", back), std::string::npos) << trace;
}

}  // namespace
}  // namespace vmodem_test

namespace vmodem_test {
namespace {

// The state letter of a thread of this process and whether it sits in a
// write, from /proc.
bool thread_sleeps_in_write(long tid) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  std::ifstream syscall(base + "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_write;
}

// A child on the lent line (a sender) writes as fast as it can; the remote
// reads at its own pace. Like the program's own writes, and like a real
// modem's flow control, the child is held back once the queue to the
// remote is full: else the modem would take in the whole file at once,
// the sender's progress would run far ahead of what arrived, and it would
// time out waiting for the receiver's answers.
TEST_F(VmodemSerial, AChildsWritesWaitForTheRemoteAsTheProgramsDo) {
  ASSERT_EQ(mkfifo((dir_ + "/go").c_str(), 0600), 0);
  const size_t total = 4 << 20;
  write_book("1 exec sh -c 'read x < go; exec head -c " + std::to_string(total) + " > got'\n");
  open_modem();
  send("ATD1\r");
  ASSERT_TRUE(wait_for("CONNECT 9600\r\n"));
  int fd = modem_->child_fd();
  ASSERT_GE(fd, 0);
  std::string data;
  for (uint32_t x = 7; data.size() < total;) {
    x = x * 1103515245u + 12345u;
    data += char(x >> 24);
  }
  std::atomic<long> writer_tid{0};
  std::atomic<size_t> accepted{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    writer_tid = syscall(SYS_gettid);
    while (accepted < total) {
      ssize_t w = ::write(fd, data.data() + accepted, std::min<size_t>(65536, total - accepted));
      if (w <= 0) break;
      accepted += size_t(w);
    }
    done = true;
  });
  platform::QueueCount queue = {};
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    if (done) return true;
    if (modem_->get_transmit_queue(&queue) != 0 || queue.waiting < queue.size) return false;
    return writer_tid != 0 && thread_sleeps_in_write(writer_tid);
  }, 20000));
  EXPECT_FALSE(done);
  EXPECT_LT(accepted, size_t(1) << 20);
  EXPECT_LT(queue.waiting, queue.size + 4096);

  // The remote reads now: every byte arrives, in order.
  int go = ::open((dir_ + "/go").c_str(), O_WRONLY);
  ASSERT_GE(go, 0);
  ASSERT_EQ(::write(go, "\n", 1), 1);
  ::close(go);
  writer.join();
  EXPECT_EQ(accepted, total);
  std::string got;
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::ifstream f(dir_ + "/got", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    return got.size() >= total;
  }, 20000));
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace vmodem_test
