#include "script/hooks.h"

#include <atomic>
#include <sys/stat.h>

#include "terminal/keyboard_thread.h"

namespace torvane {

namespace {
std::atomic<HotKeyRunner> hot_key_runner{nullptr};
std::atomic<ProgramRunner> program_runner{nullptr};
std::atomic<DirectoryMaker> directory_maker{nullptr};
}  // namespace

void set_hot_key_runner(HotKeyRunner runner) { hot_key_runner.store(runner); }
void set_program_runner(ProgramRunner runner) { program_runner.store(runner); }
void set_directory_maker(DirectoryMaker maker) { directory_maker.store(maker); }

void script_run_hot_key(char letter) {
  if (HotKeyRunner runner = hot_key_runner.load()) runner(letter);
  else run_hot_key_for_macro(letter);
}

int script_run_program(const char* command, RunMode mode) {
  if (ProgramRunner runner = program_runner.load()) return runner(command, mode);
  return run_program(command, mode);
}

// An existing directory, a missing parent or no permission: the directory
// is then simply not there, as on the original system with a bad drive.
void script_make_directory(const char* path) {
  if (DirectoryMaker maker = directory_maker.load()) maker(path);
  else if (path[0] != 0) ::mkdir(path, 0777);
}

}  // namespace torvane
