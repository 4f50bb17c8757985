// A plain TCP server on 127.0.0.1 for the program's tcp:// and telnet://
// lines, as a network modem or a console server is met: it can go away
// (stop listening, drop its client) and come back on the same port, greet
// each new connection with a numbered line, and keeps what it received.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

class PlainServer {
 public:
  // greeting: sent to each new client with its number, "<greeting> #1\r\n".
  explicit PlainServer(std::string greeting = "Hello from the server") : greeting_(std::move(greeting)) {}
  ~PlainServer() { stop(); }

  // Listens on port (0: a free one); false when it cannot.
  bool listen_on(int port = 0) {
    stop();
    if (port != 0) {
      if (!bind_to(port)) return false;
    } else {
      // Below the system's ephemeral range, where the other network tests
      // take a port that was free a moment ago (net_free_port) and bind it
      // after: a port from that range could be taken from under them.
      std::mt19937 pick(std::random_device{}());
      for (int tries = 0; tries < 200 && !bind_to(int(20000 + pick() % 12000)); ++tries) {
      }
      if (listener_ < 0) return false;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  bool bind_to(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    port_ = port;
    return true;
  }

  // Drops the client and stops listening: the server is down.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    char b = 0;
    ssize_t w = ::write(wake_[1], &b, 1);
    (void)w;
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // Drops the client only; the server still listens.
  void drop_client() {
    std::lock_guard<std::mutex> lk(mu_);
    if (client_ >= 0) {
      shutdown(client_, SHUT_RDWR);
    }
  }

  // Sends to the client of the moment; false when there is none.
  bool send(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    if (client_ < 0) return false;
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // The client is dropped once it has sent this text.
  void drop_on(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    drop_on_ = text;
  }

  // Plays a modem: each time the client has sent `trigger` again, the next
  // of the replies goes back (the last one for every time after).
  void reply_to(const std::string& trigger, std::vector<std::string> replies) {
    std::lock_guard<std::mutex> lk(mu_);
    trigger_ = trigger;
    replies_ = std::move(replies);
    scanned_ = received_.size();
  }

  // Each client from now on is greeted and then dropped at once.
  void close_at_once(bool on) { close_at_once_ = on; }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "tcp") const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::string received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }

 private:
  void run() {
    while (!stopping_) {
      int client;
      {
        std::lock_guard<std::mutex> lk(mu_);
        client = client_;
      }
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
      if (poll(fds, client >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard<std::mutex> lk(mu_);
          if (client_ >= 0) ::close(client_);
          client_ = c;
          const std::string hello = greeting_ + " #" + std::to_string(++connections_) + "\r\n";
          ssize_t w = ::send(client_, hello.data(), hello.size(), MSG_NOSIGNAL);
          (void)w;
          if (close_at_once_) shutdown(client_, SHUT_RDWR);
        }
        continue;
      }
      if (client >= 0 && fds[2].revents) {
        char buf[4096];
        ssize_t r = ::read(client, buf, sizeof buf);
        std::lock_guard<std::mutex> lk(mu_);
        if (r > 0) {
          received_.append(buf, size_t(r));
          for (size_t at; !trigger_.empty() && !replies_.empty() &&
                          (at = received_.find(trigger_, scanned_)) != std::string::npos;) {
            scanned_ = at + trigger_.size();
            const std::string reply = replies_.front();
            if (replies_.size() > 1) replies_.erase(replies_.begin());
            ssize_t w = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)w;
          }
          if (!drop_on_.empty() && received_.find(drop_on_) != std::string::npos) {
            drop_on_.clear();
            shutdown(client, SHUT_RDWR);
          }
        } else if (client_ == client) {
          ::close(client_);
          client_ = -1;
        }
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  std::string greeting_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_at_once_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  int client_ = -1;
  std::string received_;
  std::string drop_on_;
  std::string trigger_;
  std::vector<std::string> replies_;
  size_t scanned_ = 0;
};
