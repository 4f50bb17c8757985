#include "core/threads.h"

#include <atomic>
#include <pthread.h>

namespace torvane {

namespace {
std::atomic<int> next_id{1};

void* run_body(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}
}  // namespace

int start_thread(void (*body)()) {
  // pthread directly: it reports a failed creation as a result code, where
  // std::thread would throw.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_body, reinterpret_cast<void*>(body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  return next_id.fetch_add(1);
}

}  // namespace torvane
