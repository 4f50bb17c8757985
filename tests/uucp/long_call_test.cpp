// Long calls against the real uucico through a relay of our own: many
// mails each way, large ones, and lines that flip, drop and burst bytes.
// Every mail must arrive byte for byte and once, and the call must end by
// itself.
//
// Built twice: as uucp_long_call_tests (small calls, in make test) and with
// TORVANE_SOAK as uucp_soak (the full sizes, run by make soak; the figures
// of each call are printed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/uucp/long_call.h"

namespace torvane_test {
namespace {

#ifndef TORVANE_SOAK
#define TORVANE_SOAK 0
#endif

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

struct CallCase {
  const char* name;
  CallPlan plan;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// 'g' at one byte in one_in flipped, none the checksum cannot see.
LineFaults flips(uint32_t one_in, uint64_t seed) {
  LineFaults f;
  f.flip_one_in = one_in;
  f.redraw_unseen_g_flips = true;
  f.seed = seed;
  return f;
}

// 'f' at one byte in 20,000 flipped both ways. A flip never makes an XON or
// XOFF (the line's flow control would stop for good), and the destination
// name of an S command is spared, ours and uucico's: 'f' commands carry no
// check, and a name damaged into another valid one files a mail where
// nothing finds it (D.remoteN000E came in as D.remotcN000E, and its execute
// file named a data file that never arrived).
// uucico gives up on a file after its third bad copy and hangs up: the rest
// goes in the next call.
CallPlan noisy_f(int out, int back, size_t max_size, unsigned seed, uint64_t flips_seed) {
  CallPlan p;
  p.letter = 'f';
  p.mails_out = out;
  p.mails_back = back;
  p.max_size = max_size;
  p.seed = seed;
  p.to_remote = flips(20000, flips_seed);
  p.to_remote.no_made_up_flow_bytes = true;
  p.to_remote.spare_g_field_start = false;
  p.to_remote.redraw_unseen_g_flips = false;
  p.to_remote.spare_f_destination = true;
  p.to_program = p.to_remote;
  p.to_program.seed = flips_seed + 1;
  p.calls = 3;
  return p;
}

[[maybe_unused]] LineFaults drops_and_burst(uint32_t one_in, uint64_t burst_at, uint64_t seed) {
  LineFaults f;
  f.drop_one_in = one_in;
  f.burst_at = burst_at;
  f.burst_size = 2000;
  f.seed = seed;
  return f;
}

CallPlan clean(char letter, int out, int back, size_t max_size, unsigned seed) {
  CallPlan p;
  p.letter = letter;
  p.mails_out = out;
  p.mails_back = back;
  p.max_size = max_size;
  p.seed = seed;
  return p;
}

CallPlan large(char letter, size_t size) {
  CallPlan p = clean(letter, 2, 2, 100, 7);
  p.large_out = size;
  p.large_back = size;
  p.time_limit_s = 3000;
  return p;
}

// A call over a network line to ser2net: many mails each way and a large
// one holding every byte value, with long runs of the bytes each line codes
// apart.
struct NetworkCall {
  const char* name;
  const char* soak_name;  // when it is not in every run
  const char* network;
  char letter;
  int out, back;
  size_t max_size, large;
  bool in_every_run;  // or only in the soak
};

std::vector<NetworkCall> network_calls() {
  const struct {
    char letter;
    int out, back;
    size_t max_size, large;
  } rows[] = {{'g', 100, 36, 4 * KiB, 1 * MiB},
              {'e', 100, 36, 4 * KiB, 1 * MiB},
              {'t', 10, 5, 1 * KiB, 16 * KiB},
              {'f', 30, 10, 4 * KiB, 256 * KiB},
              {'y', 10, 5, 1 * KiB, 16 * KiB}};
  static const char* const networks[] = {"rfc2217", "telnet", "tcp"};
  static const char* const names[][5] = {{"rfc2217_g", "rfc2217_e", "rfc2217_t", "rfc2217_f", "rfc2217_y"},
                                         {"telnet_g", "telnet_e", "telnet_t", "telnet_f", "telnet_y"},
                                         {"tcp_g", "tcp_e", "tcp_t", "tcp_f", "tcp_y"}};
  // The soak runs 'g', 'e' and 'f' at full size on its own.
  static const char* const soak_names[][5] = {{nullptr, nullptr, "net_rfc2217_t", nullptr, "net_rfc2217_y"},
                                              {nullptr, nullptr, "net_telnet_t", nullptr, "net_telnet_y"},
                                              {nullptr, nullptr, "net_tcp_t", nullptr, "net_tcp_y"}};
  std::vector<NetworkCall> calls;
  for (int n = 0; n < 3; ++n)
    for (int r = 0; r < 5; ++r) {
      const char letter = rows[r].letter;
      // 't' on telnet (CR NUL and IAC both coded), 'y' on rfc2217.
      const bool paced = letter == 't' || letter == 'y';
      const bool every_run = !paced || (letter == 't' && n == 1) || (letter == 'y' && n == 0);
      calls.push_back({names[n][r], soak_names[n][r], networks[n], letter, rows[r].out, rows[r].back,
                       rows[r].max_size, rows[r].large, every_run});
    }
  return calls;
}

CallPlan network_call(const NetworkCall& c) {
  CallPlan p = clean(c.letter, c.out, c.back, c.max_size, static_cast<unsigned>(20 + std::string("getfy").find(c.letter)));
  p.large_out = c.large;
  p.large_back = c.large;
  p.large_awkward = true;
  p.network = c.network;
  p.time_limit_s = 280;
  return p;
}

std::vector<CallCase> cases() {
  std::vector<CallCase> out;
#if TORVANE_SOAK
  // The paced senders ('t' 64 bytes, 'y' 256 bytes per 100 ms) get
  // smaller mails.
  const struct {
    char letter;
    size_t max_size;
  } rows[] = {{'g', 64 * KiB}, {'f', 64 * KiB}, {'t', 2 * KiB}, {'e', 64 * KiB}, {'y', 8 * KiB}};
  static const char* const names[5][5] = {
      {"clean_g_1", "clean_g_2", "clean_g_3", "clean_g_4", "clean_g_5"},
      {"clean_f_1", "clean_f_2", "clean_f_3", "clean_f_4", "clean_f_5"},
      {"clean_t_1", "clean_t_2", "clean_t_3", "clean_t_4", "clean_t_5"},
      {"clean_e_1", "clean_e_2", "clean_e_3", "clean_e_4", "clean_e_5"},
      {"clean_y_1", "clean_y_2", "clean_y_3", "clean_y_4", "clean_y_5"}};
  for (int r = 0; r < 5; ++r) {
    for (int round = 0; round < 5; ++round) {
      CallPlan p = clean(rows[r].letter, 100, 36, rows[r].max_size, static_cast<unsigned>(round + 1));
      p.time_limit_s = 1800;
      out.push_back({names[r][round], p});
    }
  }
  for (char letter : {'g', 'e', 'f'}) {
    static const char* const large_names[] = {"large_g", "large_e", "large_f"};
    out.push_back({large_names[letter == 'g' ? 0 : letter == 'e' ? 1 : 2], large(letter, 100 * MiB)});
  }
  CallPlan flipped = clean('g', 100, 36, 64 * KiB, 11);
  flipped.to_remote = flips(3000, 1);
  flipped.to_program = flips(3000, 2);
  flipped.time_limit_s = 3000;
  out.push_back({"noisy_g_flips", flipped});
  CallPlan dropped = clean('g', 100, 36, 64 * KiB, 12);
  dropped.to_remote = drops_and_burst(100000, 500000, 3);
  dropped.to_program = drops_and_burst(100000, 300000, 4);
  dropped.time_limit_s = 3000;
  out.push_back({"noisy_g_drops", dropped});
  // 'f' has one checksum per file and three tries at it: its mails stay
  // small enough that a file at this rate mostly gets through.
  CallPlan f_flipped = noisy_f(100, 36, 2 * KiB, 13, 5);
  // Diagnosis: TORVANE_SOAK_SEED=n moves the flips of both directions.
  if (const char* forced = std::getenv("TORVANE_SOAK_SEED")) {
    const uint64_t n = std::strtoull(forced, nullptr, 10);
    f_flipped.to_remote.seed = 2 * n + 5;
    f_flipped.to_program.seed = 2 * n + 6;
  }
  f_flipped.time_limit_s = 3000;
  out.push_back({"noisy_f_flips", f_flipped});
  // Network lines to ser2net: 100 mails out and 36 back with a 16 MiB mail
  // each way that holds every byte value and long runs of the bytes each
  // line codes apart.
  {
    static const char* const names[][3] = {{"net_rfc2217_g", "net_rfc2217_e", "net_rfc2217_f"},
                                           {"net_telnet_g", "net_telnet_e", "net_telnet_f"},
                                           {"net_tcp_g", "net_tcp_e", "net_tcp_f"}};
    static const char* const networks[] = {"rfc2217", "telnet", "tcp"};
    const char letters[] = {'g', 'e', 'f'};
    for (int n = 0; n < 3; ++n) {
      for (int l = 0; l < 3; ++l) {
        CallPlan p = clean(letters[l], 100, 36, 64 * KiB, static_cast<unsigned>(50 + 3 * n + l));
        p.large_out = 16 * MiB;
        p.large_back = 16 * MiB;
        p.large_awkward = true;
        p.network = networks[n];
        p.time_limit_s = 3000;
        out.push_back({names[n][l], p});
      }
    }
  }
  for (const NetworkCall& c : network_calls())
    if (!c.in_every_run) {
      CallPlan p = network_call(c);
      p.time_limit_s = 1800;
      out.push_back({c.soak_name, p});
    }
#else
  // 8-bit mails both ways: XON and XOFF bytes in the data and in the
  // checksums, 0x11 and 0x13 as control bytes of RJs on the noisy line.
  CallPlan g_mails = clean('g', 100, 36, 16 * KiB, 1);
  g_mails.time_limit_s = 240;
  out.push_back({"g_many_mails", g_mails});
  CallPlan g_large = large('g', 4 * MiB);
  g_large.time_limit_s = 240;
  out.push_back({"g_large_mail", g_large});
  CallPlan e_mails = clean('e', 20, 8, 16 * KiB, 2);
  e_mails.time_limit_s = 240;
  out.push_back({"e_many_mails", e_mails});
  // 'y' has no acknowledgement but the one at a file's end: many small
  // files each way, each command and each file's last packets read in the
  // same bursts as the remote's next words.
  CallPlan y_mails = clean('y', 20, 10, 2 * KiB, 6);
  y_mails.time_limit_s = 280;
  out.push_back({"y_many_mails", y_mails});
  // Network lines to ser2net: many mails each way and a large one holding
  // every byte value, with long runs of the bytes each line codes apart.
  // The paced 't' and 'y' take half a minute a call: one line each here,
  // the others in the soak.
  for (const NetworkCall& c : network_calls())
    if (c.in_every_run) out.push_back({c.name, network_call(c)});
  // The connection reset in the middle of the large mail out: the call
  // ends as on a lost carrier and the next calls bring the rest, each mail
  // once.
  {
    const struct {
      const char* name;
      const char* network;
      char letter;
      size_t large;
    } rows[] = {{"rfc2217_g_reset", "rfc2217", 'g', 256 * KiB}, {"telnet_e_reset", "telnet", 'e', 256 * KiB},
                {"tcp_f_reset", "tcp", 'f', 256 * KiB},         {"rfc2217_t_reset", "rfc2217", 't', 8 * KiB},
                {"telnet_y_reset", "telnet", 'y', 16 * KiB}};
    for (const auto& row : rows) {
      CallPlan p = clean(row.letter, 5, 5, 1 * KiB, 30);
      p.large_out = row.large;
      p.large_awkward = true;
      p.network = row.network;
      p.drop_connection_at = 5 * KiB + row.large / 2;
      p.calls = 3;
      p.time_limit_s = 200;
      out.push_back({row.name, p});
    }
  }
  // The same in the middle of the remote's large mail: the part received
  // goes, and the mail comes whole in the next call.
  {
    const struct {
      const char* name;
      const char* network;
      char letter;
      size_t large;
    } rows[] = {{"tcp_g_reset_back", "tcp", 'g', 256 * KiB},         {"rfc2217_e_reset_back", "rfc2217", 'e', 256 * KiB},
                {"telnet_f_reset_back", "telnet", 'f', 256 * KiB}, {"tcp_t_reset_back", "tcp", 't', 64 * KiB},
                {"rfc2217_y_reset_back", "rfc2217", 'y', 64 * KiB}};
    for (const auto& row : rows) {
      CallPlan p = clean(row.letter, 0, 0, 0, 31);
      p.large_back = row.large;
      p.large_awkward = true;
      p.network = row.network;
      p.drop_connection_at = row.large / 2;
      p.drop_counts_back = true;
      p.calls = 3;
      p.time_limit_s = 200;
      out.push_back({row.name, p});
    }
  }
  // A slow, noisy line that keeps moving for longer than the watchdog's
  // 60 one-second samples: a call that moves data is never idle.
  CallPlan slow = clean('g', 30, 10, 6 * KiB, 3);
  slow.to_remote = flips(3000, 7);
  slow.to_remote.drop_one_in = 20000;
  slow.to_remote.burst_at = 20000;
  slow.to_remote.burst_size = 2000;
  slow.to_remote.bytes_per_second = 3000;
  slow.to_program = slow.to_remote;
  slow.to_program.seed = 8;
  slow.uucp_timeout = 1;
  slow.time_limit_s = 280;
  out.push_back({"g_slow_noisy_line", slow});
  CallPlan f_noisy = noisy_f(30, 10, 2 * KiB, 4, 9);
  f_noisy.time_limit_s = 240;
  out.push_back({"f_noisy_line", f_noisy});
  // uucico gives up at the first bad copy of a file and hangs up: the
  // mail goes over several calls, none lost and none twice.
  CallPlan f_giving_up = noisy_f(30, 10, 2 * KiB, 5, 11);
  f_giving_up.remote_f_retries = 0;
  f_giving_up.calls = 12;
  f_giving_up.time_limit_s = 120;
  out.push_back({"f_remote_gives_up", f_giving_up});
#endif
  return out;
}

class LongCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(LongCall, EveryMailArrivesOnceAndTheCallEndsByItself) {
  const CallCase& c = GetParam();
  CallFigures f = run_long_call(c.plan);
  if (!f.ran) GTEST_SKIP() << f.skip;
  std::printf("%s: %s\n", c.name, describe(c.plan, f).c_str());
  std::fflush(stdout);
  const int want_out = c.plan.mails_out + (c.plan.large_out ? 1 : 0);
  const int want_back = c.plan.mails_back + (c.plan.large_back ? 1 : 0);
  EXPECT_TRUE(f.ended_cleanly) << "exit status " << f.exit_status << "\n" << f.screen;
  if (c.plan.drop_connection_at != 0) {
    EXPECT_FALSE(f.returned_at_drop) << "the call with the reset connection came back as if it had ended";
    EXPECT_EQ(f.exit_status_at_drop, 1);
    EXPECT_GE(f.calls, 2);
  }
  EXPECT_EQ(f.out_delivered, want_out) << f.problems;
  EXPECT_EQ(f.back_arrived, want_back) << f.problems;
  EXPECT_TRUE(f.problems.empty()) << f.problems << "\n--- our screen:\n" << f.screen << "\n--- uucico's Log:\n"
                                  << f.remote_log;
}

INSTANTIATE_TEST_SUITE_P(Calls, LongCall, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// The remote stops answering in the middle of a call on a network line
// whose connection stays up (the port server keeps the client, nothing
// comes): the call must end by itself, as on a line gone dead, and say so.
struct StalledCase {
  const char* name;
  CallPlan plan;
  const char* words;  // what the program says of the end
  bool on_screen;     // there, or on standard error (the watchdog's)
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledNetworkLine : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledNetworkLine, TheCallEndsByItselfAndSaysWhy) {
  const StalledCase& c = GetParam();
  CallFigures f = run_long_call(c.plan);
  if (!f.ran) GTEST_SKIP() << f.skip;
  std::printf("%s: %s\n", c.name, describe(c.plan, f).c_str());
  std::fflush(stdout);
  EXPECT_NE(f.exit_status, -1) << "the call had to be ended from outside\n" << f.screen;
  EXPECT_NE((c.on_screen ? f.screen : f.errors).find(c.words), std::string::npos)
      << f.screen << "\n--- standard error:\n" << f.errors;
  // The mail the remote took before the line went quiet is delivered once;
  // the rest stays for the next call.
  EXPECT_EQ(f.out_delivered, 1) << f.problems;
}

std::vector<StalledCase> stalled_cases() {
  const struct {
    const char* name;
    const char* network;
    char letter;
    const char* words;
    bool on_screen;
    bool in_every_run;  // or only in the soak: each waits a minute or two
  } rows[] = {{"rfc2217_g", "rfc2217", 'g', "no packet from the remote in 60 s, giving up", true, true},
              {"telnet_e", "telnet", 'e', "watchdog: Inactivity Timeout!", false, true},
              {"tcp_t", "tcp", 't', "watchdog: Inactivity Timeout!", false, false},
              {"rfc2217_f", "rfc2217", 'f', "No answer from the remote... ending the call", true, true},
              {"telnet_y", "telnet", 'y', "watchdog: Inactivity Timeout!", false, false}};
  std::vector<StalledCase> out;
  for (const auto& row : rows) {
    if (row.in_every_run == (TORVANE_SOAK != 0)) continue;
    CallPlan p = clean(row.letter, 3, 0, 1 * KiB, 40);
    p.network = row.network;
    p.to_remote.dead_after = "S D.callerB0002 ";
    p.uucp_timeout = 1;  // the watchdog's 60 idle samples: a minute
    p.time_limit_s = 280;
    out.push_back({row.name, p, row.words, row.on_screen});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, StalledNetworkLine, ::testing::ValuesIn(stalled_cases()),
                         [](const ::testing::TestParamInfo<StalledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane_test
