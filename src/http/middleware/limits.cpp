#include "http/middleware/limits.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "domain/auth/auth.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/outbox.h"

namespace velmora::http::middleware {
namespace {

using namespace std::chrono_literals;

// Passes the answer on and keeps a copy of it, up to max bytes.
class CaptureWriter final : public WrappingWriter {
 public:
  CaptureWriter(api::ResponseWriter& inner, std::size_t max) : WrappingWriter(inner), max_(max) {}
  // A stream cannot be replayed.
  std::shared_ptr<api::Stream> Detach(Head = Head::Now) override { return nullptr; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    WrappingWriter::WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!overflow_) {
      if (buf_.size() + data.size() > max_) {
        overflow_ = true;
        std::string().swap(buf_);
      } else {
        buf_.append(data);
      }
    }
    WrappingWriter::Write(data);
  }

  int status_ = 0;
  std::string buf_;
  std::size_t max_;
  bool overflow_ = false;
  bool no_replay_ = false;
};

// The stored content type also carries the first answer's ETag and Location, one "Name: value"
// line each after it (header values never hold a line feed).
constexpr std::array<std::string_view, 2> kReplayedHeaders = {"ETag", "Location"};

std::string EncodeHeaders(const api::Headers& h) {
  std::string out(h.Get("Content-Type").value_or(""));
  for (auto name : kReplayedHeaders) {
    if (auto v = h.Get(name)) out += "\n" + std::string(name) + ": " + std::string(*v);
  }
  return out;
}

void ApplyHeaders(std::string_view stored, api::Headers& h) {
  bool first = true;
  while (true) {
    const auto nl = stored.find('\n');
    const auto line = stored.substr(0, nl);
    if (first) {
      if (!line.empty()) h.Set("Content-Type", std::string(line));
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string_view::npos) {
      h.Set(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    if (nl == std::string_view::npos) return;
    stored.remove_prefix(nl + 1);
  }
}

// Drops an unfinished claim made before the given instant, so that the next claim can take its place.
void ReleaseStaleClaim(const Context& ctx, store::DB& db, std::string_view scope, std::string_view key,
                       Instant claimed_before) {
  store::Write("release stale idempotency claim", [&] {
    db.Exec(ctx,
            "DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND response_status IS NULL "
            "AND created_at <= $3",
            {scope, key, claimed_before});
  });
}

std::string_view Trimmed(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view LastSegment(std::string_view path) {
  path = Trimmed(path);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
}

// The claims of requests that ended while the database was away, which could not be dropped then:
// the next request through drops them, so that their repetition need not wait for the lease.
class Unreleased {
 public:
  void Add(store::IdempotentClaim claim) {
    std::lock_guard lock(mu_);
    if (claims_.size() < kMax) claims_.push_back(std::move(claim));
    any_ = true;
  }
  void Drop(const Context& ctx, store::DB& db) {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::vector<store::IdempotentClaim> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(claims_);
      any_ = false;
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      try {
        store::ReleaseIdempotencyKey(ctx, db, todo[i].scope, todo[i].key, todo[i].claimed_at);
      } catch (...) {
        // Still away: the rest wait for the next request.
        for (; i < todo.size(); ++i) Add(std::move(todo[i]));
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMax = 4096;
  std::mutex mu_;
  std::vector<store::IdempotentClaim> claims_;
  std::atomic<bool> any_{false};
};

// The read of the row a creation made, when its stored effect names one in the collection the
// request posted to: a repetition after a lost answer is answered from that row as it is now.
std::optional<api::Request> CreatedResourceRead(const api::Request& r, std::string_view effect) {
  const auto colon = effect.find(':');
  const auto collection = LastSegment(r.path);
  if (colon == std::string_view::npos || collection.empty() || collection != effect.substr(0, colon)) {
    return std::nullopt;
  }
  if (store::FindCreatedCollection(collection) == nullptr) return std::nullopt;
  const std::string_view id = effect.substr(colon + 1);
  api::Request get = r;
  get.method = "GET";
  get.path = fmt::format("{}/{}", Trimmed(r.path), id);
  if (!r.raw_path.empty()) get.raw_path = fmt::format("{}/{}", Trimmed(r.raw_path), id);
  get.raw_query.clear();
  get.body.clear();
  get.path_values.clear();
  get.pattern.clear();
  return get;
}

// The caller of a repeated creation, for the read of the row it made: the read runs under the
// creation's permission. An API key holding it may make the read's checks as any of its
// establishment's permissions; a role that may create may read.
std::shared_ptr<const auth::Principal> ReadingAsCreator(const Context& ctx, std::string_view permission) {
  auto p = auth::PrincipalFrom(ctx);
  if (!p || p->Kind != auth::KindAPIKey || std::ranges::find(p->Scopes, permission) == p->Scopes.end()) return nullptr;
  auto as = std::make_shared<auth::Principal>(*p);
  as->Scopes.assign(auth::AllPermissions.begin(), auth::AllPermissions.end());
  return as;
}

// What a resumed run made, named for its conflict: the kind and the id (of a record kept as JSON,
// its first id member).
std::string EffectName(std::string_view effect) {
  const auto colon = effect.find(':');
  if (colon == std::string_view::npos) return std::string(effect);
  const auto kind = effect.substr(0, colon);
  std::string id(effect.substr(colon + 1));
  if (id.starts_with('{')) {
    const auto j = nlohmann::json::parse(id, nullptr, false);
    id.clear();
    if (j.is_object()) {
      for (const auto& [name, value] : j.items()) {
        if (name.ends_with("id") && value.is_string()) {
          id = value.get<std::string>();
          break;
        }
      }
    }
  }
  return id.empty() ? std::string(kind) : fmt::format("{} {}", kind, id);
}

// Sends an answer held back in full.
void Forward(const api::ResponseRecorder& held, api::ResponseWriter& w) {
  for (const auto& [name, value] : held.Sent().Lines()) w.Header().Add(name, value);
  w.WriteHeader(held.Status());
  if (!held.Body().empty()) w.Write(held.Body());
}

// A read answered as the creation it repeats.
class AsCreated final : public WrappingWriter {
 public:
  using WrappingWriter::WrappingWriter;
  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    WrappingWriter::WriteHeader(status == 200 ? 201 : status);
  }
  void Write(std::string_view data) override {
    if (!started_) WriteHeader(200);
    WrappingWriter::Write(data);
  }

 private:
  bool started_ = false;
};

}  // namespace

bool RateRefused(api::ResponseWriter& w, const api::Request& r, auth::RateLimiter& limiter, std::string_view key,
                 const Logger* log) {
  auth::RateDecision d;
  try {
    d = limiter.Allow(r.ctx, key);
  } catch (...) {
    // Shared counters live in the database: with it away the answer is its 503, not a crash.
    problem::Error(w, r, log, std::current_exception());
    return true;
  }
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
      if (RateRefused(w, r, *per_network, IPPrefixKey(reqctx::From(r.ctx)->ClientIP), log.get())) return;
      if (RateRefused(w, r, *global, "*", log.get())) return;
      next(w, r);
    };
  };
}

bool IsPublicCreation(const api::Request& r) {
  if (r.method != "POST") return false;
  std::string_view p = r.path;
  while (p.ends_with('/')) p.remove_suffix(1);
  return p.ends_with("/bookings") || p.ends_with("/manage-links") || p.ends_with("/waitlist");
}

void NoReplay(api::ResponseWriter& w) {
  api::ResponseWriter* at = &w;
  while (at != nullptr) {
    if (auto* c = dynamic_cast<CaptureWriter*>(at)) {
      c->no_replay_ = true;
      return;
    }
    auto* wrapper = dynamic_cast<WrappingWriter*>(at);
    at = wrapper != nullptr ? &wrapper->Unwrap() : nullptr;
  }
}

Middleware Idempotency(IdempotencyOptions o) {
  if (!o.Log) o.Log = DiscardLogger();
  if (o.TTL <= 0ns) o.TTL = 24h;
  if (o.MaxBody <= 0) o.MaxBody = 1 << 20;
  if (o.Lease <= 0ns) o.Lease = 5min;
  if (!o.Clock) o.Clock = clock::System();
  auto unreleased = std::make_shared<Unreleased>();
  return [o, unreleased](Handler next) -> Handler {
    return [o, unreleased, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      const auto key = std::string(r.headers.Get("Idempotency-Key").value_or(""));
      const bool skipped =
          std::any_of(o.Skip.begin(), o.Skip.end(), [&](const std::string& p) { return r.path.starts_with(p); });
      if (r.method != "POST" || key.empty() || skipped) {
        next(w, r);
        return;
      }
      if (key.size() < 8 || key.size() > 128) {
        problem::Write(w, &r, "bad_request", {problem::Detail("Idempotency-Key deve avere tra 8 e 128 caratteri.")});
        return;
      }
      const auto hash = crypto::Sha256Hex(r.method + " " + r.path + "?" + r.raw_query + "\n" +
                                          std::string(r.headers.Get("X-Velmora-Checkout").value_or("")) + "\n" +
                                          r.body);
      auto principal = auth::PrincipalFrom(r.ctx);
      const auto scope = principal ? principal->ID() : "anon:" + reqctx::From(r.ctx)->ClientIP;
      const auto now = o.Clock->Now();
      store::IdempotencyKey row;
      row.Scope = scope;
      row.Key = key;
      row.RequestHash = hash;
      // The clock's whole microseconds are what the database keeps: later statements match it.
      row.CreatedAt = now;
      row.ExpiresAt = now + std::chrono::duration_cast<Instant::duration>(o.TTL);

      store::IdempotencyClaim claim;
      try {
        unreleased->Drop(WithoutCancel(r.ctx), *o.DB);
        claim = store::ClaimIdempotencyKey(r.ctx, *o.DB, row);
        if (!claim.claimed) {
          const auto& stored = claim.row;
          const auto lease_start = now - std::chrono::duration_cast<Instant::duration>(o.Lease);
          if (stored.ExpiresAt <= now) {
            store::ReleaseExpiredIdempotencyKey(r.ctx, *o.DB, scope, key, now);
            claim = store::ClaimIdempotencyKey(r.ctx, *o.DB, row);
          } else if (!stored.ResponseStatus && stored.RequestHash == hash && stored.CreatedAt <= lease_start) {
            // A claim that stored an effect never lapses: its repetition answers that effect.
            ReleaseStaleClaim(r.ctx, *o.DB, scope, key, lease_start);
            claim = store::ClaimIdempotencyKey(r.ctx, *o.DB, row);
          }
        }
      } catch (...) {
        problem::Error(w, r, o.Log.get(), std::current_exception());
        return;
      }

      // The first run stored its effect and died before its answer was kept: this run answers that
      // effect. A repetition while the first is still answering gets the same.
      const bool resumed = !claim.claimed && claim.row.RequestHash == hash &&
                           claim.row.ResponseStatus == store::kEffectStored;
      if (!claim.claimed && !resumed) {
        const auto& stored = claim.row;
        if (stored.RequestHash != hash) {
          problem::Write(w, &r, "idempotency_key_reused");
        } else if (!stored.ResponseStatus) {
          problem::Write(w, &r, "idempotency_in_progress");
        } else {
          ApplyHeaders(stored.ResponseContentType.value_or(""), w.Header());
          w.Header().Set("Idempotent-Replayed", "true");
          w.WriteHeader(static_cast<int>(*stored.ResponseStatus));
          if (stored.ResponseBody && !stored.ResponseBody->data.empty()) {
            const auto& b = stored.ResponseBody->data;
            w.Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
          }
        }
        return;
      }

      // The outcome is kept even when the client has already gone.
      const Context bg = WithoutCancel(r.ctx);
      const store::IdempotentClaim own{scope, key, claim.claimed ? row.CreatedAt : claim.row.CreatedAt};
      // A claim that stored its effect stays, whatever was answered, so that a repetition answers
      // that effect again rather than making it twice.
      auto release = [&] {
        try {
          store::ReleaseIdempotencyKey(bg, *o.DB, own.scope, own.key, own.claimed_at);
        } catch (...) {
          // The database away is told once by its pool; the claim is dropped once it is back.
          if (!store::IsUnavailable(std::current_exception())) {
            o.Log->Warn("release idempotency key", {{"error", std::current_exception()}});
          }
          unreleased->Add(own);
        }
      };
      std::string effect;
      if (resumed && claim.row.ResponseBody) {
        const auto& b = claim.row.ResponseBody->data;
        effect.assign(b.begin(), b.end());
      }
      const auto read = resumed ? CreatedResourceRead(r, effect) : std::nullopt;
      r.ctx = store::WithIdempotentRequest(r.ctx, own, effect, std::string(LastSegment(r.path)), o.Log);
      // A resumed run's answer is held back until it is known to answer the stored effect.
      api::ResponseRecorder held;
      api::ResponseWriter& out = resumed ? static_cast<api::ResponseWriter&>(held) : w;
      CaptureWriter capture(out, static_cast<std::size_t>(o.MaxBody));
      try {
        if (read) {
          api::Request get = *read;
          get.ctx = r.ctx;
          if (auto as = ReadingAsCreator(r.ctx, store::FindCreatedCollection(LastSegment(r.path))->permission)) {
            get.ctx = auth::WithPrincipal(get.ctx, std::move(as));
          }
          AsCreated created(capture);
          next(created, get);
        } else {
          next(capture, r);
        }
      } catch (...) {
        release();
        throw;
      }
      const int status = capture.status_ == 0 ? 200 : capture.status_;
      const bool transient = status >= 500 || capture.Header().Get("Retry-After").has_value();
      if (resumed) {
        if (status >= 400 && status != 401 && status != 403 && !transient) {
          // Refused by a check made after what the first run changed, or its effect no longer
          // readable: never an answer to keep in the effect's place, nor a second effect.
          problem::Write(w, &r, "conflict",
                         {problem::Detail(fmt::format("Questa richiesta è già stata eseguita ({}), ma il suo "
                                                      "risultato non si può più mostrare.",
                                                      EffectName(effect)))});
          return;
        }
        if (status < 300) w.Header().Set("Idempotent-Replayed", "true");
        Forward(held, w);
      }
      // A row read back as anything but the creation (not readable by this caller now) is no
      // answer to keep: the effect stays named on the key for the next repetition.
      const bool read_failed = read && status != 201;
      if (transient || read_failed || (resumed && status >= 300) || capture.overflow_ || capture.no_replay_) {
        release();
        return;
      }
      try {
        store::Bytes body{{capture.buf_.begin(), capture.buf_.end()}};
        store::CompleteIdempotencyKey(bg, *o.DB, own.scope, own.key, own.claimed_at, status,
                                      EncodeHeaders(capture.Header()), body);
      } catch (...) {
        o.Log->Warn("store idempotent response", {{"error", std::current_exception()}});
        release();
      }
    };
  };
}

}  // namespace velmora::http::middleware
