// A Zmodem transfer through ser2net: lrzsz's sz gets the network line as a
// child program does (the backend's pty, child_fd()), and rz runs on a pty
// of its own at the far port, pumped to ser2net's pty.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/serial/serial.h"
#include "ser2net_peer.h"

namespace {

pid_t spawn_on(int fd, const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  dup2(fd, 0);
  dup2(fd, 1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int exit_status(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Ser2netZmodem, SendThroughTheLentLineArrivesWhole) {
  if (access("/usr/bin/sz", X_OK) != 0 || access("/usr/bin/rz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
  Ser2netPeer peer;
  NEED_SER2NET(peer);
  uint16_t handle = 0;
  ASSERT_EQ(platform::serial_open(peer.url("rfc2217"), true, &handle), 0) << platform::serial_last_error();
  ASSERT_EQ(platform::serial_set_ext_bit_rate(handle, 115200, 0), 0);
  // As an upload lends the line: CTS handshake, no XON/XOFF.
  ASSERT_EQ(platform::serial_set_dcb(handle, platform::DeviceControlBlock{200, 3000, 0x09, 0x40, 0x04, 0, 0, 0x11, 0x13}), 0);

  std::string payload;
  for (unsigned v = 7; payload.size() < 150000; v = v * 1103515245u + 12345u) payload += char((v >> 16) & 0xFF);
  payload += std::string("\xff\xff\x18\x11\x13\r\0\r\n", 9);
  const std::string send_dir = peer.dir + "/send", recv_dir = peer.dir + "/recv";
  ASSERT_EQ(mkdir(send_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(recv_dir.c_str(), 0755), 0);
  {
    std::ofstream f(send_dir + "/payload.bin", std::ios::binary);
    f << payload;
  }

  // The far side: rz on a pty of its own, pumped to ser2net's pty.
  PtyPair far;
  ASSERT_TRUE(far.ok());
  int far_slave = open(far.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(far_slave, 0);
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    char buf[4096];
    while (!stop) {
      pollfd p[2] = {{peer.pty.master, POLLIN, 0}, {far.master, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t r = read(p[i].fd, buf, sizeof buf);
        if (r <= 0) continue;
        const PtyPair& to = i == 0 ? far : peer.pty;
        to.send(std::string(buf, size_t(r)));
      }
    }
  });
  pid_t rz = spawn_on(far_slave, recv_dir, {"/usr/bin/rz", "-b", "-q"});
  close(far_slave);

  int line_fd = platform::serial_backend(handle)->child_fd();
  ASSERT_GE(line_fd, 0);
  pid_t sz = spawn_on(line_fd, send_dir, {"/usr/bin/sz", "-b", "-q", "payload.bin"});
  EXPECT_EQ(exit_status(sz), 0);
  // sz ends with TCIOFLUSH on its pty, which can discard its last "OO"
  // before the backend has read it (a pty has no wire to be on); rz then
  // waits for it 3 x 10 s. The file is whole before that: end rz then.
  const std::string received = recv_dir + "/payload.bin";
  EXPECT_TRUE(eventually([&] {
    struct stat st{};
    return stat(received.c_str(), &st) == 0 && size_t(st.st_size) == payload.size();
  }, 30000));
  kill(rz, SIGTERM);
  exit_status(rz);
  stop = true;
  pump.join();
  std::ifstream got(recv_dir + "/payload.bin", std::ios::binary);
  std::stringstream ss;
  ss << got.rdbuf();
  EXPECT_TRUE(ss.str() == payload) << ss.str().size() << " of " << payload.size() << " bytes arrived";
  platform::serial_close(handle);
}

}  // namespace
