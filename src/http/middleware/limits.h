#pragma once
// The public rate limits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "config/ip_prefix.h"
#include "core/log.h"
#include "domain/auth/ratelimit.h"
#include "http/middleware/basic.h"
#include "store/db.h"

namespace velmora::http::middleware {

// Counts r against key and answers it when refused: "rate_limited" with Retry-After, or, when the
// limiter could not count (its database away, full, read-only or too slow), "service_unavailable"
// with Retry-After; a failure other than the database away is logged once an episode of the
// limiter's CountFailures, and its end too. True when answered.
bool RateRefused(api::ResponseWriter& w, const api::Request& r, auth::RateLimiter& limiter, std::string_view key,
                 const Logger* log);
// Per client network (IPPrefixKey); creations (IsPublicCreation) count against their own limiter.
Middleware PublicRateLimit(std::shared_ptr<auth::RateLimiter> reads, std::shared_ptr<auth::RateLimiter> creations,
                           std::shared_ptr<Logger> log);
// Per client network (IPv6 /64, IPv4 address), then a global ceiling under the key "*".
Middleware RateLimitByIPPrefix(std::shared_ptr<auth::RateLimiter> per_network, std::shared_ptr<auth::RateLimiter> global,
                               std::shared_ptr<Logger> log);
using config::IPPrefixKey;
// A POST whose path, trailing "/" removed, ends in "/bookings", "/manage-links" or "/waitlist".
bool IsPublicCreation(const api::Request& r);

}  // namespace velmora::http::middleware
