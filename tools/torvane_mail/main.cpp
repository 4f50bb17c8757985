// torvane-mail: the bridge between the program's UUCP spool files and the
// computer's mail system. "queue" is what a mail transfer agent's pipe
// transport runs for mail to the UUCP neighbour; "deliver" hands the mail
// received in a call to the mail system; "list" shows what waits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/startup_screen.h"
#include "tools/torvane_mail/deliver.h"
#include "tools/torvane_mail/exit_codes.h"
#include "tools/torvane_mail/list.h"
#include "tools/torvane_mail/queue.h"
#include "tools/torvane_mail/settings.h"

namespace {

using namespace torvane::mail;

constexpr const char* kUsage =
    "Usage: torvane-mail queue [--spool DIR] [--host NAME] [--from SENDER] RECIPIENT...\n"
    "       torvane-mail deliver [--spool DIR] [--sendmail COMMAND | --mbox FILE | --maildir DIR]\n"
    "                            [--timeout SECONDS]\n"
    "       torvane-mail list [--spool DIR]\n"
    "\n"
    "  queue     reads one message on standard input and appends it to DIR/email.out\n"
    "            for the next UUCP call, as a job for the remote's rmail\n"
    "  deliver   delivers the rmail jobs received in DIR/email.in (default command\n"
    "            \"/usr/sbin/sendmail\", run as COMMAND -oi -f SENDER RECIPIENT...),\n"
    "            and returns each message the remote refused for good (email.failed)\n"
    "            to its sender as a delivery-failure report, once\n"
    "  list      shows what waits in email.out and email.in, and what never went\n"
    "\n"
    "  --spool DIR     the spool directory (default: workdir of torvane.0)\n"
    "  --script FILE   the script with caller_hostname and workdir (default: torvane.0)\n"
    "  --host NAME     this system's UUCP name (default: caller_hostname of the script)\n"
    "  --timeout SECONDS\n"
    "                  how long COMMAND may take over one message before it is stopped\n"
    "                  and the message kept for the next run (default 600)\n"
    "  --from SENDER   the envelope sender (default: $SENDER, then the message's From line,\n"
    "                  then the user running queue)\n"
    "  --help, --version\n";

// What the remote named or answered reaches the terminal in these lines:
// a control byte would be an escape sequence of its choosing.
std::string shown(const std::string& text, bool keep_line_ends = false) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b < ' ' || b == 0x7F) && !(keep_line_ends && c == '\n')) c = '?';
  }
  return out;
}

void say(const std::string& text) { std::cerr << "torvane-mail: " << shown(text) << "\n"; }

int usage_error(const std::string& text) {
  say(text);
  std::cerr << kUsage;
  return kExitUsage;
}

struct Options {
  std::string command;
  std::string spool, script = "torvane.0", host, from;
  bool spool_given = false;
  Target target;
  int targets = 0;
  int timeout_seconds = kDefaultMailerSeconds;
  std::vector<std::string> words;
};

// "--name value" or "--name=value".
bool take_value(const std::vector<std::string>& args, size_t* i, const char* name, std::string* value) {
  const std::string& a = args[*i];
  size_t n = std::strlen(name);
  if (a.compare(0, n, name) != 0) return false;
  if (a.size() == n && *i + 1 < args.size()) {
    *value = args[++*i];
    return true;
  }
  if (a.size() > n && a[n] == '=') {
    *value = a.substr(n + 1);
    return true;
  }
  return false;
}

int parse(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    if (take_value(args, &i, "--spool", &v)) {
      o->spool = v;
      o->spool_given = true;
    } else if (take_value(args, &i, "--script", &v)) {
      o->script = v;
    } else if (take_value(args, &i, "--host", &v)) {
      o->host = v;
    } else if (take_value(args, &i, "--from", &v)) {
      o->from = v;
    } else if (take_value(args, &i, "--sendmail", &v)) {
      o->target = Target{TargetKind::sendmail, v};
      ++o->targets;
    } else if (take_value(args, &i, "--timeout", &v)) {
      char* end = nullptr;
      long seconds = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || seconds < 1 || seconds > 86400)
        return usage_error("--timeout takes a number of seconds from 1 to 86400: " + v);
      o->timeout_seconds = static_cast<int>(seconds);
    } else if (take_value(args, &i, "--mbox", &v)) {
      o->target = Target{TargetKind::mbox, v};
      ++o->targets;
    } else if (take_value(args, &i, "--maildir", &v)) {
      o->target = Target{TargetKind::maildir, v};
      ++o->targets;
    } else if (a == "--") {
      o->words.insert(o->words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option or missing value: " + a);
    } else if (o->command.empty()) {
      o->command = a;
    } else {
      o->words.push_back(a);
    }
  }
  if (o->targets > 1) return usage_error("give only one of --sendmail, --mbox and --maildir");
  return kExitOk;
}

// Fills in the spool directory and the host name from the script.
void apply_script(Options* o) {
  ScriptSettings s;
  bool read = read_script_settings(o->script, &s);
  if (!o->spool_given) o->spool = read ? spool_directory(o->script, s.workdir) : ".";
  if (o->host.empty()) o->host = s.caller_hostname;
}

int run_queue(const Options& o) {
  if (o.words.empty()) return usage_error("no recipient");
  QueueRequest r;
  r.spool = o.spool;
  r.host = o.host;
  r.sender = o.from;
  if (r.sender.empty()) {
    // A pipe transport passes the envelope sender here, empty for a bounce
    // (which goes as MAILER-DAEMON, so that nobody answers it). Without it
    // the message is the invoking user's, as sendmail takes it: sent as
    // MAILER-DAEMON, a person's mail would look like a bounce to the
    // remote, which then drops it silently when it cannot be delivered.
    if (const char* env = std::getenv("SENDER"))
      r.sender = env;
    else if (const passwd* pw = ::getpwuid(::getuid()))
      r.fallback_sender = pw->pw_name;
  }
  r.recipients = o.words;
  r.now = std::time(nullptr);
  std::string message((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) {
    say("cannot read the message from standard input");
    return kExitTempFail;
  }
  std::string error;
  int rc = queue_message(r, message, &error);
  if (rc == kExitUsage) return usage_error(error);
  if (rc != kExitOk) say(error);
  return rc;
}

int run_deliver(const Options& o) {
  if (!o.words.empty()) return usage_error("deliver takes no arguments");
  DeliverResult r;
  Target target = o.target;
  target.timeout_seconds = o.timeout_seconds;
  int rc = deliver_spool(o.spool, target, &r);
  for (const std::string& line : r.done) std::cout << shown(line) << "\n";
  for (const std::string& line : r.problems) say(line);
  return rc;
}

int run_list(const Options& o) {
  if (!o.words.empty()) return usage_error("list takes no arguments");
  std::cout << shown(listing(o.spool, std::time(nullptr)), true);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (a == "--version") {
      std::cout << "torvane-mail " << torvane::kProgramVersion << "\n";
      return kExitOk;
    }
  }
  Options o;
  if (int rc = parse(args, &o)) return rc;
  apply_script(&o);
  std::cin.sync_with_stdio(false);
  if (o.command == "queue") return run_queue(o);
  if (o.command == "deliver") return run_deliver(o);
  if (o.command == "list") return run_list(o);
  return usage_error(o.command.empty() ? "no command given" : "unknown command: " + o.command);
}
