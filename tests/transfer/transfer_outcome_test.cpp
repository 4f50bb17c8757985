// The closing lines of a transfer. What they say a download that broke
// off kept is what lies on the disk under the file's name, not what the
// receiver counted on the line (a disk that filled up, a receiver that died
// with its last blocks still unwritten); and each line is whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "console/output.h"
#include "transfer/transfer_watch.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

struct KeptCase {
  const char* name;
  int64_t counted;     // what the receiver said it had received
  int64_t on_disk;     // the file's size, -1: no file under its name
  const char* said;    // expected among the closing lines ("" none)
  const char* not_said;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

const KeptCase kKept[] = {
    {"DiskFilledBehindTheCount", 4996096, 2097152, " part.bin is incomplete: 2097152 bytes kept\r\n", "4996096"},
    {"AsCounted", 65536, 65536, " part.bin is incomplete: 65536 bytes kept\r\n", ""},
    {"NothingUnderItsName", 8192, -1, "", "bytes kept"},
};

class DownloadOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-outcome.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

class KeptOutcome : public DownloadOutcome, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptOutcome, TellsWhatIsKeptOnTheDisk) {
  const KeptCase& c = GetParam();
  if (c.on_disk >= 0) {
    std::ofstream(dir_ / "part.bin", std::ios::binary) << std::string(static_cast<size_t>(c.on_disk), 'x');
  }
  TransferWatch w;
  w.letter = 'R';
  w.program = "dlfile.exe";
  w.name = "dummynam.";
  w.directory = dir_.string();
  w.progress.file = "part.bin";
  w.progress.done = c.counted;
  w.progress.total = 5000000;
  w.progress.note = "rz ended by signal 6";
  platform::ProgramResult ran{};
  ran.result = 1;
  capture_stdout();
  show_outcome(w, ran, false);
  std::string said = captured_stdout();
  EXPECT_NE(said.find(" Transfer failed: rz ended by signal 6\r\n"), std::string::npos) << said;
  if (*c.said) {
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  if (*c.not_said) {
    EXPECT_EQ(said.find(c.not_said), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(, KeptOutcome, ::testing::ValuesIn(kKept),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// A sender's name may be 255 bytes long, longer than one message: every
// closing line is whole, name and size and line end, so that the remote's
// next words start a row of their own.
TEST_F(DownloadOutcome, ALongNameKeepsItsLineWhole) {
  const std::string name = std::string(200, 'L') + ".bin";
  std::ofstream(dir_ / name, std::ios::binary) << std::string(5000, 'x');
  TransferWatch w;
  w.letter = 'Z';
  w.program = "dlfile.exe";
  w.name = "dummynam.";
  w.directory = dir_.string();
  w.progress.finished.push_back({name, 5000});
  w.progress.finished.push_back({"short.bin", 10});
  platform::ProgramResult ran{};
  capture_stdout();
  show_outcome(w, ran, true);
  std::string said = captured_stdout();
  EXPECT_NE(said.find(" Received " + name + ", 5000 bytes\r\n Received short.bin, 10 bytes\r\n"), std::string::npos)
      << said;
  w.progress.note = "Transfer incomplete";
  ran.result = 1;
  capture_stdout();
  show_outcome(w, ran, false);
  said = captured_stdout();
  EXPECT_NE(said.find(" Received " + name + ", 5000 bytes\r\n"), std::string::npos) << said;

  // A download cut off in a file of such a name: the line says what was
  // kept of which file, under its whole name.
  w.progress.finished.clear();
  w.progress.file = name;
  capture_stdout();
  show_outcome(w, ran, false);
  said = captured_stdout();
  EXPECT_NE(said.find(" " + name + " is incomplete: 5000 bytes kept\r\n"), std::string::npos) << said;
}

}  // namespace
}  // namespace torvane
