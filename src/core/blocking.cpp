#include "core/blocking.h"

#include <utility>

namespace velmora {

namespace {
thread_local BlockingHook current;
}  // namespace

void WillBlock() {
  if (current.fn) current.fn(current.arg);
}

BlockingHook SetBlockingHook(BlockingHook hook) { return std::exchange(current, hook); }

}  // namespace velmora
