// make run's run directory: the dialing directory and the entry scripts it
// writes, kept when the user has changed them, and what they do in the
// program: entry 1 logs in to the demo BBS, entry 2 exchanges mail with the
// demo UUCP system and ends the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class MakeRun : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (torvane_e2e::demo_host_binary().empty()) GTEST_SKIP() << "the demo host is not built";
    char tmpl[] = "/tmp/torvane-make-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    run_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!run_.empty() && getenv("TORVANE_E2E_KEEP") == nullptr) fs::remove_all(run_, ec);
  }

  // tools/make-run.sh into run_, without starting the program.
  void prepare() {
    std::string build = fs::path(torvane_e2e::torvane_binary()).parent_path().string();
    std::string out;
    int status = -1;
    ASSERT_TRUE(torvane_e2e::run_capture({"/usr/bin/env", "TORVANE_RUN_DIR=" + run_, "TORVANE_RUN_PREPARE_ONLY=1",
                                          "/bin/sh", std::string(TORVANE_SOURCE_DIR) + "/tools/make-run.sh", build},
                                         &out, &status));
    ASSERT_EQ(status, 0) << out;
  }

  // The run directory's files, for a session of the program.
  std::map<std::string, std::string> run_files() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(run_)) {
      if (e.is_regular_file()) files[e.path().filename().string()] = slurp(e.path().string());
    }
    return files;
  }

  std::string run_;
};

TEST_F(MakeRun, WritesTheDirectoryAndScriptsOnceAndKeepsTheUsersChanges) {
  prepare();
  std::string pho = slurp(run_ + "/torvane.pho");
  ASSERT_EQ(pho.size(), 14000u);
  torvane::PhoneEntry bbs = entry_of(pho, 1), uucp = entry_of(pho, 2);
  EXPECT_STREQ(bbs.phone, "555-0100");
  EXPECT_STREQ(uucp.phone, "555-0199");
  EXPECT_EQ(bbs.bit_rate, 38400);
  EXPECT_EQ(bbs.parity, 'N');
  EXPECT_EQ(bbs.data_bits, 8);
  EXPECT_STREQ(bbs.stop_bits, "1");
  EXPECT_STREQ(entry_of(pho, 7).name, "");
  EXPECT_EQ(entry_of(pho, 200).bit_rate, 2400);
  for (const char* script : {"torvane.1", "torvane.2", "torvane.6"})
    EXPECT_EQ(slurp(run_ + "/" + script), source_file(std::string("tools/run_template/") + script)) << script;

  // What the user changed stays at the next make run.
  {
    std::ofstream f(run_ + "/torvane.1", std::ios::trunc);
    f << "; my own\n";
  }
  std::string changed_pho = pho;
  changed_pho[0] = 'X';
  {
    std::ofstream f(run_ + "/torvane.pho", std::ios::binary | std::ios::trunc);
    f << changed_pho;
  }
  prepare();
  EXPECT_EQ(slurp(run_ + "/torvane.1"), "; my own\n");
  EXPECT_EQ(slurp(run_ + "/torvane.pho"), changed_pho);
}

TEST_F(MakeRun, EntryOneLogsInToTheDemoBoardByItself) {
  prepare();
  // The modem pauses before CONNECT as make run's book says.
  start(run_files(), {"#1"}, nullptr, 2500);
  ASSERT_TRUE(session_.wait_for_received("End of bulletins. Press Enter.", 30000)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_text("Main menu")) << session_.describe();
  std::string sent = session_.trace().sent;
  size_t dial = sent.find("ATDT5550100\r");
  ASSERT_NE(dial, std::string::npos) << session_.describe();
  EXPECT_EQ(sent.substr(dial + 12), "guest\rdemo\r\rBYY\r");
}

TEST_F(MakeRun, EntryTwoExchangesMailWithTheDemoUucpSystemAndEndsTheProgram) {
  if (access("/usr/sbin/uucico", X_OK) != 0) GTEST_SKIP() << "uucico is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
  prepare();
  std::map<std::string, std::string> files = run_files();
  files["uucp/email.out"] =
      "\x03" "C  hello\n" "S D.torvaneB0001 D.torvaneB0001 guest - D.torvaneB0001 0666\n"
      "\x03" "D  hello\n" "Hello from the make run test\n"
      "\x03" "C  hello\n" "S D.torvaneX0001 X.torvaneX0001 guest - D.torvaneX0001 0666\n"
      "\x03" "X  hello\n" "U guest torvane\nF D.torvaneB0001\nI D.torvaneB0001\nC rmail sysop\n";
  start(files, {"#2"}, nullptr, 2500);
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 60000)) << session_.describe();
  EXPECT_EQ(code, 1);
  torvane_e2e::LineTrace t = session_.trace();
  EXPECT_NE(t.sent.find("uucp\rdemo\r"), std::string::npos) << session_.describe();
  EXPECT_NE(t.received.find(std::string("\x10Shere=demo\x00", 12)), std::string::npos) << session_.describe();
  EXPECT_NE(t.sent.find(std::string("\x10Storvane\x00", 10)), std::string::npos) << session_.describe();
  EXPECT_NE(t.received.find(std::string("\x10ROK\x00", 5)), std::string::npos) << session_.describe();
  // The message was sent (email.out is gone) and the spool is in uucp/.
  EXPECT_FALSE(fs::exists(session_.dir() + "/uucp/email.out"));
  EXPECT_TRUE(fs::exists(session_.dir() + "/uucp/email.in"));
  // The normal screen, once the program has ended, tells what the call did.
  EXPECT_TRUE(session_.wait_for_text("UUCP call with \"demo\", protocol 'g'")) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("  2 files sent, 0 received")) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("Ended normally: both sides agreed to hang up")) << session_.describe();
  std::string screen = session_.screen();
  EXPECT_NE(screen.find("sent      D.torvaneB0001"), std::string::npos) << screen;
  EXPECT_NE(screen.find("sent      X.torvaneX0001"), std::string::npos) << screen;
  // The demo system, in the run directory, ran the mail job after the call.
  const std::string mailbox = session_.dir() + "/demo-uucp/mail/mailbox";
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return slurp(mailbox).find("Hello from the make run test") != std::string::npos; },
                                      30000))
      << "mailbox: " << slurp(mailbox) << session_.describe();
  EXPECT_NE(slurp(mailbox).find("From uucp sysop"), std::string::npos) << slurp(mailbox);
}

// make run itself, entry 2 picked in the directory: the call ends the
// program with its exit code 1 and its summary, and make run ends without
// an error.
TEST_F(MakeRun, AUucpCallEndsMakeRunWithoutAnError) {
  if (access("/usr/sbin/uucico", X_OK) != 0) GTEST_SKIP() << "uucico is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
  std::string build = fs::path(torvane_e2e::torvane_binary()).parent_path().string();
  torvane_e2e::SessionOptions o;
  o.program = "/bin/sh";
  o.args = {std::string(TORVANE_SOURCE_DIR) + "/tools/make-run.sh", build};
  o.env["TORVANE_RUN_DIR"] = ".";
  ASSERT_TRUE(session_.start(o)) << session_.describe();
  ASSERT_TRUE(session_.wait_for_trace_note("command ATS7=")) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-d"}));
  ASSERT_TRUE(session_.wait_for_text("=>")) << session_.describe();
  ASSERT_TRUE(session_.type("2"));
  ASSERT_TRUE(session_.keys({"Enter"}));
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code, 60000)) << session_.describe();
  EXPECT_EQ(code, 0) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("UUCP call with \"demo\", protocol 'g'")) << session_.describe();
  EXPECT_TRUE(session_.wait_for_text("Ended normally: both sides agreed to hang up")) << session_.describe();
}

// make run builds the program, the transfer programs, the demo host and the
// directory tool, and no test: the first screen does not wait for them.
TEST(MakeRunBuild, BuildsOnlyWhatTheRunNeeds) {
  const std::string build = fs::path(torvane_e2e::torvane_binary()).parent_path().string();
  if (build.empty() || !fs::exists(build + "/build.ninja")) GTEST_SKIP() << "not a Ninja build";
  if (access("/usr/bin/ninja", X_OK) != 0 || access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "no make or ninja";
  std::string out;
  int status = -1;
  ASSERT_TRUE(torvane_e2e::run_capture({"/usr/bin/make", "-n", "-s", "-C", TORVANE_SOURCE_DIR, "run", "BUILD=" + build},
                                       &out, &status, false));
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line, target;
  while (std::getline(lines, line)) {
    if (line.rfind("cmake --build", 0) != 0) continue;
    size_t at = line.find("--target ");
    ASSERT_NE(at, std::string::npos) << "make run builds everything: " << line;
    std::istringstream words(line.substr(at + 9));
    words >> target;
  }
  ASSERT_FALSE(target.empty()) << out;
  ASSERT_TRUE(torvane_e2e::run_capture({"/usr/bin/ninja", "-C", build, "-t", "commands", target}, &out, &status, false));
  ASSERT_EQ(status, 0) << out;
  // The executables that the commands link.
  std::set<std::string> linked;
  std::istringstream commands(out);
  while (std::getline(commands, line)) {
    if (line.find(".o ") == std::string::npos) continue;
    size_t at = line.find(" -o ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 4));
    std::string output;
    words >> output;
    if (output.size() > 2 && output.compare(output.size() - 2, 2, ".o") != 0 && output.find(".a") == std::string::npos)
      linked.insert(output);
  }
  const std::set<std::string> wanted = {"torvane", "tools/ulfile/ulfile", "tools/dlfile/dlfile",
                                        "tools/demo_host/demo_host", "tools/make_phone_book/make_phone_book"};
  EXPECT_EQ(linked, wanted);
}

}  // namespace
}  // namespace torvane_e2e_program
