// UUCP file throughput and CPU per MiB of the built torvane as the caller,
// beside uucico as the caller, both calling the same answering uucico
// through the same line (two ptys and one relay, see line.h).
//
// One call moves one file one way: torvane sends the file its email.out
// lists, or brings back the file the remote queued; uucico does the same
// with a uucp job or the remote's. The answering uucico's Stats file gives
// the rate of the file, to the millisecond, so both callers are timed by
// the same program; the CPU of each side is its child's rusage over the
// whole call, divided by the file's size. Rounds take turns (torvane
// first, then uucico first), so that a change in the machine's load falls
// on both.
//
// Needs root (uucico drops to uucp) and Debian's uucp package.
//   uucp_bench [-r rounds] [-s MiB] [-t path-of-torvane] [-o] [-w send|receive] [letters]
// Defaults: 3 rounds, 16 MiB, protocols "gfe", both ways. -o: torvane's
// calls only, one after another (to profile it: perf record -p <pid> while
// it runs). -w: one way only.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/uucp/callers.h"
#include "bench/uucp/figures.h"
#include "bench/uucp/line.h"
#include "bench/uucp/process.h"
#include "bench/uucp/remote.h"

namespace uucp_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = false;
  double rate = 0;          // bytes per second, from the remote's Stats
  double caller_cpu = 0;    // seconds over the whole call
  double remote_cpu = 0;
  long caller_switches = 0;
};

// One call. The guards are against a hung call only: a line quiet for two
// minutes (longer than any time-out of uucico's), or a file moving slower
// than 10 kB/s; neither is near what a working call takes.
Outcome call(Caller& caller, char protocol, Way way, const std::string& data) {
  Outcome out;
  Remote remote;
  Line line;
  bool sending = way == Way::send;
  if (!remote.prepare(protocol) || (!sending && !remote.queue_for_caller(data)) || !line.open() ||
      !caller.prepare(line, protocol, sending ? data : std::string())) {
    std::fprintf(stderr, "  could not set up the call\n");
    return out;
  }
  pid_t caller_pid = caller.start(line);
  if (caller_pid < 0) {
    std::fprintf(stderr, "  %s did not start\n%s", caller.name(), caller.logs().c_str());
    return out;
  }
  line.forward();
  pid_t remote_pid = remote.start(line.remote_slave());
  Finished caller_end, remote_end;
  if (remote_pid < 0) {
    std::fprintf(stderr, "  the answering uucico did not start\n");
    stop(caller_pid, &caller_end);
    return out;
  }
  auto limit = Clock::now() + std::chrono::seconds(600 + data.size() / 10000);
  while (!(collect(caller_pid, &caller_end) && collect(remote_pid, &remote_end)) && Clock::now() < limit &&
         line.line_quiet_us() < 120000000L)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both end by themselves after the hang-up (the remote some 2 s later);
  // what still runs when a guard struck is stopped.
  bool timed_out = !caller_end.done || !remote_end.done;
  stop(caller_pid, &caller_end);
  stop(remote_pid, &remote_end);
  line.close();
  out.rate = remote.rate(sending ? "received" : "sent", data.size());
  out.caller_cpu = caller_end.cpu_seconds;
  out.remote_cpu = remote_end.cpu_seconds;
  out.caller_switches = caller_end.switches;
  out.ok = out.rate > 0;
  // A rate only counts for a file that arrived whole and unchanged.
  std::string arrived = sending ? largest_file(remote.root()) : caller.received_file();
  if (out.ok && (arrived.empty() || read_file(arrived) != data)) {
    std::fprintf(stderr, "  %s call over '%c': the file that arrived (%s, %zu bytes) differs from the one sent\n",
                 caller.name(), protocol, arrived.c_str(), read_file(arrived).size());
    out.ok = false;
  }
  if (!out.ok || timed_out) {
    std::fprintf(stderr, "  %s call over '%c' %s\n%s%s", caller.name(), protocol,
                 timed_out ? "hit a guard and was stopped" : "moved no whole file",
                 remote.logs().c_str(), caller.logs().c_str());
    if (timed_out) out.ok = false;
  }
  return out;
}

struct Figures {
  Paired rate, caller_cpu, remote_cpu;
};

void report_round(const char* name, const Outcome& o, double mib) {
  std::printf("    %-8s %8s MB/s   CPU s/MiB: caller %-7s remote %-7s caller switches/MiB %s\n", name,
              number(o.rate / 1e6).c_str(), number(o.caller_cpu / mib).c_str(), number(o.remote_cpu / mib).c_str(),
              number(static_cast<double>(o.caller_switches) / mib).c_str());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  int rounds = 3;
  size_t mib = 16;
  std::string letters = "gfe";
  std::string torvane = TORVANE_BINARY;
  bool ours_only = false;
  std::string only_way;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-r" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-s" && i + 1 < argc) {
      mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-t" && i + 1 < argc) {
      torvane = argv[++i];
    } else if (arg == "-o") {
      ours_only = true;
    } else if (arg == "-w" && i + 1 < argc && (std::string(argv[i + 1]) == "send" || std::string(argv[i + 1]) == "receive")) {
      only_way = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      letters = arg;
    } else {
      std::fprintf(stderr, "usage: uucp_bench [-r rounds] [-s MiB] [-t path-of-torvane] [-o] [-w send|receive] [letters]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::printf("uucp_bench: skipped: needs root (uucico switches to the uucp user)\n");
    return 0;
  }
  for (const char* needed : {"/usr/sbin/uucico", "/usr/bin/uucp", torvane.c_str()}) {
    if (::access(needed, X_OK) != 0) {
      std::printf("uucp_bench: skipped: %s is missing\n", needed);
      return 0;
    }
  }
  const size_t size = mib << 20;
  const std::string to_send = spool_bytes(size);
  const std::string to_receive = all_bytes(size);
  TorvaneCaller ours(torvane);
  UucicoCaller theirs;
  std::string lines;
  std::printf("UUCP: %zu MiB per file, %d rounds, torvane and uucico calling the same uucico on the same line\n", mib,
              rounds);
  for (char protocol : letters) {
    for (Way way : {Way::send, Way::receive}) {
      const char* way_name = way == Way::send ? "send" : "receive";
      if (!only_way.empty() && only_way != way_name) continue;
      const std::string& data = way == Way::send ? to_send : to_receive;
      Figures f;
      for (int r = 0; r < rounds; ++r) {
        std::printf("  '%c' %s, round %d\n", protocol, way_name, r + 1);
        Outcome a, b;
        if (ours_only) {
          report_round("torvane", call(ours, protocol, way, data), static_cast<double>(mib));
          continue;
        }
        if (r % 2 == 0) {
          a = call(ours, protocol, way, data);
          report_round("torvane", a, static_cast<double>(mib));
          b = call(theirs, protocol, way, data);
          report_round("uucico", b, static_cast<double>(mib));
        } else {
          b = call(theirs, protocol, way, data);
          report_round("uucico", b, static_cast<double>(mib));
          a = call(ours, protocol, way, data);
          report_round("torvane", a, static_cast<double>(mib));
        }
        if (!a.ok || !b.ok) continue;  // a failed call has no figures to pair
        f.rate.add(a.rate / 1e6, b.rate / 1e6);
        f.caller_cpu.add(a.caller_cpu / static_cast<double>(mib), b.caller_cpu / static_cast<double>(mib));
        f.remote_cpu.add(a.remote_cpu / static_cast<double>(mib), b.remote_cpu / static_cast<double>(mib));
      }
      std::string figure = std::string("uucp '") + protocol + "' " + way_name + " " + std::to_string(mib) + " MiB";
      if (ours_only) continue;
      if (f.rate.ours.empty()) {
        std::printf("  '%c' %s: no round where both calls moved the file\n", protocol, way_name);
        continue;
      }
      lines += result_line(figure + ", MB/s", "uucico", f.rate) + "\n";
      lines += result_line(figure + ", caller CPU s/MiB", "uucico", f.caller_cpu) + "\n";
      lines += result_line(figure + ", remote CPU s/MiB", "uucico", f.remote_cpu) + "\n";
    }
  }
  std::printf("%s", lines.c_str());
  return 0;
}

}  // namespace
}  // namespace uucp_bench

int main(int argc, char** argv) { return uucp_bench::run(argc, argv); }
