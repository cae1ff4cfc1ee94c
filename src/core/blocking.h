#pragma once
// A hint from code about to wait to the event loop running it, so the loop's network does not
// wait with it. Outside a server's handler it does nothing.

namespace velmora {

// Before a wait that may last: a database round trip, a lock another thread holds, a slow hash.
void WillBlock();

// The server's side: what WillBlock calls on this thread while a handler runs (nullptr: nothing).
// Returns the hook it replaced.
struct BlockingHook {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};
BlockingHook SetBlockingHook(BlockingHook hook);

}  // namespace velmora
