// A modem behind a port server, as the program meets one on a tcp:// line
// (an ESP8266 Wi-Fi modem, tcpser, a modem on ser2net): a TCP server on
// 127.0.0.1 that takes Hayes commands, answers OK, connects a dial with
// CONNECT and the board's first text, and ends a call by saying NO CARRIER
// and going back to commands. The TCP connection stays up all the while:
// on such a line the words are all there is of a call's carrier.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace torvane_e2e_program {

class NetModem {
 public:
  // board_text: what the far end says once a call is up; hang_up_on: what
  // the caller types that makes the far end hang up, for the first
  // calls_hung_up calls (later calls stay up).
  NetModem(std::string board_text, std::string hang_up_on, int calls_hung_up)
      : board_text_(std::move(board_text)), hang_up_on_(std::move(hang_up_on)), calls_hung_up_(calls_hung_up) {}
  ~NetModem() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // Listens on a port of the system's choice; false when it cannot.
  bool listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int dials() const { return dials_.load(); }
  int hang_ups() const { return hang_ups_.load(); }
  // Everything the program sent, in order.
  std::string received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }

 private:
  void run() {
    int client = -1;
    while (!stopping_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    bool online = false;
    std::string pending;  // the command being typed, or the call's text
    while (!stopping_ && client >= 0) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lk(mu_);
        received_.append(buffer, size_t(n));
      }
      pending.append(buffer, size_t(n));
      if (online) {
        if (hang_ups_ < calls_hung_up_ && pending.find(hang_up_on_) != std::string::npos) {
          send(client, "\r\nNO CARRIER\r\n");
          ++hang_ups_;
          online = false;
          pending.clear();
        }
        continue;
      }
      for (size_t end = pending.find('\r'); end != std::string::npos; end = pending.find('\r')) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (command.find("ATD") != std::string::npos) {
          ++dials_;
          send(client, "\r\nCONNECT 9600\r\n" + board_text_);
          online = true;
          pending.clear();
          break;
        }
        if (command.find("AT") != std::string::npos) send(client, "\r\nOK\r\n");
      }
    }
    if (client >= 0) ::close(client);
  }

  static void send(int client, const std::string& text) {
    ssize_t w = ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    (void)w;
  }

  const std::string board_text_;
  const std::string hang_up_on_;
  const int calls_hung_up_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dials_{0};
  std::atomic<int> hang_ups_{0};
  std::mutex mu_;
  std::string received_;
};

}  // namespace torvane_e2e_program
