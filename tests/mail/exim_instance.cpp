/*
 * Runs a real exim4 on a configuration file written at run time. The available() check belongs
 * before create(), which relies on the mail user existing. create() stores the directory and the
 * configuration path that the other calls build on, so it has to succeed before them. Mail given
 * to send() is routed by its domain into the UUCP spool or a maildir, and mailbox() and log() read
 * back what exim left on disk.
 */
#include "tests/mail/exim_instance.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvane_mail_test {

namespace {
constexpr const char* kExim = "/usr/sbin/exim4";
}

// The reason is written only when the result is false; on success *why keeps its old value.
bool EximInstance::available(std::string* why) {
  if (::access(kExim, X_OK) != 0) {
    *why = "exim4 is not installed";
    return false;
  }
  if (::geteuid() != 0) {
    *why = "exim4 -C with a private configuration needs root";
    return false;
  }
  if (::getpwnam("mail") == nullptr) {
    *why = "there is no mail user";
    return false;
  }
  return true;
}

bool EximInstance::create(const std::string& dir, const std::string& spool, const std::string& local_parts) {
  dir_ = dir;
  config_ = dir + "/exim.conf";
  const passwd* mail = ::getpwnam("mail");
  for (const std::string& d : {dir + "/exim", dir + "/log", dir + "/mail", spool}) {
    // A directory that already exists is accepted, but mkdir makes one level only, so the parents
    // must be there.
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::chown(d.c_str(), mail->pw_uid, mail->pw_gid) != 0) return false;
  }
  // Routers are tried in order: bob@remote takes the pipe, dave@caller a maildir if dave is in
  // local_parts, and an unlisted local name matches neither and is undeliverable. The empty
  // message_prefix and message_suffix stop the pipe transport adding its default "From " line and
  // trailing blank line. Exim replaces %s with main or panic, giving the names log() reads.
  std::string conf =
      "primary_hostname = caller\n"
      "qualify_domain = caller\n"
      "spool_directory = " + dir + "/exim\n"
      "log_file_path = " + dir + "/log/%slog\n"
      "exim_user = mail\n"
      "exim_group = mail\n"
      "never_users =\n"
      "trusted_users = root : mail\n"
      "keep_environment =\n"
      "domainlist local_domains = caller\n"
      "\n"
      "begin routers\n"
      "uucp_remote:\n"
      "  driver = accept\n"
      "  domains = remote\n"
      "  transport = uucp_pipe\n"
      "\n"
      "local_user:\n"
      "  driver = accept\n"
      "  domains = +local_domains\n"
      // The list makes $local_part_data, which exim 4.96 allows in a path
      // (the address's own $local_part is tainted).
      "  local_parts = " + local_parts + "\n"
      "  transport = local_maildir\n"
      "\n"
      "begin transports\n"
      "uucp_pipe:\n"
      "  driver = pipe\n"
      "  user = mail\n"
      "  message_prefix =\n"
      "  message_suffix =\n"
      "  return_fail_output\n"
      "  command = " + mail_binary() + " queue --spool " + spool + " --host caller $pipe_addresses\n"
      "\n"
      "local_maildir:\n"
      "  driver = appendfile\n"
      "  maildir_format\n"
      "  directory = " + dir + "/mail/$local_part_data\n"
      "  create_directory\n"
      "  user = mail\n"
      "  return_path_add\n";
  return write_file(config_, conf);
}

RunResult EximInstance::send(const std::string& sender, const std::string& recipient, const std::string& message) {
  // With -oi a line holding a single dot does not end the message.
  return run({kExim, "-C", config_, "-odi", "-oi", "-f", sender, recipient}, message);
}

std::vector<std::string> EximInstance::mailbox(const std::string& local_part) const {
  std::string dir = dir_ + "/mail/" + local_part + "/new";
  std::vector<std::string> names;
  // A local part without a maildir yields an empty list, not an error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  // Maildir names begin with the delivery time in seconds: sorted, oldest
  // first (within one second in any order).
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(read_file(dir + "/" + n));
  return out;
}

std::string EximInstance::log() const {
  return "exim mainlog:\n" + read_file(dir_ + "/log/mainlog") + "exim paniclog:\n" + read_file(dir_ + "/log/paniclog");
}

}  // namespace torvane_mail_test
