// The whole program in tmux opening a network line whose far end does not
// answer: a host that drops the connection's packets (a listener whose
// queue is full drops them as a black-holed address does), or a server
// that takes the connection and never agrees to RFC 2217. The open waits
// its time-out for such a line; the person is told what it waits for and
// Esc gives up at once, at a hang-up's reopen and at start-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>

#include "plain_server.h"
#include "scripted_server.h"
#include "tests/e2e/harness.h"

namespace {

// A port on 127.0.0.1 whose connections never complete: it listens with
// no room in its queue and fills that itself, so the SYNs of anyone else
// go unanswered, as those to a host that drops them.
class BlackHole {
 public:
  ~BlackHole() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool open(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0) return false;
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
};

std::string line_config(const std::string& url) {
  return "MODEM:    On the network\r\n"
         "BAUD:     38400\r\n"
         "INIT1:    AT Z\r\n"
         "RESET:    \r\n"
         "DEVICE:   " + url + "\r\n"
         "PARITY:   N\r\n"
         "DATABITS: 8\r\n"
         "STOPBITS: 1\r\n"
         "OPENMODE: N\r\n";
}

// How the far end fails to answer.
enum class Silence { kPacketsDropped, kNoComPortAgreement };

struct UnansweredRow {
  const char* scheme;
  Silence silence;
  const char* host = "127.0.0.1";  // a name is looked up on a thread of its own
};

void PrintTo(const UnansweredRow& row, std::ostream* os) {
  *os << row.scheme << "://" << row.host << (row.silence == Silence::kPacketsDropped ? " dropped" : " silent");
}

// The far end of the row on a port of its own.
struct FarEnd {
  bool start(Silence silence, const char* host_name) {
    host = host_name;
    if (silence == Silence::kNoComPortAgreement) {
      if (!silent.listen_on()) return false;
      port = silent.port();
      return true;
    }
    // A port nobody else takes: the plain server's pick, then given up.
    PlainServer pick;
    if (!pick.listen_on()) return false;
    port = pick.port();
    pick.stop();
    return hole.open(port);
  }
  std::string url(const char* scheme) const { return std::string(scheme) + "://" + name(); }
  std::string name() const { return host + ":" + std::to_string(port); }
  std::string host;
  PlainServer silent;
  BlackHole hole;
  int port = 0;
};

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The process's descriptors that are sockets.
size_t sockets(const std::string& proc) {
  size_t n = 0;
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string link = proc + "/fd/" + e->d_name;
      if (e->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0)
        ++n;
    }
    closedir(d);
  }
  return n;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class UnansweredOpen : public ::testing::TestWithParam<UnansweredRow> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(far_.start(GetParam().silence, GetParam().host));
  }
  // The configuration's device is read in capitals, a host name too.
  std::string shown() const {
    std::string name = far_.name();
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
  std::string waiting() const { return "Connecting to " + shown() + ": Esc gives up"; }
  std::string gave_up() const { return "Gave up connecting to " + shown(); }
  FarEnd far_;
  torvane_e2e::Session session_;
};

// A hang-up whose reopen finds no answer: Esc ends the wait at once, the
// program goes on without a port and tells how to go on; each give-up
// leaves no thread or descriptor behind, and the next reopen, to a server
// that answers, connects.
TEST_P(UnansweredOpen, EscGivesUpTheReopenOfAHangUp) {
  PlainServer answering;
  ASSERT_TRUE(answering.listen_on());
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = line_config(answering.url());
  ASSERT_TRUE(session_.start(o)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Hello from the server #1", 20000)) << session_.describe();
  {
    // The hang-up reads the configuration again: the line is now the row's.
    std::ofstream f(session_.dir() + "/torvane.dat", std::ios::binary | std::ios::trunc);
    f << line_config(far_.url(GetParam().scheme));
  }
  const int pid = session_.program_pid();
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  size_t threads = 0, descriptors = 0;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(session_.keys({"M-h"}));
    ASSERT_TRUE(torvane_e2e::wait_until([&] { return occurrences(session_.screen(), waiting()) == size_t(round); }, 20000))
        << session_.describe();
    ASSERT_TRUE(session_.keys({"Escape"}));
    ASSERT_TRUE(torvane_e2e::wait_until([&] {
      return occurrences(session_.screen(), "No port is open: Alt-H tries again, Alt-X leaves the program") == size_t(round);
    }, 20000)) << session_.describe();
    // Given up, not timed out: the line's own time-out says otherwise.
    const std::string screen = session_.screen();
    EXPECT_EQ(occurrences(screen, gave_up()), size_t(round)) << session_.describe();
    EXPECT_EQ(screen.find("did not answer"), std::string::npos) << session_.describe();
    // The connection given up goes with the give-up, not at the end of
    // its time-out: the program, with no port, holds no socket.
    EXPECT_TRUE(torvane_e2e::wait_until([&] { return sockets(proc) == 0; }, 8000)) << session_.describe();
    if (round == 1) {
      threads = entries(proc + "/task");
      descriptors = entries(proc + "/fd");
    } else {
      EXPECT_TRUE(torvane_e2e::wait_until([&] {
        return entries(proc + "/task") <= threads && entries(proc + "/fd") <= descriptors;
      })) << "threads " << entries(proc + "/task") << " (were " << threads << "), descriptors " << entries(proc + "/fd")
          << " (were " << descriptors << ")\n" << session_.describe();
    }
  }
  EXPECT_FALSE(session_.exited()) << session_.describe();
  {
    std::ofstream f(session_.dir() + "/torvane.dat", std::ios::binary | std::ios::trunc);
    f << line_config(answering.url());
  }
  ASSERT_TRUE(session_.keys({"M-h"}));
  ASSERT_TRUE(session_.wait_for_text("Hello from the server #2", 20000)) << session_.describe();
  ASSERT_TRUE(session_.type("after"));
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return answering.received().find("after") != std::string::npos; }))
      << answering.received() << session_.describe();
}

// At start-up the same wait: Esc ends the program as an open that fails.
TEST_P(UnansweredOpen, EscAtStartUpEndsTheProgramAsAFailedOpen) {
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = line_config(far_.url(GetParam().scheme));
  ASSERT_TRUE(session_.start(o)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text(waiting(), 20000)) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 20000)) << session_.describe();
  EXPECT_EQ(code, 1);
  const std::string seen = session_.describe();
  EXPECT_NE(seen.find(gave_up()), std::string::npos) << seen;
  EXPECT_EQ(seen.find("did not answer"), std::string::npos) << seen;
}

// A server that agrees to RFC 2217 at once but is slow to answer each
// setting (four answers, each just inside its time-out, before the line
// is set up): the same Esc gives up the settings' wait.
TEST(SlowServerOpen, EscGivesUpTheWaitForTheFirstSettingsAnswers) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  ScriptedServer server({"--answer-delay", "4"});
  NEED_SCRIPTED_SERVER(server);
  const std::string name = "127.0.0.1:" + std::to_string(server.port);
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = line_config(server.url());
  ASSERT_TRUE(session.start(o)) << session.describe();
  ASSERT_TRUE(session.wait_for_text("Connecting to " + name + ": Esc gives up", 20000)) << session.describe();
  ASSERT_TRUE(session.keys({"Escape"}));
  int code = -1;
  ASSERT_TRUE(session.wait_for_exit(&code, 20000)) << session.describe();
  EXPECT_EQ(code, 1);
  const std::string seen = session.describe();
  EXPECT_NE(seen.find("Gave up waiting for the server at " + name + " to answer a line setting"), std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("did not answer"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(Lines, UnansweredOpen,
                         ::testing::Values(UnansweredRow{"tcp", Silence::kPacketsDropped},
                                           UnansweredRow{"telnet", Silence::kPacketsDropped},
                                           UnansweredRow{"rfc2217", Silence::kPacketsDropped},
                                           UnansweredRow{"rfc2217", Silence::kNoComPortAgreement},
                                           UnansweredRow{"tcp", Silence::kPacketsDropped, "localhost"}),
                         [](const ::testing::TestParamInfo<UnansweredRow>& info) {
                           return std::string(info.param.scheme) +
                                  (info.param.silence == Silence::kPacketsDropped ? "PacketsDropped" : "NoAgreement") +
                                  (std::string(info.param.host) == "localhost" ? "ByName" : "");
                         });

}  // namespace
