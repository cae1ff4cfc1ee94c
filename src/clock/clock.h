#pragma once
// The one source of "now": services are handed a Clock, nothing reads the system time itself.
#include <memory>
#include <mutex>

#include "core/time.h"

namespace velmora::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
  // Now cut to the whole microseconds both databases keep, for times written and compared again
  // once read back.
  Instant NowMicros() const { return TruncateMicros(Now()); }
};

class SystemClock : public Clock {
 public:
  Instant Now() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock> System();

// A clock for tests: stands still until set or advanced.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}
  Instant Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Instant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Instant::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
};

}  // namespace velmora::clock
