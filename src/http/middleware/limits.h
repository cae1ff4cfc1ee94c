#pragma once
// The public rate limits and the idempotency of POST requests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "config/ip_prefix.h"
#include "core/log.h"
#include "domain/auth/ratelimit.h"
#include "http/middleware/basic.h"
#include "store/db.h"

namespace velmora::http::middleware {

// Counts r against key and answers it when refused: "rate_limited" with Retry-After, or the error of
// a limiter that could not count (its database away: "service_unavailable"). True when answered.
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

struct IdempotencyOptions {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<Logger> Log;             // absent: discarded
  std::chrono::nanoseconds TTL{0};         // 24 hours when not positive
  std::vector<std::string> Skip;           // path prefixes left alone
  std::int64_t MaxBody = 0;                // largest stored answer; 1 MiB when not positive
  // An unfinished claim older than this belongs to a request that died with its process and is
  // taken over by a repetition of the same request. Must exceed the server's write time-out;
  // 5 minutes when not positive.
  std::chrono::nanoseconds Lease{0};
};

// A POST with an "Idempotency-Key" runs once per caller and key; a repetition of the same request
// gets the first answer again (status, body, Content-Type, ETag, Location, with
// "Idempotent-Replayed: true"), another request with the key 422, a repetition while the first
// runs 409. Server errors and answers with Retry-After are not kept, so they may be repeated.
// The claim is in the request's context: an operation that names its effect on it in its own
// commit (store::RecordIdempotentEffect) is never made twice; a repetition after a run that
// stored its effect but kept no answer runs again at once to answer that effect, marked replayed;
// an effect that names a row of the collection posted to (store::RecordCreatedResource) is
// answered by reading that row at the path + "/" + id, its 200 given as the creation's 201, under
// the creation's permission. A resumed run refused otherwise than for the caller's rights answers
// 409 "conflict" naming the stored effect, which stays on the key; nothing of it is kept.
Middleware Idempotency(IdempotencyOptions options);
// Keeps the answer being written out of the idempotency store: for answers that show a secret once.
void NoReplay(api::ResponseWriter& w);

}  // namespace velmora::http::middleware
