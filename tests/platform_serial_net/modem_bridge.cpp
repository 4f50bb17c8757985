// The virtual modem behind ser2net.
#include "modem_bridge.h"

#include <poll.h>
#include <unistd.h>

#include "platform/serial/vmodem/vmodem.h"

// Joins a virtual modem to the pty behind ser2net, with one thread passing bytes both ways, the
// modem's carrier to the peer, and DTR changes from the peer's log to the modem. If the modem
// fails to open, no thread starts and modem_ stays null, which the destructor checks for.
ModemBridge::ModemBridge(Ser2netPeer* peer, const std::string& book, const std::string& trace) : peer_(peer) {
  platform::VirtualModemOptions o;
  o.book_path = book;
  o.trace_path = trace;
  o.delay_ms = 50;
  if (platform::open_virtual_modem(o, &modem_) != 0) {
    modem_.reset();
    return;
  }
  // The modem answers at once and hands over what it receives within 10 ms.
  modem_->set_dcb(platform::DeviceControlBlock{10, 1, 0x01, 0x40, 0x06, 0, 0, 0x11, 0x13});
  thread_ = std::thread([this] { run(); });
}

ModemBridge::~ModemBridge() {
  stop_ = true;
  // Joined before the close, as the loop still uses modem_ until it sees stop_.
  if (thread_.joinable()) thread_.join();
  if (modem_) modem_->close();
}

void ModemBridge::run() {
  bool carrier = false;
  bool dtr = true;
  size_t log_seen = 0;
  // Starts the peer level with the local flag, since the loop passes on only changes.
  peer_->set_carrier(false);
  while (!stop_) {
    pollfd p{peer_->pty.master, POLLIN, 0};
    ::poll(&p, 1, 10);
    uint8_t buf[4096];
    // Reads only when poll reports data, so a quiet pty can't hold up the modem's side.
    ssize_t r = (p.revents & POLLIN) ? ::read(peer_->pty.master, buf, sizeof buf) : 0;
    if (r > 0) {
      size_t w = 0;
      modem_->write(buf, size_t(r), &w);
    }
    size_t got = 0;
    if (modem_->read(buf, sizeof buf, &got) == 0 && got > 0) peer_->pty.send(std::string(reinterpret_cast<char*>(buf), got));
    uint8_t signals = 0;
    if (modem_->get_modem_input(&signals) == 0 && bool(signals & platform::kCarrierDetect) != carrier) {
      carrier = !carrier;
      peer_->set_carrier(carrier);
    }
    std::vector<std::string> log = peer_->log();
    // The log comes back whole each pass; log_seen skips the lines already handled.
    for (; log_seen < log.size(); ++log_seen) {
      const std::string& l = log[log_seen];
      if (l == "dtr 0" || l == "dtr 1") dtr = l == "dtr 1";
      else continue;
      uint16_t error_word = 0;
      modem_->set_modem_control(dtr ? 0x01 : 0x00, dtr ? 0xFF : 0xFE, &error_word);
    }
  }
}
