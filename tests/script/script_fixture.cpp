/*
 * Runs script tests against recorders and a captured standard output, with no real port or program
 * involved. SetUp resets the shared state, moves into a temporary directory, points descriptor 1
 * at a file there and registers the recording port; TearDown takes this back. In between, the
 * script code calls the recorders, and the tests compare their lists. The lists, the hooks and the
 * working directory belong to the whole process, so two of these tests cannot run in it at once.
 */
#include "tests/script/script_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shared_state.h"
#include "platform/console/console.h"
#include "script/hooks.h"
#include "script/reader.h"

namespace script_test {

std::vector<HotKeyCall> hot_keys;
std::function<void(char)> on_hot_key;
std::vector<std::pair<std::string, torvane::RunMode>> programs;

int RecordingPort::write(const uint8_t* data, size_t n, size_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry for a call, whatever its length, since the tests compare how bytes are grouped into
  // writes.
  writes_.emplace_back(reinterpret_cast<const char*>(data), n);
  *written = n;
  return 0;
}

std::vector<std::string> RecordingPort::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::string RecordingPort::bytes() const {
  std::string all;
  for (const std::string& w : writes()) all += w;
  return all;
}

namespace {

void record_hot_key(char letter) {
  // Copied before on_hot_key runs, because that call may use up pending_input.
  hot_keys.push_back({letter, torvane::shared().pending_input});
  if (on_hot_key) on_hot_key(letter);
}

int record_program(const char* command, torvane::RunMode mode) {
  programs.emplace_back(command, mode);
  return 0;
}

}  // namespace

void ScriptTest::SetUp() {
  torvane::reset_shared_state_for_tests();
  torvane::unload_script();
  torvane::set_matcher_paused(false);
  hot_keys.clear();
  programs.clear();
  on_hot_key = nullptr;
  torvane::set_hot_key_runner(record_hot_key);
  torvane::set_program_runner(record_program);
  torvane::set_directory_maker(nullptr);
  platform::console().reset();

  char cwd[4096];
  old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : ".";
  char tmpl[] = "/tmp/torvane-script-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(chdir(dir_.c_str()), 0);

  // Text still buffered belongs to the old standard output and has to leave before descriptor 1
  // changes.
  fflush(stdout);
  saved_stdout_ = dup(1);
  int capture = open((dir_ + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, 1);
  close(capture);

  port_ = std::make_shared<RecordingPort>();
  handle_ = platform::serial_register(port_);
  torvane::shared().com_handle.store(handle_);
}

void ScriptTest::TearDown() {
  torvane::shared().com_handle.store(0);
  if (handle_ != 0) platform::serial_close(handle_);
  torvane::set_hot_key_runner(nullptr);
  torvane::set_program_runner(nullptr);
  torvane::set_directory_maker(nullptr);
  // Flushed while descriptor 1 is still the capture, so that output() finds the text below.
  fflush(stdout);
  if (saved_stdout_ >= 0) {
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
  }
  // The failure messages of the test went into the capture: show them.
  if (HasFailure()) fprintf(stderr, "--- program output:\n%s\n---\n", output().c_str());
  if (chdir(old_cwd_.c_str()) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ScriptTest::shown(const std::string& message) const {
  std::string all = output();
  std::string piece;
  for (size_t i = 0; i <= message.size(); ++i) {
    // A line end is supplied after the last character, so that the last piece is looked up as
    // well.
    char c = i < message.size() ? message[i] : '\n';
    if (c == '\a') continue;
    if (c == '\r' || c == '\n') {
      if (!piece.empty() && all.find(piece) == std::string::npos) return false;
      piece.clear();
      continue;
    }
    piece += c;
  }
  return true;
}

void ScriptTest::clear_output() {
  fflush(stdout);
  // Truncating leaves the file offset where it was; without the seek the next write would leave a
  // gap of zero bytes.
  if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) ADD_FAILURE() << "capture not reset";
  platform::console().reset();
}

void ScriptTest::write_file(const std::string& name, const std::string& content) {
  std::filesystem::path path(name);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(name, std::ios::binary);
  out << content;
}

bool ScriptTest::exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

std::string ScriptTest::output() const {
  fflush(stdout);
  std::ifstream in(dir_ + "/.stdout", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  platform::Console& con = platform::console();
  // The screen rows are added, so a message counts as shown in either place.
  for (int row = 0; row < con.rows(); ++row) all += "\n" + con.row_text(row);
  return all;
}

}  // namespace script_test
