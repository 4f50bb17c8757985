// Taylor uucico as the remote UUCP system, with a private configuration
// (nodename, spool, logs, sys and passwd of the test's own) in a fresh
// directory that uucico can enter after it has switched to the uucp user.
#pragma once

#include <string>
#include <vector>

namespace torvane_e2e {

struct UucicoOptions {
  std::string nodename = "remote";
  std::string caller = "caller";   // the system that may call in
  std::string protocol;            // letters offered, e.g. "gfety"; empty: uucico's default
  std::string login = "Ucaller";   // for -l: the login name and password
  std::string password = "secret";
  std::string extra_sys;           // further lines for the caller's sys entry
};

class UucicoPeer {
 public:
  UucicoPeer() = default;
  ~UucicoPeer();
  UucicoPeer(const UucicoPeer&) = delete;
  UucicoPeer& operator=(const UucicoPeer&) = delete;

  static std::string binary() { return "/usr/sbin/uucico"; }
  static bool installed();

  bool create(const UucicoOptions& options = UucicoOptions());
  const std::string& root() const { return root_; }
  std::string config() const { return root_ + "/etc/config"; }

  // The answering side on standard input: "-r0 -q -x all"; with login, it
  // first prompts "login: " and "Password:" ("-l").
  std::vector<std::string> argv(bool login) const;
  std::string command(bool login) const;

  // Log and Debug, for a failure message.
  std::string logs() const;

 private:
  std::string root_;
};

}  // namespace torvane_e2e
