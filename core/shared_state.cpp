#include "core/shared_state.h"

#include <memory>
#include <new>

namespace torvane {

namespace {
// Built in place so that reset can construct a fresh record where the old
// one was; the record holds a mutex and atomics and cannot be assigned.
alignas(SharedState) unsigned char storage[sizeof(SharedState)];

SharedState*& slot() {
  static SharedState* instance = new (storage) SharedState();
  return instance;
}
}  // namespace

SharedState& shared() { return *slot(); }

void reset_shared_state_for_tests() {
  std::destroy_at(slot());
  slot() = new (storage) SharedState();
}

}  // namespace torvane
