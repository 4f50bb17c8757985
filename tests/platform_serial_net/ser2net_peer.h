// The real ser2net as the port server of the network line tests: a pty
// pair stands for the serial port (the test holds the master and plays the
// modem), and a preloaded library (far_port_preload.c) answers ser2net's
// calls on the pty as a port with modem lines would, logging each one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "../platform_serial/pty_pair.h"

struct Ser2netPeer {
  // accepter: "telnet(rfc2217)", "telnet" or "" (plain tcp). kick_old_user:
  // a new client takes the port from the one who has it; without, the new
  // one is told the port is in use and dropped. device: the tty that
  // stands for the serial port (a pty slave someone else holds the master
  // of); empty: the peer's own pty.
  explicit Ser2netPeer(const std::string& accepter = "telnet(rfc2217)", bool kick_old_user = true,
                       const std::string& device = "");
  ~Ser2netPeer();
  bool ok() const { return pid > 0 && port > 0; }

  // "rfc2217://127.0.0.1:PORT" and the like.
  std::string url(const std::string& scheme) const;

  // The lines the far port's log holds now.
  std::vector<std::string> log() const;
  // Waits until a line of the log equals text (or starts with it, with
  // prefix), counting only lines after the first `from`.
  bool wait_log(const std::string& text, size_t from = 0, bool prefix = false) const;
  // The carrier detect line of the far port.
  void set_carrier(bool on) const;

  PtyPair pty;
  std::string dir;
  int port = 0;
  pid_t pid = -1;
};

// True when ser2net is installed (make test installs it; a test skips
// without it rather than fail).
bool ser2net_installed();
#define NEED_SER2NET(peer)                                               \
  do {                                                                   \
    if (!ser2net_installed()) GTEST_SKIP() << "ser2net is not installed"; \
    ASSERT_TRUE((peer).ok());                                            \
  } while (0)

// The directory of the test programs' helpers (the preload library, the
// scripted RFC 2217 server).
std::string net_test_helper(const std::string& name);
// A TCP port on 127.0.0.1 that nobody listens on at the moment.
int net_free_port();
// Waits until something listens on 127.0.0.1:port.
bool net_wait_listening(int port, int timeout_ms = 10000);
