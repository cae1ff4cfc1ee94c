#include "store/idempotency.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

constexpr std::string_view kIdemColumns =
    "scope, key, request_hash, response_status, response_content_type, response_body, created_at, expires_at, "
    "state, effect";

// The state column's words, in KeyState's order.
constexpr std::array<std::string_view, 3> kStates = {"running", "effect_stored", "answered"};

std::string_view StateText(KeyState s) { return kStates.at(static_cast<std::size_t>(s)); }

KeyState StateOf(std::string_view text) {
  const auto found = std::ranges::find(kStates, text);
  if (found == kStates.end()) throw errors::WithDetail(ErrConflict, fmt::format("idempotency key state \"{}\"", text));
  return static_cast<KeyState>(found - kStates.begin());
}

IdempotencyKey ScanIdem(const Row& r) {
  return {r.Get<std::string>(0),  r.Get<std::string>(1),
          r.Get<std::string>(2),  r.Get<std::optional<std::int64_t>>(3),
          r.Get<std::optional<std::string>>(4), r.Get<std::optional<Bytes>>(5),
          r.Get<Instant>(6),      r.Get<Instant>(7),
          StateOf(r.Get<std::string>(8)), r.Get<std::optional<std::string>>(9)};
}

// Now on the database's clock, as the dialect keeps an instant: a claim's age is measured on one
// clock whatever the servers' own say (SQLite's counts milliseconds).
std::string DatabaseNow(const Querier& q) {
  return q.IsPostgres() ? "now()" : "(strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z')";
}

// The same moved by a duration, bound as the argument n says (DurationArg).
std::string DatabaseNowPlus(const Querier& q, int n) {
  return q.IsPostgres() ? fmt::format("now() + ${}::bigint * interval '1 microsecond'", n)
                        : fmt::format("(strftime('%Y-%m-%dT%H:%M:%f', 'now', ${}) || '000Z')", n);
}
Value DurationArg(const Querier& q, std::chrono::microseconds d) {
  if (q.IsPostgres()) return Value(static_cast<std::int64_t>(d.count()));
  const auto n = d.count() < 0 ? -d.count() : d.count();
  return Value(fmt::format("{}{}.{:06d} seconds", d.count() < 0 ? "-" : "+", n / 1'000'000, n % 1'000'000));
}

}  // namespace

ClaimOutcome ClaimIdempotencyKey(const Context& ctx, Querier& q, const IdempotencyKey& k,
                                     std::chrono::microseconds ttl) {
  // On PostgreSQL the claim alone commits without waiting for its WAL flush. It is visible to a
  // repeat at once all the same, and the flush of any later commit (the work's, the stored
  // answer's) covers it; a crash of the database that loses it loses everything after it too.
  if (q.IsPostgres() && q.AsTx() == nullptr) {
    ClaimOutcome out;
    RunWithoutFlushWait(ctx, q, [&](Querier& tx) { out = ClaimIdempotencyKey(ctx, tx, k, ttl); });
    return out;
  }
  auto made = Write("claim idempotency key", [&] {
    return q.QueryRow(ctx,
                      fmt::format("INSERT INTO idempotency_keys (scope, key, request_hash, response_status, "
                                  "response_content_type, response_body, created_at, expires_at, state, effect) "
                                  "VALUES ($1, $2, $3, $4, $5, $6, {}, {}, $8, $9) ON CONFLICT (scope, key) DO NOTHING "
                                  "RETURNING created_at, expires_at",
                                  DatabaseNow(q), DatabaseNowPlus(q, 7)),
                      {k.Scope, k.Key, k.RequestHash, k.ResponseStatus, k.ResponseContentType, k.ResponseBody,
                       DurationArg(q, ttl), StateText(k.State), k.Effect});
  });
  if (made) {
    ClaimOutcome out{true, k};
    out.row.CreatedAt = made->Get<Instant>(0);
    out.row.ExpiresAt = made->Get<Instant>(1);
    return out;
  }
  ClaimOutcome out;
  Read("load idempotency key", [&] {
    const auto r = q.QueryOne(ctx,
                              fmt::format("SELECT {}, expires_at <= {} FROM idempotency_keys WHERE scope = $1 AND key = $2",
                                          kIdemColumns, DatabaseNow(q)),
                              {k.Scope, k.Key});
    out.row = ScanIdem(r);
    out.expired = r.Get<bool>(10);
  });
  return out;
}

void CompleteIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                            Instant claimed_at, std::int64_t status, std::string_view content_type,
                            const Bytes& body, std::chrono::microseconds ttl) {
  // An answer given at last to an effect stored long ago is kept its whole lifetime from now.
  Write("complete idempotency key", [&] {
    q.Exec(ctx,
           fmt::format("UPDATE idempotency_keys SET state = 'answered', response_status = $1, "
                       "response_content_type = $2, response_body = $3, "
                       "expires_at = CASE WHEN state = 'effect_stored' THEN {} ELSE expires_at END "
                       "WHERE scope = $4 AND key = $5 AND created_at = $6",
                       DatabaseNowPlus(q, 7)),
           {status, content_type, body, scope, key, claimed_at, DurationArg(q, ttl)});
  });
}

void ReleaseIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                           Instant claimed_at) {
  Write("release idempotency key", [&] {
    q.Exec(ctx,
           "DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND created_at = $3 AND state = 'running'",
           {scope, key, claimed_at});
  });
}

bool ReleaseLapsedIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                 std::chrono::microseconds lease) {
  return Write("release lapsed idempotency key", [&] {
    return q.Exec(ctx,
                  fmt::format("DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND state = 'running' "
                              "AND created_at <= {}",
                              DatabaseNowPlus(q, 3)),
                  {scope, key, DurationArg(q, -lease)}) > 0;
  });
}

namespace {
// The rows an expiry may drop, on the database's clock, the lease bound as $n: an answer kept, or
// a claim that stored nothing and has lapsed; never a claim still running, nor a stored effect,
// which its repeat must find.
std::string ExpiredRows(const Querier& q, int n) {
  return fmt::format("expires_at <= {} AND (state = 'answered' OR (state = 'running' AND created_at <= {}))",
                     DatabaseNow(q), DatabaseNowPlus(q, n));
}
}  // namespace

bool ReleaseExpiredIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                  std::chrono::microseconds lease) {
  return Write("release expired idempotency key", [&] {
    return q.Exec(ctx, fmt::format("DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND {}", ExpiredRows(q, 3)),
                  {scope, key, DurationArg(q, -lease)}) > 0;
  });
}

std::int64_t DeleteExpiredIdempotencyKeys(const Context& ctx, Querier& q, std::chrono::microseconds lease) {
  return Write("delete expired idempotency keys", [&] {
    return q.Exec(ctx, fmt::format("DELETE FROM idempotency_keys WHERE {}", ExpiredRows(q, 1)), {DurationArg(q, -lease)});
  });
}

namespace {
struct IdempotentRequest {
  HeldClaim claim;  // no scope: none, for the parts of an operation
  std::string effect;
  std::string created;
  std::shared_ptr<Logger> log;
  std::atomic<bool> answered_earlier{false};  // AnswerKeyedEffect was called
};
}  // namespace

Context WithIdempotentRequest(const Context& ctx, HeldClaim claim, std::string effect, std::string created,
                              std::shared_ptr<Logger> log) {
  auto req = std::make_shared<IdempotentRequest>();
  req->claim = std::move(claim);
  req->effect = std::move(effect);
  req->created = std::move(created);
  req->log = log ? std::move(log) : DiscardLogger();
  return WithValue(ctx, std::move(req));
}

Context WithoutIdempotentRequest(const Context& ctx) {
  if (!ctx.Value<IdempotentRequest>()) return ctx;
  return WithValue(ctx, std::make_shared<IdempotentRequest>());
}

void RecordIdempotentEffect(const Context& ctx, Tx& tx, EffectKind kind, std::string_view id) {
  const auto req = ctx.Value<IdempotentRequest>();
  if (!req || req->claim.scope.empty()) return;
  const std::string effect = fmt::format("{}:{}", kind.name, id);
  // With the effect's commit, on the request's own claim only; an answer already kept stays.
  const auto n = tx.Exec(ctx,
                         "UPDATE idempotency_keys SET state = 'effect_stored', effect = $1 "
                         "WHERE scope = $2 AND key = $3 AND created_at = $4 AND state <> 'answered'",
                         {effect, req->claim.scope, req->claim.key, req->claim.claimed_at});
  if (n > 0) return;
  const bool answered =
      tx.QueryRow(ctx, "SELECT 1 FROM idempotency_keys WHERE scope = $1 AND key = $2 AND created_at = $3",
                  {req->claim.scope, req->claim.key, req->claim.claimed_at})
          .has_value();
  if (answered) return;
  // Its claim lapsed and was dropped or taken over: a repeat may have made the same, so this must
  // not commit.
  req->log->Warn("idempotent effect without its claim", {{"scope", req->claim.scope}, {"effect", effect}});
  throw ErrIdempotencyClaimLost;
}

void RecordKeyedEffect(const Context& ctx, Tx& tx, EffectKind kind, std::string_view key, std::string_view id) {
  const auto req = ctx.Value<IdempotentRequest>();
  if (req && !key.empty() && req->claim.key == key) RecordIdempotentEffect(ctx, tx, kind, id);
}

void AnswerKeyedEffect(const Context& ctx, std::string_view key) {
  const auto req = ctx.Value<IdempotentRequest>();
  if (req && !key.empty() && req->claim.key == key) req->answered_earlier = true;
}

bool AnsweredKeyedEffect(const Context& ctx) {
  const auto req = ctx.Value<IdempotentRequest>();
  return req && req->answered_earlier;
}

void RecordCreatedResource(const Context& ctx, Tx& tx, EffectKind kind, std::string_view id) {
  const auto req = ctx.Value<IdempotentRequest>();
  if (req && req->created == kind.name) RecordIdempotentEffect(ctx, tx, kind, id);
}

std::optional<std::string> StoredIdempotentEffect(const Context& ctx, EffectKind kind) {
  const auto req = ctx.Value<IdempotentRequest>();
  if (!req) return std::nullopt;
  std::string_view e = req->effect;
  if (!e.starts_with(kind.name) || e.substr(kind.name.size(), 1) != ":") return std::nullopt;
  return std::string(e.substr(kind.name.size() + 1));
}

void ThrowEffectNotReadable(EffectKind kind, std::string_view id) {
  throw errors::WithDetail(ErrConflict, fmt::format("stored effect {}:{} cannot be read back", kind.name, id));
}

}  // namespace velmora::store
