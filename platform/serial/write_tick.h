// The signal that ends a blocking write on the line before the kernel has
// taken all of it.
//
// A blocking write() to a tty loops in the kernel until every byte is in,
// one system call however often the line makes room, which is why the tty
// backend writes that way. It returns early only for a signal: then with
// what it wrote so far, or with EINTR when that was nothing. Two things
// have to end it early: a line that takes nothing for the stall time, and a
// close on another thread. The first is a tick, a periodic timer of the
// writing thread that sends the signal to that thread alone; the second is
// the closer sending the same signal to the writer (pthread_kill).
//
// The handler does nothing and is installed without SA_RESTART, so that the
// write returns instead of going on. The signal reaches a thread only
// while it is inside a blocking write (the tick is stopped, and a closer
// sends it only to a registered writer, before the writer leaves): no other
// system call of the program sees an EINTR of it. write_tick_stop is a
// system call, so a signal still on its way is taken there at the latest.
#pragma once

namespace platform {

// The signal number (a real-time one nothing else in the program uses).
int write_wake_signal();

// Starts the calling thread's tick: the signal every tick_ns nanoseconds,
// to this thread. The timer is made on the thread's first use and deleted
// when the thread ends; the handler is installed once and the signal
// unblocked for this thread. False when any of it fails: the caller then
// must not block.
bool write_tick_start(long tick_ns);

// Stops the calling thread's tick.
void write_tick_stop();

}  // namespace platform
