// The outside effects of a script, replaceable: the hot-key dispatcher that
// key macros call, program start for runpgm, and directory creation for the
// directory settings. The program leaves them as they are; tests and the
// fuzzer put recorders or no-ops in their place. Null puts the real one back.
#pragma once

#include "script/runtime.h"

namespace torvane {

using HotKeyRunner = void (*)(char letter);
using ProgramRunner = int (*)(const char* command, RunMode mode);
using DirectoryMaker = void (*)(const char* path);

void set_hot_key_runner(HotKeyRunner runner);
void set_program_runner(ProgramRunner runner);
void set_directory_maker(DirectoryMaker maker);

// The effects as they are installed now.
void script_run_hot_key(char letter);
int script_run_program(const char* command, RunMode mode);
void script_make_directory(const char* path);

}  // namespace torvane
