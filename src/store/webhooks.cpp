/*
 * Holds the SQL for webhook endpoints, their deliveries and the log of attempts. Reads select a
 * fixed column list and pass each row to the scan function that shares its order, and the paged
 * reads go through one keyset helper. A delivery's state lives in nullable times: with
 * delivered_at and failed_at both null it is pending, and next_attempt_at then serves as due time
 * and as lease. A worker lists due deliveries, claims one by moving next_attempt_at forward, and
 * writes the outcome over it. Functions that take an EstablishmentScope check it first and pass
 * its id to the query; the rest run without that check.
 */
#include "store/webhooks.h"

#include <array>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// ScanEndpoint reads these by position, 0 to 14, so the order here and its indexes change
// together. A column added in the middle shifts the index of those after it.
constexpr std::string_view kEndpointColumns =
    "id, establishment_id, url, secret, events, active, consecutive_failures, disabled_at, disabled_reason, "
    "description, previous_secret, previous_secret_expires_at, last_delivery_at, created_at, updated_at";

WebhookEndpoint ScanEndpoint(const Row& r) {
  WebhookEndpoint e;
  e.ID = r.Get<std::string>(0);
  e.EstablishmentID = r.Get<std::string>(1);
  e.URL = r.Get<std::string>(2);
  e.Secret = r.Get<std::string>(3);
  // The event names are one JSON array in a single column; JSONText writes them on insert and
  // update, and this reads them back.
  e.Events = FromJSONColumn<std::vector<std::string>>(r.At(4));
  e.Active = r.Get<bool>(5);
  e.ConsecutiveFailures = r.Get<std::int64_t>(6);
  e.DisabledAt = r.Get<std::optional<Instant>>(7);
  // Read as a plain string, unlike disabled_at, so an endpoint that was never disabled carries an
  // empty text here and not a NULL.
  e.DisabledReason = r.Get<std::string>(8);
  e.Description = r.Get<std::string>(9);
  e.PreviousSecret = r.Get<std::optional<std::string>>(10);
  e.PreviousSecretExpiresAt = r.Get<std::optional<Instant>>(11);
  e.LastDeliveryAt = r.Get<std::optional<Instant>>(12);
  e.CreatedAt = r.Get<Instant>(13);
  e.UpdatedAt = r.Get<Instant>(14);
  return e;
}

constexpr std::string_view kDeliveryColumns =
    "id, endpoint_id, event_id, attempt, status_code, response_excerpt, last_error, next_attempt_at, delivered_at, "
    "failed_at, created_at, updated_at";

// The braces fill WebhookDelivery in the order its fields are declared, so the column list, these
// indexes and the struct must agree. Neighbours often share a type: swapping delivered_at (8) and
// failed_at (9) would compile and turn successes into failures.
WebhookDelivery ScanDelivery(const Row& r) {
  return {r.Get<std::string>(0),
          r.Get<std::string>(1),
          r.Get<std::string>(2),
          r.Get<std::int64_t>(3),
          r.Get<std::optional<std::int64_t>>(4),
          r.Get<std::optional<std::string>>(5),
          r.Get<std::optional<std::string>>(6),
          r.Get<std::optional<Instant>>(7),
          r.Get<std::optional<Instant>>(8),
          r.Get<std::optional<Instant>>(9),
          r.Get<Instant>(10),
          r.Get<Instant>(11)};
}

constexpr std::string_view kAttemptColumns =
    "id, establishment_id, endpoint_id, delivery_id, attempt, status_code, error, response_excerpt, duration_ms, "
    "attempted_at";

// Here the error (6) comes before the response excerpt (7), the reverse of ScanDelivery. Both are
// optional strings, so the compiler would not notice a mix-up.
WebhookDeliveryAttempt ScanAttempt(const Row& r) {
  return {r.Get<std::string>(0),
          r.Get<std::string>(1),
          r.Get<std::string>(2),
          r.Get<std::string>(3),
          r.Get<std::int64_t>(4),
          r.Get<std::optional<std::int64_t>>(5),
          r.Get<std::optional<std::string>>(6),
          r.Get<std::optional<std::string>>(7),
          r.Get<std::int64_t>(8),
          r.Get<Instant>(9)};
}

// The endpoint's columns a caller may name in an update, with their values.
std::optional<Value> EndpointColumn(const WebhookEndpoint& e, std::string_view c) {
  if (c == "url") return Value(e.URL);
  if (c == "secret") return Value(e.Secret);
  if (c == "events") return JSONText(e.Events);
  if (c == "active") return Value(e.Active);
  if (c == "consecutive_failures") return Value(e.ConsecutiveFailures);
  // An empty optional still comes back as a Value, so naming the column clears it; nullopt is kept
  // for names that are not accepted.
  if (c == "disabled_at") return Value(e.DisabledAt);
  if (c == "disabled_reason") return Value(e.DisabledReason);
  if (c == "description") return Value(e.Description);
  if (c == "previous_secret") return Value(e.PreviousSecret);
  if (c == "previous_secret_expires_at") return Value(e.PreviousSecretExpiresAt);
  if (c == "last_delivery_at") return Value(e.LastDeliveryAt);
  // Reached by unknown names and also by id, establishment_id, created_at and updated_at, which
  // cannot be named in an update. The update time travels separately as e.UpdatedAt.
  return std::nullopt;
}

// Keyset page read newest first from a statement ending in "ORDER BY id DESC LIMIT $n".
template <class T, class Scan>
Page<T> NewestFirst(const Context& ctx, Querier& q, std::string sql, Args args, std::string_view after, int limit,
                    Scan scan) {
  // Rows start strictly below the cursor id, so the row it names is not repeated. Paging by id
  // counts as newest first only as far as ids sort by age.
  if (!after.empty()) {
    // The value is bound before the text is built, so that args.size() is its placeholder number:
    // with one argument already there, the cursor becomes $2 and the limit $3.
    args.emplace_back(std::string(after));
    sql += fmt::format(" AND id < ${}", args.size());
  }
  // One row more than the limit is fetched so that MakePage can see whether another page follows:
  // a limit of 50 asks for 51. Widening to 64 bits before adding keeps the largest int from
  // overflowing.
  args.emplace_back(static_cast<std::int64_t>(limit) + 1);
  sql += fmt::format(" ORDER BY id DESC LIMIT ${}", args.size());
  std::vector<T> rows;
  auto rs = q.Query(ctx, sql, args);
  while (auto r = rs.Next()) rows.push_back(scan(*r));
  return MakePage(std::move(rows), static_cast<std::size_t>(limit), [](const T& t) { return t.ID; });
}

}  // namespace

// The establishment written is the scope's; e.EstablishmentID is not read, so filling in the
// struct cannot place a row in another establishment. Both timestamps are the caller's, as no
// clock is read here.
void InsertWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEndpoint& e) {
  scope.MustBeValid();
  Write("insert webhook endpoint", [&] {
    q.Exec(ctx,
           "INSERT INTO webhook_endpoints (id, establishment_id, url, secret, events, active, consecutive_failures, "
           "disabled_at, disabled_reason, description, previous_secret, previous_secret_expires_at, last_delivery_at, "
           "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
           {e.ID, scope.ID(), e.URL, e.Secret, JSONText(e.Events), e.Active, e.ConsecutiveFailures, e.DisabledAt,
            e.DisabledReason, e.Description, e.PreviousSecret, e.PreviousSecretExpiresAt, e.LastDeliveryAt, e.CreatedAt,
            e.UpdatedAt});
  });
}

WebhookEndpoint GetWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // A malformed id is answered as not found without a round trip to the database.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get webhook endpoint", [&] {
    // With the establishment in the WHERE clause, another establishment's endpoint matches no row,
    // just like an unknown id.
    return ScanEndpoint(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM webhook_endpoints WHERE id = $1 AND establishment_id = $2", kEndpointColumns),
        {id, scope.ID()}));
  });
}

// The EstablishmentID of the result is the only sign of whose endpoint this is, since nothing here
// compares it with a scope.
WebhookEndpoint GetWebhookEndpointByID(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get webhook endpoint", [&] {
    return ScanEndpoint(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM webhook_endpoints WHERE id = $1", kEndpointColumns), {id}));
  });
}

std::vector<WebhookEndpoint> ListWebhookEndpoints(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::vector<WebhookEndpoint> out;
  // The rows are stepped through inside the wrapper as well, so an error in the middle of the
  // result gets the same prefix as one from the query.
  errors::Prefixed("store: list webhook endpoints", [&] {
    auto rs = q.Query(
        ctx, fmt::format("SELECT {} FROM webhook_endpoints WHERE establishment_id = $1 ORDER BY id", kEndpointColumns),
        {scope.ID()});
    while (auto r = rs.Next()) out.push_back(ScanEndpoint(*r));
  });
  return out;
}

std::vector<WebhookEndpoint> ListActiveWebhookEndpoints(const Context& ctx, Querier& q,
                                                        std::string_view establishment_id) {
  std::vector<WebhookEndpoint> out;
  // An implausible establishment gives an empty list and no error, so a fan-out over it simply has
  // nothing to send.
  if (!PlausibleID(establishment_id)) return out;
  errors::Prefixed("store: list active webhook endpoints", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM webhook_endpoints WHERE establishment_id = $1 AND active = $2 "
                                  "ORDER BY id",
                                  kEndpointColumns),
                      {establishment_id, true});
    while (auto r = rs.Next()) out.push_back(ScanEndpoint(*r));
  });
  return out;
}

// EndpointColumn supplies the value for each listed name, and fields of e that are not listed keep
// what is stored. The caller must set e.UpdatedAt to the new time, because it is passed on even
// though it is never listed.
void UpdateWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEndpoint& e,
                           const std::vector<std::string>& columns) {
  scope.MustBeValid();
  if (!PlausibleID(e.ID)) throw ErrNotFound;
  auto n = Write("update webhook endpoint", [&] {
    return UpdateNamedColumns(
        ctx, q, "webhook_endpoints", columns, [&](std::string_view c) { return EndpointColumn(e, c); }, e.UpdatedAt,
        e.ID, scope.ID());
  });
  // No row changed means that the id is unknown or belongs to another establishment; the caller is
  // not told which.
  if (n == 0) throw ErrNotFound;
}

void DeleteWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  Write("delete webhook endpoint", [&] {
    // This ownership check has to come before the first DELETE, which filters by endpoint_id
    // alone: without it, an id from another establishment would lose its deliveries. Write
    // receives no Querier, so whether the three statements form one transaction depends on the q
    // passed in.
    if (!q.QueryRow(ctx, "SELECT 1 FROM webhook_endpoints WHERE id = $1 AND establishment_id = $2", {id, scope.ID()})) {
      throw ErrNotFound;
    }
    // Deliveries go first so that none is left pointing at an endpoint already deleted.
    q.Exec(ctx, "DELETE FROM webhook_deliveries WHERE endpoint_id = $1", {id});
    q.Exec(ctx, "DELETE FROM webhook_endpoints WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
}

// WebhookEndpointFailed leaves last_delivery_at alone, so after these two calls it still dates the
// last success. An id without a row changes nothing and raises nothing here.
void WebhookEndpointSucceeded(const Context& ctx, Querier& q, std::string_view id, Instant at) {
  Write("webhook endpoint succeeded", [&] {
    q.Exec(ctx,
           "UPDATE webhook_endpoints SET consecutive_failures = 0, last_delivery_at = $1, updated_at = $1 WHERE id = $2",
           {at, id});
  });
}

// The database does the increment and RETURNING gives back this call's own result, so two failures
// at once from a count of 4 return 5 and 6, not 5 twice. However high the count, the endpoint
// stays active until DisableWebhookEndpoint is called.
std::int64_t WebhookEndpointFailed(const Context& ctx, Querier& q, std::string_view id, Instant at) {
  return Write("webhook endpoint failed", [&] {
    auto row = q.QueryRow(ctx,
                          "UPDATE webhook_endpoints SET consecutive_failures = consecutive_failures + 1, updated_at = $1 "
                          "WHERE id = $2 RETURNING consecutive_failures",
                          {at, id});
    if (!row) throw ErrNotFound;
    return row->Get<std::int64_t>(0);
  });
}

// The test on active lets one call win: the first matches the row and returns true, a later one
// matches nothing and leaves the first time and reason in place. An unknown id also returns false.
bool DisableWebhookEndpoint(const Context& ctx, Querier& q, std::string_view id, std::string_view reason, Instant at) {
  return Write("disable webhook endpoint", [&] {
           return q.Exec(ctx,
                         "UPDATE webhook_endpoints SET active = $1, disabled_at = $2, disabled_reason = $3, "
                         "updated_at = $2 WHERE id = $4 AND active = $5",
                         {false, at, reason, id, true});
         }) == 1;
}

// A row stored without NextAttemptAt is pending but never due, because NULL fails the comparison
// with now. ClaimPendingWebhookDelivery can still take it, and FailAbandonedWebhookDeliveries
// closes it once it is old enough.
void InsertWebhookDelivery(const Context& ctx, Querier& q, const WebhookDelivery& d) {
  Write("insert webhook delivery", [&] {
    q.Exec(ctx,
           "INSERT INTO webhook_deliveries (id, endpoint_id, event_id, attempt, status_code, response_excerpt, "
           "last_error, next_attempt_at, delivered_at, failed_at, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
           {d.ID, d.EndpointID, d.EventID, d.Attempt, d.StatusCode, d.ResponseExcerpt, d.LastError, d.NextAttemptAt,
            d.DeliveredAt, d.FailedAt, d.CreatedAt, d.UpdatedAt});
  });
}

WebhookDelivery GetWebhookDelivery(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get webhook delivery", [&] {
    return ScanDelivery(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM webhook_deliveries WHERE id = $1", kDeliveryColumns), {id}));
  });
}

// A delivery id under the wrong endpoint matches no row. Whose endpoint it is stays unchecked, so
// the caller has to establish that first, for instance with GetWebhookEndpoint.
WebhookDelivery GetEndpointWebhookDelivery(const Context& ctx, Querier& q, std::string_view endpoint_id,
                                           std::string_view delivery_id) {
  if (!PlausibleID(endpoint_id) || !PlausibleID(delivery_id)) throw ErrNotFound;
  return Read("get webhook delivery", [&] {
    return ScanDelivery(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM webhook_deliveries WHERE id = $1 AND endpoint_id = $2", kDeliveryColumns),
        {delivery_id, endpoint_id}));
  });
}

Page<WebhookDelivery> ListEndpointWebhookDeliveries(const Context& ctx, Querier& q, std::string_view endpoint_id,
                                                    std::string_view status, int limit, std::string_view cursor) {
  std::string after = DecodeCursor(cursor);
  // Zero or less reads 50; a large limit is kept as given, unlike in ListWebhookDeliveryAttempts.
  if (limit < 1) limit = 50;
  if (!PlausibleID(endpoint_id)) return {};
  std::string filter;
  // The condition is chosen from fixed texts, so the caller's status never becomes part of the
  // SQL.
  if (status == "pending") filter = " AND delivered_at IS NULL AND failed_at IS NULL";
  else if (status == "delivered") filter = " AND delivered_at IS NOT NULL";
  else if (status == "failed") filter = " AND failed_at IS NOT NULL";
  return errors::Prefixed("store: list webhook deliveries", [&] {
    // The statement must stop within its WHERE clause, since NewestFirst appends the cursor
    // condition with AND and then the ordering.
    return NewestFirst<WebhookDelivery>(
        ctx, q, fmt::format("SELECT {} FROM webhook_deliveries WHERE endpoint_id = $1{}", kDeliveryColumns, filter),
        {endpoint_id}, after, limit, ScanDelivery);
  });
}

bool RequeueWebhookDelivery(const Context& ctx, Querier& q, std::string_view endpoint_id, std::string_view delivery_id,
                            Instant now) {
  if (!PlausibleID(endpoint_id) || !PlausibleID(delivery_id)) return false;
  return Write("requeue webhook delivery", [&] {
           // Only a finished delivery matches; a pending one, which may be under lease, is left
           // alone and gives false. Setting next_attempt_at to now makes the row due at once. The
           // attempt number, status code and excerpt stay from the last run, while created_at
           // restarts the delivery's age; its place in listings stays, as they sort by id.
           return q.Exec(ctx,
                         "UPDATE webhook_deliveries SET delivered_at = NULL, failed_at = NULL, last_error = NULL, "
                         "next_attempt_at = $1, created_at = $1, updated_at = $1 WHERE id = $2 AND endpoint_id = $3 "
                         "AND (delivered_at IS NOT NULL OR failed_at IS NOT NULL)",
                         {now, delivery_id, endpoint_id});
         }) == 1;
}

std::int64_t FailAbandonedWebhookDeliveries(const Context& ctx, Querier& q, Instant created_before,
                                            std::string_view reason, Instant now) {
  return Write("fail abandoned webhook deliveries", [&] {
    // Targets pending rows without a next_attempt_at, which ListDueWebhookDeliveries cannot
    // return. A row with a lease or a planned retry has that time set and is not touched, however
    // old it is. The result is the number of rows failed.
    return q.Exec(ctx,
                  "UPDATE webhook_deliveries SET failed_at = $1, last_error = $2, updated_at = $1 WHERE delivered_at "
                  "IS NULL AND failed_at IS NULL AND next_attempt_at IS NULL AND created_at < $3",
                  {now, reason, created_before});
  });
}

std::int64_t PurgeWebhookDeliveries(const Context& ctx, Querier& q, Instant before) {
  return Write("purge webhook deliveries", [&] {
    // Only finished rows go, and FinishWebhookDelivery sets updated_at, so the age runs from the
    // outcome and not from creation. A pending delivery is kept regardless of age.
    return q.Exec(ctx,
                  "DELETE FROM webhook_deliveries WHERE (delivered_at IS NOT NULL OR failed_at IS NOT NULL) AND "
                  "updated_at < $1",
                  {before});
  });
}

std::vector<WebhookDelivery> ListDueWebhookDeliveries(const Context& ctx, Querier& q, Instant now, int limit) {
  std::vector<WebhookDelivery> out;
  errors::Prefixed("store: list due webhook deliveries", [&] {
    // A claimed delivery has its next_attempt_at in the future and drops out of this list until
    // the lease runs out, which also brings back work whose worker stopped halfway. Listing
    // reserves nothing, so two workers can see the same row and the claim decides. A limit of zero
    // or less reads 100.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM webhook_deliveries WHERE delivered_at IS NULL AND failed_at IS NULL "
                                  "AND next_attempt_at <= $1 ORDER BY next_attempt_at, id LIMIT $2",
                                  kDeliveryColumns),
                      {now, limit > 0 ? limit : 100});
    while (auto r = rs.Next()) out.push_back(ScanDelivery(*r));
  });
  return out;
}

bool ClaimDueWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lease_until) {
  return Write("claim webhook delivery", [&] {
           // Repeating the due test inside the UPDATE lets one of several workers win. With now
           // 12:00 and lease_until 12:05, the first moves the row to 12:05 and the second finds
           // 12:05 <= 12:00 false. lease_until must lie after now, or the claim keeps nobody out.
           return q.Exec(ctx,
                         "UPDATE webhook_deliveries SET next_attempt_at = $1, updated_at = $2 WHERE id = $3 AND "
                         "delivered_at IS NULL AND failed_at IS NULL AND next_attempt_at <= $2",
                         {lease_until, now, id});
         }) == 1;
}

bool ClaimPendingWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lease_until) {
  if (!PlausibleID(id)) return false;
  return Write("claim webhook delivery", [&] {
           // Differs from ClaimDueWebhookDelivery in also taking rows whose next_attempt_at is
           // NULL. A retry planned for later is refused just like a running lease, since both are
           // a time in the future.
           return q.Exec(ctx,
                         "UPDATE webhook_deliveries SET next_attempt_at = $1, updated_at = $2 WHERE id = $3 AND "
                         "delivered_at IS NULL AND failed_at IS NULL AND (next_attempt_at IS NULL OR "
                         "next_attempt_at <= $2)",
                         {lease_until, now, id});
         }) == 1;
}

// Each outcome column is overwritten, empty values included, and replacing next_attempt_at is what
// ends the lease. An outcome with none of the three times would leave the row pending but never
// due. The row is matched by id alone, so the caller must be the one whose claim returned true.
void FinishWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, const DeliveryOutcome& o, Instant now) {
  Write("finish webhook delivery", [&] {
    q.Exec(ctx,
           "UPDATE webhook_deliveries SET attempt = $1, status_code = $2, response_excerpt = $3, last_error = $4, "
           "next_attempt_at = $5, delivered_at = $6, failed_at = $7, updated_at = $8 WHERE id = $9",
           {o.Attempt, o.StatusCode, o.ResponseExcerpt, o.LastError, o.NextAttemptAt, o.DeliveredAt, o.FailedAt, now,
            id});
  });
}

// The delivery row keeps only its latest attempt, because FinishWebhookDelivery overwrites it; the
// history is in these rows. They carry their own establishment id, which lets the listing filter
// by scope without a join.
void InsertWebhookDeliveryAttempt(const Context& ctx, Querier& q, const WebhookDeliveryAttempt& a) {
  Write("insert webhook delivery attempt", [&] {
    q.Exec(ctx,
           "INSERT INTO webhook_delivery_attempts (id, establishment_id, endpoint_id, delivery_id, attempt, "
           "status_code, error, response_excerpt, duration_ms, attempted_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
           {a.ID, a.EstablishmentID, a.EndpointID, a.DeliveryID, a.Attempt, a.StatusCode, a.Error, a.ResponseExcerpt,
            a.DurationMS, a.AttemptedAt});
  });
}

Page<WebhookDeliveryAttempt> ListWebhookDeliveryAttempts(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, int limit,
                                                         std::string_view delivery_id, std::string_view cursor) {
  scope.MustBeValid();
  std::string after = DecodeCursor(cursor);
  // An out-of-range limit falls back to the default and is not clamped: 500 reads 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  if (!PlausibleID(delivery_id)) return {};
  return errors::Prefixed("store: list webhook delivery attempts", [&] {
    // Two arguments are bound already, so the cursor becomes $3 and the limit $4; on a first page,
    // without a cursor, the limit is $3.
    return NewestFirst<WebhookDeliveryAttempt>(
        ctx, q,
        fmt::format("SELECT {} FROM webhook_delivery_attempts WHERE establishment_id = $1 AND delivery_id = $2",
                    kAttemptColumns),
        {scope.ID(), delivery_id}, after, limit, ScanAttempt);
  });
}

// Age is judged by attempted_at alone, whether or not the delivery is finished.
std::int64_t PurgeWebhookDeliveryAttempts(const Context& ctx, Querier& q, Instant before) {
  return Write("purge webhook delivery attempts", [&] {
    return q.Exec(ctx, "DELETE FROM webhook_delivery_attempts WHERE attempted_at < $1", {before});
  });
}

}  // namespace velmora::store
