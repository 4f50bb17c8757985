// Feeds arbitrary bytes to the script reader as torvane.0. The script's
// outside effects (hot keys, programs, directories) are replaced by no-ops,
// so that a generated script cannot start a shell or create directories.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/shared_state.h"
#include "script/hooks.h"
#include "script/reader.h"
#include "script/runtime.h"

namespace {

char work_dir[] = "/tmp/torvane-script-fuzz-XXXXXX";

void remove_work_dir() {
  unlink("torvane.0");
  rmdir(work_dir);
}

void no_hot_key(char) {}
int no_program(const char*, torvane::RunMode) { return 0; }
void no_directory(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(work_dir) || chdir(work_dir) != 0) abort();
  atexit(remove_work_dir);
  // The reader's messages would drown the fuzzer's own.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  torvane::set_hot_key_runner(no_hot_key);
  torvane::set_program_runner(no_program);
  torvane::set_directory_maker(no_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* out = fopen("torvane.0", "wb");
  if (!out) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  torvane::read_script(0);
  // What was read must also survive the matcher.
  torvane::SharedState& s = torvane::shared();
  size_t n = size < 300 ? size : 300;
  for (size_t i = 0; i < n; ++i) s.received_line[i] = data[i] ? static_cast<char>(data[i]) : ' ';
  s.received_line[n] = 0;
  torvane::run_matcher();
  s.uucp_requested.store(0);
  return 0;
}
