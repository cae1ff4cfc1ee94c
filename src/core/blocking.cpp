#include "core/blocking.h"

#include <utility>

namespace velmora {

namespace {
thread_local BlockingHook current;
thread_local int outside = 0;  // WaitingOutside held on this thread: only the outermost tells
}  // namespace

void WillBlock() {
  if (current.fn) current.fn(current.arg);
}

// The hook is taken at the start: the end goes to the same loop even if the handler's hook changed.
WaitingOutside::WaitingOutside() : aside_(outside++ == 0 ? current.aside : nullptr), arg_(current.arg) {
  if (aside_) aside_(arg_, true);
}

WaitingOutside::~WaitingOutside() {
  --outside;
  if (aside_) aside_(arg_, false);
}

BlockingHook SetBlockingHook(BlockingHook hook) { return std::exchange(current, hook); }

}  // namespace velmora
