// Worker threads of the program: detached, each with a small identifier so
// that the shared state can name the current one.
#pragma once

namespace torvane {

// Starts body on a new detached thread. Returns its identifier (1 or more),
// or -1 when the thread could not be created.
int start_thread(void (*body)());

}  // namespace torvane
