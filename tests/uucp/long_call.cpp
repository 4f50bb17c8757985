#include "tests/uucp/long_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/line_watch.h"
#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "tests/platform_serial_net/ser2net_peer.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"

namespace torvane_test {

namespace {

uint64_t mix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// n bytes of every value, drawn from a generator seeded with seed,
// without the bytes an email.out record cannot carry (0x03 starts a record, CR is dropped).
std::string mail_bytes(size_t n, uint64_t seed, bool for_email_out) {
  std::string out;
  out.reserve(n);
  uint64_t state = seed;
  while (out.size() < n) {
    uint64_t r = mix(&state);
    for (int i = 0; i < 8 && out.size() < n; ++i, r >>= 8) {
      const char c = static_cast<char>(r & 0xFF);
      if (for_email_out && (c == '\x03' || c == '\r')) continue;
      out.push_back(c);
    }
  }
  return out;
}

// mail_bytes with, every 4 KiB, a block of the sequences a network line
// codes apart (email.out's own bytes left out as there).
std::string awkward_bytes(size_t n, uint64_t seed, bool for_email_out) {
  static const std::string runs[] = {std::string(300, '\xff'),
                                     std::string("\xff\xfa\x2c\x01\x00\xff\xf0\xff\xfb\x00\xff\xfd\x01", 13),
                                     std::string(64, '\0'),
                                     std::string("\r\n\r\n\r\0\r\0\r\r\n\n\r", 13),
                                     std::string(100, '\x10'),
                                     std::string("\xff\r\xff\n\xff\0\x10\xff\x10\x10\xff\xff\xfe", 13)};
  std::string random = mail_bytes(n, seed, for_email_out);
  std::string out;
  out.reserve(n);
  size_t taken = 0;
  for (size_t block = 0; out.size() < n; ++block) {
    std::string run = runs[block % (sizeof runs / sizeof runs[0])];
    if (for_email_out) run.erase(std::remove_if(run.begin(), run.end(), [](char c) { return c == '\x03' || c == '\r'; }), run.end());
    out += run;
    const size_t stretch = std::min<size_t>(4096, random.size() - taken);
    out.append(random, taken, stretch);
    taken += stretch;
  }
  out.resize(n);
  return out;
}

// Mixed sizes: the first mail empty, the second max_size, the rest drawn.
size_t mail_size(int i, size_t max_size, uint64_t* state) {
  if (i == 0) return 0;
  if (i == 1) return max_size;
  return static_cast<size_t>(mix(state) % (max_size + 1));
}

bool write_all_to(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return done == text.size();
}

}  // namespace

CallFigures run_long_call(const CallPlan& plan) {
  CallFigures f;
  if (!UucicoPeer::available(&f.skip)) return f;
  f.ran = true;

  ConversationSetup setup(plan.letter, true);
  torvane::SharedState& s = torvane::shared();
  s.uucp_timeout = static_cast<uint16_t>(plan.uucp_timeout);

  // Our mails, in email.out.
  std::vector<std::string> out;
  uint64_t sizes = plan.seed * 1000003ull;
  for (int i = 0; i < plan.mails_out; ++i)
    out.push_back(mail_bytes(mail_size(i, plan.max_size, &sizes), plan.seed * 7919ull + static_cast<uint64_t>(i), true));
  if (plan.large_out != 0)
    out.push_back(plan.large_awkward ? awkward_bytes(plan.large_out, plan.seed * 31ull + 17, true)
                                     : mail_bytes(plan.large_out, plan.seed * 31ull + 17, true));
  std::string spool;
  for (size_t i = 0; i < out.size(); ++i) {
    spool += email_out_message("m" + std::to_string(i), static_cast<int>(i + 1), out[i],
                               "m" + std::to_string(i) + "@remote");
    f.bytes_out += out[i].size();
  }
  const std::string email_out = setup.workdir + "/email.out";
  if (!write_all_to(email_out, spool)) {
    f.problems = "cannot write email.out";
    return f;
  }

  // The remote's mails for us.
  UucicoPeerOptions options;
  options.protocols = std::string(1, plan.letter);
  options.time_limit_seconds = plan.time_limit_s + 60;
  options.debug = "";  // a full debug log of a long call is gigabytes
  if (plan.remote_f_retries >= 0)
    options.sys_lines.push_back("protocol-parameter f retries " + std::to_string(plan.remote_f_retries));
  LineRelay relay(plan.to_remote, plan.to_program);
  if (!relay.start()) {
    f.problems = "cannot start the relay";
    return f;
  }
  options.line_path = relay.remote_path();
  UucicoPeer peer(options);
  if (!peer.prepare()) {
    f.problems = "cannot prepare uucico";
    return f;
  }
  std::vector<std::string> back;
  for (int i = 0; i < plan.mails_back; ++i)
    back.push_back(mail_bytes(mail_size(i, plan.max_size, &sizes), plan.seed * 104729ull + static_cast<uint64_t>(i), false));
  if (plan.large_back != 0)
    back.push_back(plan.large_awkward ? awkward_bytes(plan.large_back, plan.seed * 37ull + 5, false)
                                      : mail_bytes(plan.large_back, plan.seed * 37ull + 5, false));
  for (size_t i = 0; i < back.size(); ++i) {
    if (!peer.queue_mail("c" + std::to_string(i) + "@caller", back[i])) {
      f.problems = "cannot queue a mail on the remote";
      return f;
    }
    f.bytes_back += back[i].size();
  }

  // Our port: the relay's slave, as the port set-up leaves a line (XON/XOFF
  // both ways, reads that wait for something up to a tenth of a second).
  // On a network line, ser2net holds the relay's slave and we connect to
  // it; the line has no flow control of its own (TCP paces it).
  std::unique_ptr<Ser2netPeer> server;
  std::string server_accepter;
  std::string port_name = relay.program_path();
  platform::DeviceControlBlock dcb{10, 10, 0x01, 0x43, 0x04, 0, 0, 0x11, 0x13};
  if (!plan.network.empty()) {
    if (!ser2net_installed()) {
      f.ran = false;
      f.skip = "ser2net is not installed";
      return f;
    }
    server_accepter = plan.network == "rfc2217" ? "telnet(rfc2217)" : plan.network == "telnet" ? "telnet" : "";
    server = std::make_unique<Ser2netPeer>(server_accepter, true, relay.program_path());
    if (!server->ok()) {
      f.problems = "cannot start ser2net";
      return f;
    }
    port_name = server->url(plan.network);
    dcb.flow = 0x40;
  }
  uint16_t handle = 0;
  auto open_line = [&] {
    if (platform::serial_open(port_name, false, &handle) != 0) return false;
    platform::serial_set_dcb(handle, dcb);
    s.com_handle = handle;
    s.carrier_present = platform::kCarrierDetect;
    return true;
  };
  // A network line's threads do not survive the fork of the conversation's
  // child: there, each call connects in the child and reads the greeting
  // itself.
  const bool open_in_child = !plan.network.empty();
  // The child's standard error (the watchdog's words) goes to a file.
  char errors_dir[] = "/tmp/torvane-call-errors-XXXXXX";
  const std::string errors_path = open_in_child && ::mkdtemp(errors_dir) != nullptr ? std::string(errors_dir) + "/stderr" : "";
  auto connect_and_greet = [&] {
    if (!errors_path.empty()) {
      const int e = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (e >= 0) {
        ::dup2(e, 2);
        ::close(e);
      }
    }
    if (!open_line()) {
      std::fprintf(stderr, "cannot connect to %s: %s\n", port_name.c_str(), platform::serial_last_error().c_str());
      return false;
    }
    // The program's own watch on the line: a dropped connection is a lost
    // carrier, which ends the call.
    torvane::start_dcd_thread();
    if (peer.read_greeting(30000)) return true;
    std::fprintf(stderr, "no greeting from uucico\n");
    return false;
  };
  if (!open_in_child && !open_line()) {
    f.problems = "cannot open the program's side: " + platform::serial_last_error();
    return f;
  }

  if (!peer.start() || (!open_in_child && !peer.read_greeting(30000))) {
    f.problems = "no greeting from uucico";
    if (!open_in_child) platform::serial_close(handle);
    s.com_handle = 0;
    return f;
  }
  // What uucico's Log says of one call's retries: "file retries: N sending,
  // M receiving".
  auto count_retries = [&f](const std::string& log) {
    const std::string key = "file retries: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      int sending = 0, receiving = 0;
      if (std::sscanf(log.c_str() + at + key.size(), "%d sending, %d receiving", &sending, &receiving) == 2) {
        f.remote_retries_sending += sending;
        f.remote_retries_receiving += receiving;
      }
    }
  };
  auto children_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // The conversation's child is the only child reaped in between (uucico
  // is waited for afterwards).
  const size_t keep = 2000;
  f.ended_cleanly = true;
  // The reset connection: ser2net killed while the first call moves data.
  std::atomic<bool> call_over{false};
  std::atomic<bool> dropped{false};
  std::thread dropper;
  if (server && plan.drop_connection_at != 0) {
    const pid_t server_pid = server->pid;
    dropper = std::thread([&, server_pid] {
      auto moved = [&] { return plan.drop_counts_back ? relay.to_program().bytes : relay.to_remote().bytes; };
      while (!call_over && moved() < plan.drop_connection_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (call_over) return;
      ::kill(server_pid, SIGKILL);
      dropped = true;
    });
  }
  for (;;) {
    const double cpu_before = children_cpu();
    const auto began = std::chrono::steady_clock::now();
    ConversationResult r = open_in_child ? run_uucp_in_child(plan.time_limit_s * 1000, connect_and_greet)
                                         : run_uucp_in_child(plan.time_limit_s * 1000);
    f.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.cpu_seconds += children_cpu() - cpu_before;
    ++f.calls;
    f.exit_status = r.exit_status;
    f.ended_cleanly = f.ended_cleanly && r.exit_status != -1 && r.ended_cleanly();
    f.screen = r.screen.size() > keep ? r.screen.substr(r.screen.size() - keep) : r.screen;
    if (dropper.joinable()) {
      call_over = true;
      dropper.join();
      if (dropped) {
        f.exit_status_at_drop = r.exit_status;
        f.returned_at_drop = r.returned;
        // Its modem gone, the far side's call ends too; the next call
        // reaches it through a port server started again.
        peer.kill_peer();
        server = std::make_unique<Ser2netPeer>(server_accepter, true, relay.program_path());
        if (!server->ok()) {
          f.problems += "cannot start ser2net again\n";
          break;
        }
        port_name = server->url(plan.network);
      } else {
        f.problems += "the call ended before the connection was dropped\n";
      }
    }
    peer.wait_exit(30000);
    const bool work_left = file_present(email_out) || peer.queued_jobs() > 0;
    if (!work_left || f.calls >= plan.calls || !f.ended_cleanly) break;
    // The next call: uucico answers again on the same line.
    if (!peer.start() || (!open_in_child && !peer.read_greeting(30000))) {
      f.problems += "no greeting from uucico for call " + std::to_string(f.calls + 1) + "\n";
      break;
    }
  }
  if (!errors_path.empty()) {
    f.errors = read_whole_file(errors_path);
    ::unlink(errors_path.c_str());
    ::rmdir(errors_dir);
  }
  const std::string log = peer.log();
  count_retries(log);
  f.remote_log = log.size() > keep ? log.substr(log.size() - keep) : log;
  if (!open_in_child) platform::serial_close(handle);
  s.com_handle = 0;
  server.reset();
  relay.stop();
  f.line_to_remote = relay.to_remote();
  f.line_to_program = relay.to_program();

  // What reached the remote's rmail: each mail whole, once.
  peer.run_uuxqt();
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string got = peer.mailbox("m" + std::to_string(i) + "@remote");
    if (got == out[i]) {
      ++f.out_delivered;
    } else if (f.problems.size() < 2000) {
      f.problems += "mail " + std::to_string(i) + " out: " + std::to_string(got.size()) + " bytes delivered of " +
                    std::to_string(out[i].size()) + "\n";
    }
  }
  // What arrived here, as the mail software delivers it: each execute file
  // with the data file its F line names (the first copy received under that
  // name). uucico sends a whole job again in the next call when the call
  // ended on its execute file: the data file's second copy is no second
  // mail.
  std::vector<EmailInEntry> entries;
  std::string error;
  if (!parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) {
    f.problems += "email.in: " + error + "\n";
  } else {
    auto destination = [](const EmailInEntry& e) {
      std::istringstream words(e.command);
      std::string s, from, to;
      words >> s >> from >> to;
      return to;
    };
    std::map<std::string, std::string> data_by_name;
    for (const EmailInEntry& e : entries) {
      const std::string to = destination(e);
      if (e.file.empty() || to.rfind("D.", 0) != 0) continue;
      if (data_by_name.count(to) != 0)
        ++f.data_again;
      else
        data_by_name[to] = read_whole_file(e.file);
    }
    std::map<std::string, int> seen;
    for (const EmailInEntry& e : entries) {
      if (e.file.empty() || destination(e).rfind("X.", 0) != 0) continue;
      std::istringstream lines(read_whole_file(e.file));
      std::string line, named;
      while (std::getline(lines, line))
        if (line.rfind("F ", 0) == 0) named = line.substr(2, line.find(' ', 2) - 2);
      if (data_by_name.count(named) != 0)
        ++seen[data_by_name[named]];
      else if (f.problems.size() < 2000)
        f.problems += destination(e) + " names a data file that did not arrive: " + named + "\n";
    }
    for (size_t i = 0; i < back.size(); ++i) {
      const int times = seen.count(back[i]) ? seen[back[i]] : 0;
      // An empty mail's data file cannot be told from another empty one.
      if (times == 1 || (back[i].empty() && times >= 1)) {
        ++f.back_arrived;
      } else if (f.problems.size() < 2000) {
        f.problems += "mail " + std::to_string(i) + " back (" + std::to_string(back[i].size()) + " bytes) arrived " +
                      std::to_string(times) + " times\n";
      }
    }
  }
  if (file_present(email_out)) f.problems += "email.out is still there\n";
  // A file cut short by a call's end is swept by the next call: none stays
  // in the work directory beside the files email.in lists.
  const std::string listed = read_whole_file(setup.workdir + "/email.in");
  if (DIR* d = ::opendir(setup.workdir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] == '$' && listed.find(e->d_name) == std::string::npos)
        f.problems += std::string("a part is left in the work directory: ") + e->d_name + "\n";
    ::closedir(d);
  }
  return f;
}

std::string describe(const CallPlan& plan, const CallFigures& f) {
  char line[768];
  std::snprintf(line, sizeof line,
                "%s'%c': %d/%zu mails out (%llu bytes), %d/%zu back (%llu bytes), %d call%s, %.1f s, our CPU %.2f s (%.3f s/MiB), exit %d%s; "
                "files again: uucico's R %d, ours %d, data files received again %d; "
                "line out %llu bytes %llu flipped (%llu redrawn) %llu dropped %llu garbage, RJs from us %llu; "
                "line back %llu bytes %llu flipped (%llu redrawn) %llu dropped %llu garbage, RJs from uucico %llu",
                plan.network.empty() ? "" : (plan.network + " ").c_str(), plan.letter, f.out_delivered, static_cast<size_t>(plan.mails_out + (plan.large_out ? 1 : 0)),
                f.bytes_out, f.back_arrived, static_cast<size_t>(plan.mails_back + (plan.large_back ? 1 : 0)),
                f.bytes_back, f.calls, f.calls == 1 ? "" : "s", f.seconds, f.cpu_seconds,
                f.cpu_seconds * 1048576.0 / static_cast<double>(std::max<unsigned long long>(1, f.bytes_out + f.bytes_back)),
                f.exit_status, f.ended_cleanly ? "" : " (not a clean end)", f.remote_retries_receiving,
                f.remote_retries_sending, f.data_again,
                static_cast<unsigned long long>(f.line_to_remote.bytes),
                static_cast<unsigned long long>(f.line_to_remote.flipped),
                static_cast<unsigned long long>(f.line_to_remote.redrawn),
                static_cast<unsigned long long>(f.line_to_remote.dropped),
                static_cast<unsigned long long>(f.line_to_remote.garbage),
                static_cast<unsigned long long>(f.line_to_remote.g_rj),
                static_cast<unsigned long long>(f.line_to_program.bytes),
                static_cast<unsigned long long>(f.line_to_program.flipped),
                static_cast<unsigned long long>(f.line_to_program.redrawn),
                static_cast<unsigned long long>(f.line_to_program.dropped),
                static_cast<unsigned long long>(f.line_to_program.garbage),
                static_cast<unsigned long long>(f.line_to_program.g_rj));
  return line;
}

}  // namespace torvane_test
