// A modem behind ser2net: the virtual modem's Hayes interpreter, in the test
// process, on the far end of the pty that ser2net serves. What ser2net
// writes to the pty goes to the modem, the modem's output comes back; the
// modem's carrier detect becomes the far port's (through the preloaded
// library's lines file), and the DTR that ser2net sets there reaches the
// modem, so that a hang-up by DTR drop is one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/serial/serial.h"
#include "ser2net_peer.h"

class ModemBridge {
 public:
  // book: the virtual modem's phone book; trace: its line trace.
  ModemBridge(Ser2netPeer* peer, const std::string& book, const std::string& trace);
  ~ModemBridge();
  bool ok() const { return modem_ != nullptr; }

 private:
  void run();

  Ser2netPeer* peer_;
  std::shared_ptr<platform::SerialBackend> modem_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
