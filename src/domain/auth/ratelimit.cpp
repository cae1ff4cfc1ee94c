/*
 * Limits attempts per key in fixed windows. Each call of a RateLimiter goes one of two ways on
 * db_: unset, Step works on a map under the limiter's mutex; set, the count is a database row
 * reached through the store functions. LoginThrottle joins two limiters, one for addresses and one
 * for accounts. CountFailures has its own lock and follows which limiters could not count, so that
 * an outage is told once.
 */
#include "domain/auth/ratelimit.h"

#include "store/shared_state.h"

namespace velmora::auth {

bool CountFailures::Failed(const RateLimiter& limiter, Instant at) {
  std::lock_guard lock(mu_);
  const bool first = failing_.empty();
  failing_.insert(&limiter);
  last_failure_ = at;
  any_ = true;
  return first;
}

bool CountFailures::Counted(const RateLimiter& limiter, Instant at) {
  // Spares the lock on the usual path, when no episode is open.
  if (!any_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  failing_.erase(&limiter);
  // Another limiter still failing keeps the episode open until kQuiet has passed: after a failure
  // at 10:00:00, a count at 10:00:04 returns false and one at 10:00:05 ends it.
  if (!failing_.empty() && at - last_failure_ < kQuiet) return false;
  failing_.clear();
  any_ = false;
  return true;
}

// The set holds plain pointers, so a limiter must leave it before its memory goes; the destructor
// calls this.
void CountFailures::Gone(const RateLimiter& limiter) {
  std::lock_guard lock(mu_);
  failing_.erase(&limiter);
  if (failing_.empty()) any_ = false;
}

RateLimiter::RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window)
    : clock_(std::move(clock)), limit_(limit), window_(window), failures_(std::make_shared<CountFailures>()) {}

RateLimiter::RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window,
                         store::DB* db, std::string bucket, std::shared_ptr<CountFailures> failures)
    : RateLimiter(std::move(clock), limit, window) {
  // All three are needed for shared counters; otherwise db_ stays null and the limiter counts in
  // memory.
  if (db != nullptr && db->IsPostgres() && !bucket.empty()) {
    db_ = db;
    bucket_ = std::move(bucket);
  }
  // Without a shared object the limiter keeps the one made by the constructor delegated to, so
  // failures_ is not null.
  if (failures) failures_ = std::move(failures);
}

RateLimiter::~RateLimiter() { failures_->Gone(*this); }

RateDecision RateLimiter::Step(std::string_view key, bool check, bool count) {
  const Instant now = clock_->Now();
  std::lock_guard lock(mu_);
  // At most one sweep per window drops the buckets that are over, so keys not seen again do not
  // pile up.
  if (now - last_sweep_ >= window_) {
    last_sweep_ = now;
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.start >= window_; });
  }
  auto [it, inserted] = buckets_.try_emplace(std::string(key), Bucket{now, 0});
  Bucket& b = it->second;
  // The sweep may not have reached this bucket: with 15 minutes, a sweep at 10:15 keeps a bucket
  // begun at 10:05, which is over at 10:20 though the next sweep is not due until 10:30.
  if (!inserted && now - b.start >= window_) b = Bucket{now, 0};
  if (check && b.count >= limit_) {
    return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(b.start + window_ - now)};
  }
  if (count) ++b.count;
  return {};
}

// The count goes up first and is judged after: a refused attempt leaves the row above the limit,
// which refuses the same attempts as not counting it would, in one statement.
RateDecision RateLimiter::Counted(const Context& ctx, store::Querier& q, std::string_view key) {
  const Instant now = clock_->Now();
  const auto c = store::AddRateCount(ctx, q, bucket_, key, now, window_);
  if (c.Count <= limit_) return {};
  return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(c.ExpiresAt - now)};
}

RateDecision RateLimiter::Allow(const Context& ctx, std::string_view key) {
  if (!db_) return Step(key, true, true);
  return Counted(ctx, *db_, key);
}

RateDecision RateLimiter::Allow(const Context& ctx, store::Querier& q, std::string_view key) {
  if (!db_) return Step(key, true, true);
  return Counted(ctx, q, key);
}

RateDecision RateLimiter::Peek(const Context& ctx, std::string_view key) {
  if (!db_) return Step(key, true, false);
  const Instant now = clock_->Now();
  const auto c = store::GetRateCount(ctx, *db_, bucket_, key, now);
  // Strictly below, unlike in Counted, because this attempt is not in the count yet. With a limit
  // of 3, the third Allow makes the count 3 and passes, and a Peek after it refuses.
  if (c.Count < limit_) return {};
  return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(c.ExpiresAt - now)};
}

void RateLimiter::Hit(const Context& ctx, std::string_view key) {
  if (!db_) {
    Step(key, false, true);
    return;
  }
  store::AddRateCount(ctx, *db_, bucket_, key, clock_->Now(), window_);
}

void RateLimiter::Reset(const Context& ctx, std::string_view key) {
  if (db_) {
    store::DeleteRateCount(ctx, *db_, bucket_, key);
    return;
  }
  std::lock_guard lock(mu_);
  buckets_.erase(std::string(key));
}

// The bucket names keep the two counters apart in the database, even when an address and an
// account have the same text.
LoginThrottle::LoginThrottle(std::shared_ptr<clock::Clock> clock, store::DB* db)
    : per_ip_(clock, 30, std::chrono::minutes(15), db, "login.ip"),
      per_account_(clock, 8, std::chrono::minutes(15), db, "login.account") {}

RateDecision LoginThrottle::Check(const Context& ctx, std::string_view ip, std::string_view account) {
  // The account is only looked at, and first, so an attempt refused for its account does not use
  // up one of the address's 30. An account failure is counted later, by Failure.
  auto d = per_account_.Peek(ctx, account);
  if (!d.allowed) return d;
  return per_ip_.Allow(ctx, ip);
}

void LoginThrottle::Failure(const Context& ctx, std::string_view account) { per_account_.Hit(ctx, account); }
void LoginThrottle::Success(const Context& ctx, std::string_view account) { per_account_.Reset(ctx, account); }

std::int64_t DeleteExpiredRateCounts(const Context& ctx, store::DB& db, Instant now) {
  return store::DeleteExpiredRateCounts(ctx, db, now);
}

}  // namespace velmora::auth
