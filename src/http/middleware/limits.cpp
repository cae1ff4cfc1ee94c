/*
 * Counts requests against rate limiters before the next handler runs, and answers the refused ones
 * itself. RateRefused decides for both middlewares: true means the response is already written and
 * the caller must return at once, false that the request may go on. A count that fails also
 * refuses, so losing the counters closes the routes behind them.
 */
#include "http/middleware/limits.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/problem/problem.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"

namespace velmora::http::middleware {

bool RateRefused(api::ResponseWriter& w, const api::Request& r, auth::RateLimiter& limiter, std::string_view key,
                 const Logger* log) {
  auth::RateDecision d;
  try {
    d = limiter.Allow(r.ctx, key);
  } catch (...) {
    const auto err = std::current_exception();
    // Tested first, so that a caller who left is not taken for a failure of the counters and
    // starts no episode.
    if (problem::ClientGone(&r, err)) {
      problem::Error(w, r, log, err);
      return true;
    }
    // Shared counters live in the database: whatever keeps it from counting (away, full, read-only,
    // too slow), a request not counted is not let through, and is answered as with the database
    // away. Away is told by its pool; the rest here, once an episode.
    if (!store::IsUnavailable(err) && limiter.CountFailed() && log != nullptr) {
      log->Warn("rate limits cannot count: their requests answer 503", {{"error", err}});
    }
    // ErrUnavailable is joined to the cause to give the database-away answer; no log is passed, as
    // the failure has been told above.
    const auto away = std::make_exception_ptr(errors::Join({std::make_exception_ptr(store::ErrUnavailable), err}));
    problem::Error(w, r, nullptr, away);
    return true;
  }
  // Runs for a refusal too: a count that says no has still worked, and ends the episode.
  if (limiter.CountSucceeded() && log != nullptr) log->Info("rate limits count again");
  if (d.allowed) return false;
  problem::Write(w, &r, "rate_limited", {problem::RetryAfter(d.retry_after)});
  return true;
}

Middleware PublicRateLimit(std::shared_ptr<auth::RateLimiter> reads, std::shared_ptr<auth::RateLimiter> creations,
                           std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return [reads, creations, log](Handler next) -> Handler {
    return [reads, creations, log, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto& limiter = IsPublicCreation(r) ? *creations : *reads;
      if (RateRefused(w, r, limiter, IPPrefixKey(reqctx::From(r.ctx)->ClientIP), log.get())) return;
      next(w, r);
    };
  };
}

Middleware RateLimitByIPPrefix(std::shared_ptr<auth::RateLimiter> per_network, std::shared_ptr<auth::RateLimiter> global,
                               std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return [per_network, global, log](Handler next) -> Handler {
    return [per_network, global, log, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // The network's own limit comes first, so requests it refuses use up nothing of the "*"
      // count that all networks share.
      if (RateRefused(w, r, *per_network, IPPrefixKey(reqctx::From(r.ctx)->ClientIP), log.get())) return;
      if (RateRefused(w, r, *global, "*", log.get())) return;
      next(w, r);
    };
  };
}

bool IsPublicCreation(const api::Request& r) {
  if (r.method != "POST") return false;
  // Trailing slashes are dropped before matching: POST "/x/bookings//" is a creation, while
  // "/x/bookings/7" counts as a read.
  std::string_view p = r.path;
  while (p.ends_with('/')) p.remove_suffix(1);
  return p.ends_with("/bookings") || p.ends_with("/manage-links") || p.ends_with("/waitlist");
}

}  // namespace velmora::http::middleware
