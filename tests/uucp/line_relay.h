// A line between two ptys that can damage it: the program opens one pty's
// slave as its port, the remote (uucico) runs on the other's, and a thread
// copies the bytes between the two masters, flipping, dropping, bursting
// and pacing them on the way as each direction's LineFaults say.
//
// Faults are drawn from a seeded generator, so a run can be repeated. A
// flipped byte is XORed with a random non-zero value. The first byte of a
// 'g' data field is never flipped when spare_g_field_start is set: the 'g'
// checksum cannot see a change there (uucico's neither), so damage there
// would reach the file. The relay recognises a 'g' data header by its DLE,
// its k of 1 to 8, a data packet's TT and the xor byte. Elsewhere in a
// field the checksum misses about one change in 7,000-10,000 as well: with
// redraw_unseen_g_flips the relay holds a data field back until it is
// whole and, when its flips left the checksum as it was, draws other flips
// for the same bytes, so that all damage on the line is damage a 'g'
// receiver can see (a packet the checksum passes puts wrong bytes in a
// mail whatever the receiver does, uucico's too). In the same way an
// 'f' command carries no check at all: with spare_f_destination the
// destination name of an S command (its third field) is never flipped, since
// a name damaged into another valid one files the data under a name that no
// execute file names, and no side can tell.
//
// Both slaves are held open by the relay as well, so that neither master
// reads as hung up while a side has not opened or has already closed its
// end; the program therefore sees the carrier for as long as the relay runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace torvane_test {

struct LineFaults {
  uint32_t flip_one_in = 0;      // 0: no byte is flipped
  uint32_t drop_one_in = 0;      // 0: no byte is dropped
  uint64_t burst_at = 0;         // garbage goes in after this many bytes (0: none)
  uint32_t burst_size = 0;
  uint32_t bytes_per_second = 0; // 0: as fast as the ptys go
  bool spare_g_field_start = true;
  // Only for a line that speaks 'g' from its first data header on: the
  // fields are found by counting, and a field is held until it is whole.
  bool redraw_unseen_g_flips = false;
  bool spare_f_destination = false;
  // A flip never makes 0x11 or 0x13, nor 0x91 or 0x93 (the same to a tty
  // that strips the eighth bit, as uucico's does in 'f'): an 'f' line runs
  // with XON/XOFF, where a made-up XOFF would stop a side's output for good.
  bool no_made_up_flow_bytes = false;
  // Once the sender has sent these bytes (never, when empty), the line goes
  // dead both ways for good, as a modem line that drops its connection
  // without dropping the carrier: from the last of them on, every byte is
  // lost.
  std::string dead_after;
  uint64_t seed = 1;
};

struct RelayCounts {
  uint64_t bytes = 0;    // bytes taken from the sending side
  uint64_t flipped = 0;
  uint64_t dropped = 0;
  uint64_t garbage = 0;  // burst bytes put in
  uint64_t g_rj = 0;     // 'g' RJ packets the sender sent
  uint64_t redrawn = 0;  // 'g' fields whose flips the checksum could not see, drawn again
};

class LineRelay {
 public:
  LineRelay(LineFaults to_remote, LineFaults to_program);
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // Makes the two pty pairs (slaves in raw mode) and starts the copying.
  bool start();
  void stop();

  const std::string& program_path() const { return program_slave_; }
  const std::string& remote_path() const { return remote_slave_; }
  RelayCounts to_remote() const;
  RelayCounts to_program() const;

 private:
  struct Direction;
  void run();

  LineFaults faults_[2];
  std::string program_slave_, remote_slave_;
  int program_master_ = -1, remote_master_ = -1;
  int program_hold_ = -1, remote_hold_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> counts_[2][6] = {};
  std::thread thread_;
};

}  // namespace torvane_test
