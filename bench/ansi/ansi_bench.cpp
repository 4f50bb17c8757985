// Display throughput of the console: a large generated ANSI-art stream
// (colours, box characters, cursor moves, scrolling text) through the
// ANSI.SYS writer alone, then through the writer with the renderer drawing
// on a pty that this program drains. Prints MB/s for both.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/console_model.h"
#include "platform/console/console_renderer.h"

namespace {

// The generator is seeded with a constant, so each run with the same size gets the same bytes and
// its figures can be compared. Whole items are appended until the size is reached, so the result
// can run past it by part of the last item; the extra 256 bytes reserved cover that without a
// reallocation.
std::string generate(size_t size) {
  std::string s;
  s.reserve(size + 256);
  uint32_t lcg = 12345;
  auto next = [&lcg] {
    lcg = lcg * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, and the callers take small
    // remainders, so bits 16 to 30 are used instead.
    return (lcg >> 16) & 0x7FFF;
  };
  const char* words[] = {"Welcome ", "to ", "the ", "board ", "files ", "messages ", "doors ", "sysop ", "node "};
  const unsigned char boxes[] = {0xC4, 0xCD, 0xB3, 0xBA, 0xDA, 0xBF, 0xC9, 0xBB, 0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDF};
  char buf[32];
  while (s.size() < size) {
    switch (next() % 8) {
      case 0:
        snprintf(buf, sizeof buf, "\x1b[%u;%uH", 1 + next() % 25, 1 + next() % 80);
        s += buf;
        break;
      case 1:
        // The leading 0 clears earlier attributes before the new ones apply, for example
        // ESC[0;1;33;44m for bold yellow on blue.
        snprintf(buf, sizeof buf, "\x1b[0;%s3%u;4%um", next() % 2 ? "1;" : "", next() % 8, next() % 8);
        s += buf;
        break;
      case 2:
      case 3: {
        unsigned char box = boxes[next() % sizeof boxes];
        // Runs are 10 to 69 characters long and start wherever the cursor is, so some cross the
        // right margin.
        s.append(10 + next() % 60, static_cast<char>(box));
        break;
      }
      case 4:
        for (int i = 0; i < 6; ++i) s += words[next() % 9];
        break;
      case 5:
        s += "\r\n";
        break;
      case 6:
        snprintf(buf, sizeof buf, "\x1b[%u%c", 1 + next() % 10, "ABCD"[next() % 4]);
        s += buf;
        if (next() % 4 == 0) s += "\x1b[K";
        break;
      default:
        // Only about one item in 512 clears the screen (1/8 times 1/64), which leaves most of the
        // stream drawing over existing content.
        if (next() % 64 == 0) s += "\x1b[2J";
        s += "\x1b[s\x1b[1;60H\x1b[5;33mNEW\x1b[u";
        break;
    }
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Blocks are cut without regard to content, so an escape sequence can straddle two write_out
// calls. The last block may be short: 10000 bytes in blocks of 4096 go out as 4096, 4096 and 1808.
void feed(platform::Console& con, const std::string& stream, size_t block) {
  for (size_t i = 0; i < stream.size(); i += block)
    con.write_out(stream.data() + i, std::min(block, stream.size() - i));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
  const std::string stream = generate(megabytes << 20);
  // Taken from the real length, not the requested one, because generate can overshoot.
  const double mb = static_cast<double>(stream.size()) / (1 << 20);
  constexpr size_t kBlock = 4096;  // the display thread's reads are about this size

  {
    platform::Console con;
    con.mute_stderr(true);
    auto start = std::chrono::steady_clock::now();
    feed(con, stream, kBlock);
    double t = seconds_since(start);
    printf("ansi writer (headless):       %8.1f MB/s  (%.1f MB in %.3f s)\n", mb / t, mb, t);
  }

  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    perror("openpty");
    return 1;
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> drawn{0};
  std::thread drain([&] {
    char buf[65536];
    struct pollfd p {};
    p.fd = master;
    p.events = POLLIN;
    while (true) {
      // The timeout lets the thread notice done: the slave stays open in this process until after
      // the join, so no hang-up would end the wait.
      int r = poll(&p, 1, 100);
      if (r > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        drawn += static_cast<size_t>(n);
      } else if (done.load()) {
        // Reached only when nothing is readable, so output still queued at shutdown is drained and
        // counted first.
        break;
      }
    }
  });
  {
    platform::Console con;
    con.mute_stderr(true);
    con.attach_terminal(slave);
    if (!con.attached()) {
      fprintf(stderr, "ansi_bench: the pty is no terminal\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    feed(con, stream, kBlock);
    // Flushed before the clock is read, so its cost belongs to the measured time.
    con.flush();
    double t = seconds_since(start);
    printf("ansi writer + renderer (pty): %8.1f MB/s  (%.1f MB in %.3f s)\n", mb / t, mb, t);
    con.restore_terminal();
  }
  done = true;
  // Joining first makes the count in drawn final and ends the use of master before it is closed.
  drain.join();
  printf("  the renderer sent %.1f KB to the terminal\n", static_cast<double>(drawn.load()) / 1024);

  // The renderer's own cost: frames where every cell changed.
  {
    platform::ScreenModel model;
    platform::FrameBuilder builder;
    std::string out;
    size_t bytes = 0;
    constexpr int kFrames = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
      // The 2000 cells are the 25x80 screen. Both bytes depend on the frame number, so each cell
      // differs from the frame before: cell 0 goes from B0/00 to B1/01, and characters stay within
      // B0 to DF.
      for (size_t i = 0; i < 2000; ++i)
        model.cells[i] = platform::Cell{static_cast<uint8_t>(0xB0 + (i + static_cast<size_t>(f)) % 48),
                                        static_cast<uint8_t>(i * 7 + static_cast<size_t>(f))};
      model.changed();
      out.clear();
      builder.build(model, 0, &out);
      bytes += out.size();
    }
    double t = seconds_since(start);
    printf("renderer, every cell changed: %8.0f frames/s (%.1f MB/s of terminal output)\n", kFrames / t,
           static_cast<double>(bytes) / (1 << 20) / t);
  }
  close(master);
  close(slave);
  return 0;
}
