// The answering uucico, the same in both setups: a private configuration
// in a fresh directory, the caller known as "caller", one protocol offered,
// a file queued for the caller when the call is to bring one, and the
// rate of the transfer read from its Stats file afterwards.
#pragma once

#include <sys/types.h>

#include <string>

namespace uucp_bench {

// Lays out a private uucico in root: config naming it `node`, the sys file
// given, the working directories owned by uucp, the other files empty.
bool make_uucp_root(const std::string& root, const std::string& node, const std::string& sys);

class Remote {
 public:
  Remote() = default;
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  bool prepare(char protocol);
  // Queues `data` for the caller (it arrives there as ~/incoming).
  bool queue_for_caller(const std::string& data);
  // Starts `uucico -r0` with the line's slave as its standard input/output.
  pid_t start(int slave) const;

  // The largest transfer in Stats: bytes per second of the file it
  // received (verb "received") or sent ("sent"); 0 when there is none of
  // at least min_bytes.
  double rate(const char* verb, size_t min_bytes) const;
  std::string logs() const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace uucp_bench
