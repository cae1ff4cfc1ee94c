#pragma once
// The one source of "now": services are handed a Clock, nothing reads the system time itself.
#include <memory>
#include <mutex>

#include "core/time.h"

namespace velmora::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Cut to the whole microseconds both databases keep, so that a row answered at once says what
  // its reads will say.
  Instant Now() const { return TruncateMicros(Read()); }

 protected:
  virtual Instant Read() const = 0;
};

class SystemClock : public Clock {
 protected:
  Instant Read() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock> System();

// A clock for tests: stands still until set or advanced.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}
  void Set(Instant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Instant::duration>(d);
  }

 protected:
  Instant Read() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
};

}  // namespace velmora::clock
