#pragma once
// Fixed-window attempt counters per key, kept in memory only (a restart forgets them).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock/clock.h"

namespace velmora::auth {

struct RateDecision {
  bool allowed = true;
  std::chrono::nanoseconds retry_after{0};  // zero when allowed, else until the window ends
};

class RateLimiter {
 public:
  RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window);

  RateDecision Allow(std::string_view key);  // checks and, when allowed, counts
  RateDecision Peek(std::string_view key);   // checks only
  void Hit(std::string_view key);            // counts only
  void Reset(std::string_view key);

 private:
  struct Bucket {
    Instant start;
    std::int64_t count = 0;
  };
  RateDecision Step(std::string_view key, bool check, bool count);

  std::shared_ptr<clock::Clock> clock_;
  std::int64_t limit_;
  std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Instant last_sweep_{};
};

// Login attempts: 30 per client address and 8 failures per account in 15 minutes.
class LoginThrottle {
 public:
  explicit LoginThrottle(std::shared_ptr<clock::Clock> clock);
  RateDecision Check(std::string_view ip, std::string_view account);
  void Failure(std::string_view account);
  void Success(std::string_view account);

 private:
  RateLimiter per_ip_;
  RateLimiter per_account_;
};

}  // namespace velmora::auth
