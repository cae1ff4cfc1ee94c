#pragma once
// A hint from code about to wait to the event loop running it, so the loop's network does not
// wait with it. Outside a server's handler it does nothing.

namespace velmora {

// Before a wait that may last: a database round trip, a lock another thread holds, a slow hash.
void WillBlock();

// Held around a wait on a service outside the process that may last seconds (a payment
// provider): meanwhile the handler does not count against the server's handler cap, so the
// requests behind it are served. Callers bound how many such waits run at once.
class WaitingOutside {
 public:
  WaitingOutside();
  ~WaitingOutside();
  WaitingOutside(const WaitingOutside&) = delete;
  WaitingOutside& operator=(const WaitingOutside&) = delete;

 private:
  void (*aside_)(void*, bool) = nullptr;
  void* arg_ = nullptr;
};

// The server's side: what WillBlock calls on this thread while a handler runs (nullptr: nothing),
// and what a WaitingOutside calls as it begins (true) and ends (false).
// Returns the hook it replaced.
struct BlockingHook {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  void (*aside)(void*, bool) = nullptr;
};
BlockingHook SetBlockingHook(BlockingHook hook);

}  // namespace velmora
