// Reading lrzsz's verbose progress: one table of outputs as the lrzsz
// programs write them, each fed whole, a byte at a time and split at every
// position, and the status line shown from the figures.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "transfer/transfer_progress.h"

namespace torvane {
namespace {

// One output and the state expected once all of it has been fed. A total of -1 means the size is
// not known by then. Sectors and blocks are expected as bytes at 128 each, so 390 sectors make
// done 49920.
struct ProgressCase {
  const char* name;
  std::string output;
  const char* file;       // the file in progress at the end ("" none)
  int64_t done;
  int64_t total;
  int64_t rate;
  int retries;
  // The first reason given is the one expected to stay: in TheReasonBeforeTheEnd the later signal
  // line does not replace it.
  const char* note;
  bool complete;
  const char* finished;   // "name=bytes;..." of the files that ended
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct instead of the case's name.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// A file that ended is expected in finished, with its bytes: in TwoFilesInOneBatch a ends at 10
// and b is then in progress at 4 of 20. A closing figure without a total serves as the total too,
// as in YmodemBatchEnd, where 50048 is also the 391 sectors last counted.
const ProgressCase kCases[] = {
    {"ZmodemSendMidFile", "Sending: f.bin\n\rBytes Sent:   1024/3000000   BPS:201973   ETA 00:14  \rBytes Sent:  "
                          "9216/3000000   BPS:1798562  ETA 00:01  ",
     "f.bin", 9216, 3000000, 1798562, 0, "", false, ""},
    {"ZmodemSendDone", "Sending: f.bin\n\rBytes Sent:2999296/3000000   BPS:28789266 ETA 00:00  \rBytes Sent:3000000   "
                       "BPS:28461623                        \n\r\nTransfer complete\n",
     "", 3000000, 3000000, 28461623, 0, "Transfer complete", true, "f.bin=3000000;"},
    {"ZmodemReceiveAtDebugLevel",
     "rz 0.12.21rc\n\nmode:1\nrz waiting to receive.zshhdr: ZRINIT 23000000zgethdr: ZRQINIT 0\r     \rReceiving: "
     "f.bin\nzshhdr: ZRPOS 0zgethdr: ZDATA 0zrdat32: 1024 ZCRCG\n\rBytes received:   10240/3000000   BPS:13652152 "
     "ETA 00:00  \rBytes received: 3000000/3000000   BPS:30065545                \r\n\nzshhdr: ZRINIT "
     "23000000zgethdr: ZFIN 0ackbibi:\nzshhdr: ZFIN 0ackbibi complete\nmode:0\n\r\nTransfer complete\n",
     "", 3000000, 3000000, 30065545, 0, "Transfer complete", true, "f.bin=3000000;"},
    {"TwoFilesInOneBatch", "Sending: a\n\rBytes Sent:     10   BPS:100                        \n\r\nSending: b\n\rBytes "
                           "Sent:      4/     20   BPS:50   ETA 00:00  ",
     "b", 4, 20, 50, 0, "", false, "a=10;"},
    {"XmodemSectors", "Sending: s.bin\n\rXmodem sectors/kbytes sent: 389/48k\rXmodem sectors/kbytes sent: 390/48k",
     "s.bin", 390 * 128, -1, 0, 0, "", false, ""},
    // sb ends a batch with a nameless file, whose closing block it counts
    // from 0: the last file keeps its figures.
    {"YmodemBatchEnd", "Sending: s.bin\n\rYmodem sectors/kbytes sent: 390/48k\rYmodem sectors/kbytes sent: 391/48k\r"
                       "Bytes Sent:  50048   BPS:24973                           \nSending: \n\rYmodem sectors/kbytes "
                       "sent:   0/ 0k\r\nTransfer complete\n",
     "", 50048, 50048, 24973, 0, "Transfer complete", true, "s.bin=50048;"},
    // sx names no file in a form of its own ("Sending:" is a batch's), and
    // its invitation is no outcome.
    {"XmodemSendNamesNoFile", "Sending s.bin, 390 blocks: Give your local XMODEM receive command now.\r\n\rXmodem "
                              "sectors/kbytes sent:   1/ 0k\rXmodem sectors/kbytes sent:   2/ 0k",
     "", 256, -1, 0, 0, "", false, ""},
    {"BlocksReceived", "rx waiting to receive.\rReceiving: got.bin\n\rBlocks received: 98\rBlocks received: 99",
     "got.bin", 99 * 128, -1, 0, 0, "", false, ""},
    {"RetriesCounted", "Sending: s.bin\nRetry 0: Timeout on sector ACK\nRetry 0: Timeout on sector ACK\nBad CRC\n",
     "s.bin", 0, -1, 0, 3, "", false, ""},
    {"AReasonAtTheEnd", "Receiving: x\n\rBytes received:     100/   5000   BPS:100 ETA 00:49  \nrz: caught signal 15; "
                        "exiting\n\r\nTransfer incomplete\n",
     "x", 100, 5000, 100, 0, "rz: caught signal 15; exiting", false, ""},
    {"AFileThatExistsIsSkipped", "Receiving: s.bin\nfile exists, skipped: s.bin\nSkippedzshhdr: ZSKIP 23000000zgethdr: "
                                 "ZFIN 0ackbibi:\n\r\nTransfer incomplete\n",
     "s.bin", 0, -1, 0, 0, "file exists, skipped: s.bin", false, ""},
    {"TheReasonBeforeTheEnd", "Receiving: s.bin\nrz: s.bin exists\nmode:0\nrz: caught signal -1; exiting\n",
     "s.bin", 0, -1, 0, 0, "rz: s.bin exists", false, ""},
    {"BackspacesTakeBackWhatWasWritten", "Receiving: ab\b\bcd\n", "cd", 0, -1, 0, 0, "", false, ""},
};

// Flattens the ended files into one string, so that a single comparison covers their names, sizes,
// order and number. No files give an empty string.
std::string finished_text(const TransferProgress& p) {
  std::string out;
  for (const TransferredFile& f : p.finished) out += f.name + "=" + std::to_string(f.bytes) + ";";
  return out;
}

void expect_case(const ProgressCase& c, const TransferProgress& p) {
  EXPECT_EQ(p.file, c.file);
  EXPECT_EQ(p.done, c.done);
  EXPECT_EQ(p.total, c.total);
  EXPECT_EQ(p.rate, c.rate);
  EXPECT_EQ(p.retries, c.retries);
  EXPECT_EQ(p.note, c.note);
  EXPECT_EQ(p.complete, c.complete);
  EXPECT_EQ(finished_text(p), c.finished);
}

class LrzszProgress : public ::testing::TestWithParam<ProgressCase> {};

// Each way of feeding starts with a new TransferProgress; one carried over would bring the
// finished files and retries of the run before into the next.
TEST_P(LrzszProgress, WholeByteByByteAndSplitAnywhere) {
  const ProgressCase& c = GetParam();
  {
    SCOPED_TRACE("whole");
    TransferProgress p;
    progress_feed(&p, c.output.data(), c.output.size());
    expect_case(c, p);
  }
  {
    SCOPED_TRACE("byte by byte");
    TransferProgress p;
    // No word or number arrives whole in one call here, so a case passes only if what was partly
    // read is kept between calls.
    for (char ch : c.output) progress_feed(&p, &ch, 1);
    expect_case(c, p);
  }
  // The cut runs from 1 to size - 1, so neither part is empty and every two neighbouring bytes are
  // parted once, such as two digits of one figure.
  for (size_t cut = 1; cut < c.output.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    TransferProgress p;
    progress_feed(&p, c.output.data(), cut);
    progress_feed(&p, c.output.data() + cut, c.output.size() - cut);
    expect_case(c, p);
  }
}

// The case name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Outputs, LrzszProgress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

TEST(ProgressStatusLine, ShowsBytesOfTotalRateElapsedLeftAndRetriesInOneRow) {
  TransferProgress p;
  p.file = "f.bin";
  p.done = 1000000;
  p.total = 3000000;
  p.rate = 500000;
  p.retries = 2;
  // 1000000 of 3000000 is 33 percent with the fraction dropped, 61000 ms is 1:01, and the 2000000
  // bytes left at 500000 a second take 4 seconds. A KB is 1000 bytes here, and the file's name is
  // not shown.
  std::string line = progress_status_line(p, 61000);
  EXPECT_EQ(line, " 1000000/3000000 bytes  33%  500.0 KB/s  elapsed 1:01  left 0:04  retries 2");
  // Without a total there is no slash and no percentage, and at a rate of 0 the time left is
  // unknown. 3723000 ms is 3600 + 120 + 3 seconds, so hours appear.
  p.total = -1;
  p.rate = 0;
  EXPECT_EQ(progress_status_line(p, 3723000), " 1000000 bytes  0 B/s  elapsed 1:02:03  left ?  retries 2");
  p.done = p.total = 16777216;
  p.rate = 28461623;
  EXPECT_LT(progress_status_line(p, 0).size(), 80u);
}

// The line is redrawn over itself after a CR: wider than the screen, it
// wraps and every redraw scrolls a new row. Big files, long transfers and
// bad lines keep it within 79 columns, the figures first.
TEST(TransferStatusLine, BigFiguresStayOnOneRow) {
  struct Case {
    int64_t done, total, rate;
    int retries;
    uint64_t elapsed_ms;
    const char* starts;
  };
  // With figures this long a single blank is expected before the percentage, where the shorter
  // line above has two. 1064227840 of 1073741824 is 99.1 percent, shown as 99.
  const Case cases[] = {
      {1064227840, 1073741824, 44860000, 0, 23000, " 1064227840/1073741824 bytes 99%"},
      {99999999999, 99999999999, 999999999, 12345, 36000000, " 99999999999/99999999999 bytes 100%"},
      {5368709120, -1, 2000000, 3, 3000000, " 5368709120 bytes"},
  };
  for (const Case& c : cases) {
    TransferProgress p;
    p.done = c.done;
    p.total = c.total;
    p.rate = c.rate;
    p.retries = c.retries;
    std::string line = progress_status_line(p, c.elapsed_ms);
    EXPECT_LT(line.size(), 80u) << line;
    // A search with rfind from position 0 can match only at the start, so this asks whether the
    // line begins with the figures.
    EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
    EXPECT_NE(line.find("elapsed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace torvane
