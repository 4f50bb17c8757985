// The two callers the benchmark compares, each dialled on the same line:
// the built torvane, started on its own terminal with the line as its
// device and the UUCP names in script 0, and a calling uucico with a port
// on the same device. Each makes one call that sends one file (send) or
// brings back the one the remote queued (receive).
#pragma once

#include <sys/types.h>

#include <string>

#include "bench/uucp/process.h"

namespace uucp_bench {

class Line;

enum class Way { send, receive };

class Caller {
 public:
  virtual ~Caller() = default;
  virtual const char* name() const = 0;
  // Lays out its files for a call; `data` is what it is to send (empty
  // for a receive).
  virtual bool prepare(const Line& line, char protocol, const std::string& data) = 0;
  // Starts it and returns once it listens on the line; -1 on failure.
  virtual pid_t start(const Line& line) = 0;
  // The file it received, by its name in the caller's files.
  virtual std::string received_file() const = 0;
  // What it left behind, for a failed call.
  virtual std::string logs() const = 0;
};

class TorvaneCaller : public Caller {
 public:
  explicit TorvaneCaller(std::string binary) : binary_(std::move(binary)) {}
  ~TorvaneCaller() override;
  const char* name() const override { return "torvane"; }
  bool prepare(const Line& line, char protocol, const std::string& data) override;
  pid_t start(const Line& line) override;
  std::string logs() const override;
  std::string received_file() const override { return largest_file(dir_ + "/work", "email."); }

 private:
  std::string binary_;
  std::string dir_;
};

class UucicoCaller : public Caller {
 public:
  ~UucicoCaller() override;
  const char* name() const override { return "uucico"; }
  bool prepare(const Line& line, char protocol, const std::string& data) override;
  pid_t start(const Line& line) override;
  std::string logs() const override;
  std::string received_file() const override { return root_ + "/pub/incoming"; }

 private:
  std::string root_;
};

// The bytes a mail spool can carry in a file: every value but NUL, 0x03
// (a record marker of email.out) and CR (the mail software drops it).
std::string spool_bytes(size_t n);
// Every byte value in turn.
std::string all_bytes(size_t n);

}  // namespace uucp_bench
