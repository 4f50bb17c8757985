// rfc2217_server.py, the scripted RFC 2217 server on pyserial's port
// manager, started for one test.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ser2net_peer.h"

#ifndef NET_TEST_SOURCE_DIR
#error NET_TEST_SOURCE_DIR names the folder of rfc2217_server.py
#endif

// True when pyserial is there for the scripted server (make test installs
// python3-serial; a test skips without it rather than fail).
inline bool pyserial_installed() { return std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") == 0; }
#define NEED_SCRIPTED_SERVER(server)                                                \
  do {                                                                              \
    if (!pyserial_installed()) GTEST_SKIP() << "python3-serial is not installed"; \
    ASSERT_GT((server).port, 0);                                                    \
  } while (0)

// rfc2217_server.py for one test; commands go to its standard input.
struct ScriptedServer {
  explicit ScriptedServer(const std::vector<std::string>& options = {}) {
    char templ[] = "/tmp/torvane-rfc2217-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir = templ;
    std::string port_file = dir + "/port";
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      std::vector<std::string> args = {"/usr/bin/python3", std::string(NET_TEST_SOURCE_DIR) + "/rfc2217_server.py", port_file};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    control = in[1];
    eventually([&] {
      std::ifstream f(port_file);
      return bool(f >> port);
    }, 20000);
  }
  ~ScriptedServer() {
    if (control >= 0) ::close(control);  // the end of its input ends it
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      int rc = system(cmd.c_str());
      (void)rc;
    }
  }
  void command(const std::string& line) const {
    std::string l = line + "\n";
    ssize_t w = ::write(control, l.data(), l.size());
    (void)w;
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port); }

  std::string dir;
  pid_t pid = -1;
  int control = -1;
  int port = 0;
};

