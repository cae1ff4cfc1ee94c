#include "store/idempotency.h"

#include <memory>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

constexpr std::string_view kIdemColumns =
    "scope, key, request_hash, response_status, response_content_type, response_body, created_at, expires_at";

IdempotencyKey ScanIdem(const Row& r) {
  return {r.Get<std::string>(0),  r.Get<std::string>(1),
          r.Get<std::string>(2),  r.Get<std::optional<std::int64_t>>(3),
          r.Get<std::optional<std::string>>(4), r.Get<std::optional<Bytes>>(5),
          r.Get<Instant>(6),      r.Get<Instant>(7)};
}

// Now on the database's clock, as the dialect keeps an instant: a claim's age is measured on one
// clock whatever the servers' own say (SQLite's counts milliseconds).
std::string DatabaseNow(const Querier& q) {
  return q.IsPostgres() ? "now()" : "(strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z')";
}

// The same less a duration, bound as the argument n says.
std::string DatabaseNowLess(const Querier& q, int n) {
  return q.IsPostgres() ? fmt::format("now() - ${}::bigint * interval '1 microsecond'", n)
                        : fmt::format("(strftime('%Y-%m-%dT%H:%M:%f', 'now', ${}) || '000Z')", n);
}
Value DurationArg(const Querier& q, std::chrono::microseconds d) {
  if (q.IsPostgres()) return Value(static_cast<std::int64_t>(d.count()));
  return Value(fmt::format("-{}.{:06d} seconds", d.count() / 1'000'000, d.count() % 1'000'000));
}

}  // namespace

IdempotencyClaim ClaimIdempotencyKey(const Context& ctx, Querier& q, const IdempotencyKey& k) {
  // On PostgreSQL the claim alone commits without waiting for its WAL flush. It is visible to a
  // repeat at once all the same, and the flush of any later commit (the work's, the stored
  // answer's) covers it; a crash of the database that loses it loses everything after it too.
  if (q.IsPostgres() && q.AsTx() == nullptr) {
    IdempotencyClaim out;
    RunWithoutFlushWait(ctx, q, [&](Querier& tx) { out = ClaimIdempotencyKey(ctx, tx, k); });
    return out;
  }
  auto made = Write("claim idempotency key", [&] {
    return q.QueryRow(ctx,
                      fmt::format("INSERT INTO idempotency_keys (scope, key, request_hash, response_status, "
                                  "response_content_type, response_body, created_at, expires_at) "
                                  "VALUES ($1, $2, $3, $4, $5, $6, {}, $7) ON CONFLICT (scope, key) DO NOTHING "
                                  "RETURNING created_at",
                                  DatabaseNow(q)),
                      {k.Scope, k.Key, k.RequestHash, k.ResponseStatus, k.ResponseContentType, k.ResponseBody,
                       k.ExpiresAt});
  });
  if (made) {
    IdempotencyClaim out{true, k};
    out.row.CreatedAt = made->Get<Instant>(0);
    return out;
  }
  auto stored = Read("load idempotency key", [&] {
    return ScanIdem(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM idempotency_keys WHERE scope = $1 AND key = $2", kIdemColumns),
        {k.Scope, k.Key}));
  });
  return {false, std::move(stored)};
}

void CompleteIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                            Instant claimed_at, std::int64_t status, std::string_view content_type,
                            const Bytes& body) {
  Write("complete idempotency key", [&] {
    q.Exec(ctx,
           "UPDATE idempotency_keys SET response_status = $1, response_content_type = $2, response_body = $3 "
           "WHERE scope = $4 AND key = $5 AND created_at = $6",
           {status, content_type, body, scope, key, claimed_at});
  });
}

void ReleaseIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                           Instant claimed_at) {
  Write("release idempotency key", [&] {
    q.Exec(ctx,
           "DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND created_at = $3 AND response_status IS NULL",
           {scope, key, claimed_at});
  });
}

bool ReleaseLapsedIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                 std::chrono::microseconds lease) {
  return Write("release lapsed idempotency key", [&] {
    return q.Exec(ctx,
                  fmt::format("DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND response_status IS NULL "
                              "AND created_at <= {}",
                              DatabaseNowLess(q, 3)),
                  {scope, key, DurationArg(q, lease)}) > 0;
  });
}

void ReleaseExpiredIdempotencyKey(const Context& ctx, Querier& q, std::string_view scope, std::string_view key,
                                  Instant at) {
  Write("release expired idempotency key", [&] {
    q.Exec(ctx, "DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND expires_at <= $3", {scope, key, at});
  });
}

std::int64_t DeleteExpiredIdempotencyKeys(const Context& ctx, Querier& q, Instant at) {
  return Write("delete expired idempotency keys",
               [&] { return q.Exec(ctx, "DELETE FROM idempotency_keys WHERE expires_at <= $1", {at}); });
}

namespace {
struct IdempotentRequest {
  IdempotentClaim claim;  // no scope: none, for the parts of an operation
  std::string effect;
  std::string created;
  std::shared_ptr<Logger> log;
};
}  // namespace

Context WithIdempotentRequest(const Context& ctx, IdempotentClaim claim, std::string effect, std::string created,
                              std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return WithValue(ctx, std::make_shared<IdempotentRequest>(IdempotentRequest{
                            std::move(claim), std::move(effect), std::move(created), std::move(log)}));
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
                         "UPDATE idempotency_keys SET response_status = $1, response_body = $2 "
                         "WHERE scope = $3 AND key = $4 AND created_at = $5 "
                         "AND (response_status IS NULL OR response_status = $1)",
                         {kEffectStored, Bytes{{effect.begin(), effect.end()}}, req->claim.scope, req->claim.key,
                          req->claim.claimed_at});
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
