#pragma once
// Fixed-window attempt counters per key. In memory (a restart forgets them) unless built on a
// PostgreSQL database with a bucket name: then the counters are rows every server on that
// database counts into, so a limit holds for all of them together. SQLite has one process per
// file and keeps them in memory.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock/clock.h"
#include "core/context.h"
#include "store/db.h"

namespace velmora::auth {

struct RateDecision {
  bool allowed = true;
  std::chrono::nanoseconds retry_after{0};  // zero when allowed, else until the window ends
};

class RateLimiter;

// The limiters that could not count, kept for the limiters of one server so that a database that
// refuses their counts is told once: an episode begins with the first failure of any of them and
// ends once each that failed has counted again, or with any count once none has failed for
// kQuiet (one that failed may not be asked again soon: a pairing tried once in the outage).
class CountFailures {
 public:
  static constexpr std::chrono::seconds kQuiet{5};
  // True when this failure begins an episode.
  bool Failed(const RateLimiter& limiter, Instant at);
  // True when this count ends one.
  bool Counted(const RateLimiter& limiter, Instant at);
  // A limiter that goes leaves no episode open behind it.
  void Gone(const RateLimiter& limiter);

 private:
  std::mutex mu_;
  std::set<const RateLimiter*> failing_;
  Instant last_failure_{};
  std::atomic<bool> any_{false};
};

class RateLimiter {
 public:
  RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window);
  // Shared counters under bucket when db is PostgreSQL, else in memory as above. failures: the
  // episodes this limiter's failures to count belong to; absent, its own.
  RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window,
              store::DB* db, std::string bucket, std::shared_ptr<CountFailures> failures = nullptr);
  ~RateLimiter();

  RateDecision Allow(const Context& ctx, std::string_view key);  // checks and, when allowed, counts
  // Allow counted in q's transaction: a rollback takes the attempt back (the key's row stays
  // locked to the end of the transaction).
  RateDecision Allow(const Context& ctx, store::Querier& q, std::string_view key);
  // Checks only. Shared counters start a window at the first counted attempt, not at a check.
  RateDecision Peek(const Context& ctx, std::string_view key);
  void Hit(const Context& ctx, std::string_view key);  // counts only
  void Reset(const Context& ctx, std::string_view key);

  // For limiters that are never shared.
  RateDecision Allow(std::string_view key) { return Allow(Context::Background(), key); }
  RateDecision Peek(std::string_view key) { return Peek(Context::Background(), key); }
  void Hit(std::string_view key) { Hit(Context::Background(), key); }
  void Reset(std::string_view key) { Reset(Context::Background(), key); }

  bool Shared() const { return db_ != nullptr; }
  // The episodes of failures to count (CountFailures), at this limiter's clock: true when this
  // failure begins one, when this count ends one.
  bool CountFailed() { return failures_->Failed(*this, clock_->Now()); }
  bool CountSucceeded() { return failures_->Counted(*this, clock_->Now()); }

 private:
  struct Bucket {
    Instant start;
    std::int64_t count = 0;
  };
  RateDecision Step(std::string_view key, bool check, bool count);
  RateDecision Counted(const Context& ctx, store::Querier& q, std::string_view key);

  std::shared_ptr<clock::Clock> clock_;
  std::int64_t limit_;
  std::chrono::nanoseconds window_;
  store::DB* db_ = nullptr;  // set: shared counters
  std::string bucket_;
  std::shared_ptr<CountFailures> failures_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Instant last_sweep_{};
};

// Login attempts: 30 per client address and 8 failures per account in 15 minutes, shared by
// every server on a PostgreSQL db.
class LoginThrottle {
 public:
  explicit LoginThrottle(std::shared_ptr<clock::Clock> clock, store::DB* db = nullptr);
  RateDecision Check(const Context& ctx, std::string_view ip, std::string_view account);
  void Failure(const Context& ctx, std::string_view account);
  void Success(const Context& ctx, std::string_view account);

 private:
  RateLimiter per_ip_;
  RateLimiter per_account_;
};

// Removes the shared counters of windows already over; answers how many.
std::int64_t DeleteExpiredRateCounts(const Context& ctx, store::DB& db, Instant now);

}  // namespace velmora::auth
