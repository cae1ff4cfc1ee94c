#include "domain/auth/ratelimit.h"

namespace velmora::auth {

RateLimiter::RateLimiter(std::shared_ptr<clock::Clock> clock, std::int64_t limit, std::chrono::nanoseconds window)
    : clock_(std::move(clock)), limit_(limit), window_(window) {}

RateDecision RateLimiter::Step(std::string_view key, bool check, bool count) {
  const Instant now = clock_->Now();
  std::lock_guard lock(mu_);
  if (now - last_sweep_ >= window_) {
    last_sweep_ = now;
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.start >= window_; });
  }
  auto [it, inserted] = buckets_.try_emplace(std::string(key), Bucket{now, 0});
  Bucket& b = it->second;
  if (!inserted && now - b.start >= window_) b = Bucket{now, 0};
  if (check && b.count >= limit_) {
    return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(b.start + window_ - now)};
  }
  if (count) ++b.count;
  return {};
}

RateDecision RateLimiter::Allow(std::string_view key) { return Step(key, true, true); }
RateDecision RateLimiter::Peek(std::string_view key) { return Step(key, true, false); }
void RateLimiter::Hit(std::string_view key) { Step(key, false, true); }

void RateLimiter::Reset(std::string_view key) {
  std::lock_guard lock(mu_);
  buckets_.erase(std::string(key));
}

LoginThrottle::LoginThrottle(std::shared_ptr<clock::Clock> clock)
    : per_ip_(clock, 30, std::chrono::minutes(15)), per_account_(clock, 8, std::chrono::minutes(15)) {}

RateDecision LoginThrottle::Check(std::string_view ip, std::string_view account) {
  auto d = per_account_.Peek(account);
  if (!d.allowed) return d;
  return per_ip_.Allow(ip);
}

void LoginThrottle::Failure(std::string_view account) { per_account_.Hit(account); }
void LoginThrottle::Success(std::string_view account) { per_account_.Reset(account); }

}  // namespace velmora::auth
