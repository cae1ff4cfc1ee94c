/*
 * Reads and writes the payment_intents and webhook_events tables, turning rows into structs and
 * labelling database failures with the operation that hit them. Apart from the sweep in
 * ListReconcilableIntents, the public functions check an EstablishmentScope first and bind its id
 * into the SQL, so a row of another establishment looks the same as a missing one. Reads of whole
 * intents share one column list and one scanner, tied together by position. Reads that look rows
 * up by a row id test it with PlausibleID before querying: single reads then throw ErrNotFound,
 * lists come back empty and sums are 0.
 */
#include "store/payment_intents.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

using OptText = std::optional<std::string>;

// Insert order. InsertPaymentIntent binds its values by position, so its argument list must follow
// this order exactly. A new column has to be added here, in kPI, in ScanIntent and in those
// arguments together, and in ColumnValue if updates may set it.
constexpr std::string_view kColumns =
    "id, establishment_id, booking_id, payment_id, refund_of_intent_id, provider, mode, kind, external_id, "
    "external_ref, status, amount, currency, attempt, idempotency_key, raw_event_ids, failure_reason, expires_at, "
    "last_checked_at, created_at, updated_at";
// The same 21 columns in the same order, qualified because joined queries also touch bookings and
// payments, which have an id and establishment_id of their own. Queries that select more put the
// extra columns after this list, so those start at index 21.
constexpr std::string_view kPI =
    "pi.id, pi.establishment_id, pi.booking_id, pi.payment_id, pi.refund_of_intent_id, pi.provider, pi.mode, "
    "pi.kind, pi.external_id, pi.external_ref, pi.status, pi.amount, pi.currency, pi.attempt, pi.idempotency_key, "
    "pi.raw_event_ids, pi.failure_reason, pi.expires_at, pi.last_checked_at, pi.created_at, pi.updated_at";
// The statuses of an intent with no outcome yet. The text names the alias pi, so it fits only
// queries that use it; the refund subquery in ListOnlinePayments aliases the table as ri and
// repeats the two statuses, which must be kept in step.
constexpr std::string_view kOpen = "pi.status IN ('created', 'pending')";

// Takes columns by index, so a select list must begin with kPI; anything after index 20 is left
// for the caller to read.
PaymentIntent ScanIntent(const Row& r) {
  PaymentIntent p;
  p.ID = r.Get<std::string>(0);
  p.EstablishmentID = r.Get<std::string>(1);
  p.BookingID = r.Get<OptText>(2);
  p.PaymentID = r.Get<OptText>(3);
  p.RefundOfIntentID = r.Get<OptText>(4);
  p.Provider = r.Get<std::string>(5);
  p.Mode = r.Get<std::string>(6);
  p.Kind = r.Get<std::string>(7);
  p.ExternalID = r.Get<std::string>(8);
  p.ExternalRef = r.Get<OptText>(9);
  p.Status = r.Get<std::string>(10);
  p.Amount = r.Get<money::Cents>(11);
  p.Currency = r.Get<std::string>(12);
  p.Attempt = r.Get<int>(13);
  p.IdempotencyKey = r.Get<OptText>(14);
  // The event ids live in one column as a JSON list; JSONText writes it in both the insert and the
  // update path.
  p.RawEventIDs = FromJSONColumn<std::vector<std::string>>(r.At(15));
  p.FailureReason = r.Get<OptText>(16);
  p.ExpiresAt = r.Get<std::optional<Instant>>(17);
  p.LastCheckedAt = r.Get<std::optional<Instant>>(18);
  p.CreatedAt = r.Get<Instant>(19);
  p.UpdatedAt = r.Get<Instant>(20);
  return p;
}

// Maps a column name to the value an update would write. The outer optional answers whether the
// name may be updated at all: a known column whose field is empty still returns a Value, so
// clearing a field differs from naming an unknown one.
std::optional<Value> ColumnValue(const PaymentIntent& p, std::string_view c) {
  if (c == "booking_id") return Value(p.BookingID);
  if (c == "payment_id") return Value(p.PaymentID);
  if (c == "refund_of_intent_id") return Value(p.RefundOfIntentID);
  if (c == "provider") return Value(p.Provider);
  if (c == "mode") return Value(p.Mode);
  if (c == "kind") return Value(p.Kind);
  if (c == "external_id") return Value(p.ExternalID);
  if (c == "external_ref") return Value(p.ExternalRef);
  if (c == "status") return Value(p.Status);
  if (c == "amount") return Value(p.Amount);
  if (c == "currency") return Value(p.Currency);
  if (c == "attempt") return Value(p.Attempt);
  if (c == "idempotency_key") return Value(p.IdempotencyKey);
  if (c == "raw_event_ids") return JSONText(p.RawEventIDs);
  if (c == "failure_reason") return Value(p.FailureReason);
  if (c == "expires_at") return Value(p.ExpiresAt);
  if (c == "last_checked_at") return Value(p.LastCheckedAt);
  // id, establishment_id and created_at end up here as well, so an update cannot change a row's
  // identity, owner or creation time.
  return std::nullopt;
}

// The scope id is always $1, so conditions passed in number their own arguments from $2. The text
// is appended after AND without parentheses: a top-level OR in it would reach past the
// establishment check. It may end in an ORDER BY.
std::string Select(std::string_view where) {
  return fmt::format("SELECT {} FROM payment_intents AS pi WHERE pi.establishment_id = $1 AND {}", kPI, where);
}

// The shared single read: at most one row.
PaymentIntent onePaymentIntent(const Context& ctx, Querier& q, std::string_view where, const Args& args) {
  std::optional<Row> row;
  // LIMIT 1 goes after the whole condition, which lets callers pass an ORDER BY to decide which of
  // several matches is returned.
  errors::Prefixed("store: get payment intent", [&] { row = q.QueryRow(ctx, Select(where) + " LIMIT 1", args); });
  // Thrown outside Prefixed, so callers get ErrNotFound itself without the operation label.
  if (!row) throw ErrNotFound;
  return ScanIntent(*row);
}

// The list counterpart of onePaymentIntent: no row limit, and no match gives an empty vector
// instead of an error.
std::vector<PaymentIntent> Intents(const Context& ctx, Querier& q, std::string_view where, const Args& args,
                                   std::string_view op) {
  return errors::Prefixed(op, [&] { return Collect<PaymentIntent>(ctx, q, Select(where), args, ScanIntent); });
}

// For aggregates, which yield exactly one row even when nothing matches. Counts and attempt
// numbers pass through money::Cents too, simply as integers.
money::Cents Scalar(const Context& ctx, Querier& q, std::string_view sql, const Args& args, std::string_view op) {
  return errors::Prefixed(op, [&] { return q.QueryOne(ctx, sql, args).Get<money::Cents>(0); });
}

}  // namespace

void InsertPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, PaymentIntent row) {
  scope.MustBeValid();
  // The scope decides the owner, whatever the caller put in the row. The row is passed by value,
  // so the caller's own copy stays as it was.
  row.EstablishmentID = scope.ID();
  Args args{row.ID,        row.EstablishmentID, row.BookingID,      row.PaymentID,  row.RefundOfIntentID,
            row.Provider,  row.Mode,            row.Kind,           row.ExternalID, row.ExternalRef,
            row.Status,    row.Amount,          row.Currency,       row.Attempt,    row.IdempotencyKey,
            JSONText(row.RawEventIDs), row.FailureReason, row.ExpiresAt, row.LastCheckedAt, row.CreatedAt,
            row.UpdatedAt};
  Write("insert payment intent", [&] {
    // The placeholders are counted from args, so an argument without a matching column, or the
    // reverse, makes the statement fail.
    q.Exec(ctx, fmt::format("INSERT INTO payment_intents ({}) VALUES ({})", kColumns, Placeholders(1, args.size())),
           args);
  });
}

// Changes only the listed columns, so fields of row that were not named may be stale without
// overwriting what is stored.
void UpdatePaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PaymentIntent& row,
                         const std::vector<std::string>& columns) {
  scope.MustBeValid();
  // updated_at is always written; naming it as well is no error.
  std::vector<std::string> named;
  for (const auto& c : columns) {
    if (c == "updated_at") continue;
    // The whole list is checked before the id, so a misspelt column is reported even when the row
    // does not exist.
    if (!ColumnValue(row, c)) throw errors::Error(fmt::format("store: update payment intent: unknown column {}", c));
    named.push_back(c);
  }
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  auto n = Write("update payment intent", [&] {
    // updated_at comes from row.UpdatedAt as given; the caller has to set the new time before
    // calling.
    return UpdateNamedColumns(
        ctx, q, "payment_intents", named, [&](std::string_view c) { return ColumnValue(row, c); }, row.UpdatedAt,
        row.ID, scope.ID());
  });
  if (n == 0) throw ErrNotFound;
}

// Call this inside a transaction, since without one the lock ends with the statement. Reading
// after the update matters: the values returned are those seen once the lock is held, so a
// decision based on them cannot be overtaken by another writer.
PaymentIntent LockPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  std::int64_t n = 0;
  errors::Prefixed("store: lock payment intent", [&] {
    // Assigning updated_at to itself changes no value but still takes the write lock, and the
    // affected row count shows whether the intent exists in this establishment.
    n = q.Exec(ctx, "UPDATE payment_intents SET updated_at = updated_at WHERE id = $1 AND establishment_id = $2",
               {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
  return GetPaymentIntent(ctx, q, scope, id);
}

PaymentIntent GetPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return onePaymentIntent(ctx, q, "pi.id = $2", {scope.ID(), id});
}

PaymentIntent GetPaymentIntentByIdempotencyKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view key) {
  scope.MustBeValid();
  // The key is not a row id, so it goes to the query without a PlausibleID check.
  return onePaymentIntent(ctx, q, "pi.idempotency_key = $2", {scope.ID(), key});
}

PaymentIntent GetPaymentIntentByPaymentID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view payment_id) {
  scope.MustBeValid();
  if (!PlausibleID(payment_id)) throw ErrNotFound;
  // The kind condition keeps refund intents out, even one that carries the same payment_id.
  return onePaymentIntent(ctx, q, "pi.payment_id = $2 AND pi.kind = 'payment'", {scope.ID(), payment_id});
}

PaymentIntent LatestPaymentIntentForBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) throw ErrNotFound;
  // Creation time and then id break ties between equal attempts, so repeated calls pick the same
  // row.
  return onePaymentIntent(ctx, q,
                          "pi.booking_id = $2 AND pi.kind = 'payment' ORDER BY pi.attempt DESC, pi.created_at DESC, "
                          "pi.id DESC",
                          {scope.ID(), booking_id});
}

PaymentIntent FindPaymentIntentByRef(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view provider, std::string_view ref) {
  scope.MustBeValid();
  std::exception_ptr first;
  try {
    // external_id is tried first and for both kinds, so a match there wins over any intent that
    // merely has ref as its external_ref.
    return onePaymentIntent(ctx, q, "pi.provider = $2 AND pi.external_id = $3", {scope.ID(), provider, ref});
  } catch (...) {
    first = std::current_exception();
  }
  // An empty ref gets no second lookup; the caller sees the error of the first one.
  if (ref.empty()) std::rethrow_exception(first);
  // Several payment intents may share an external_ref, hence the ordering; the newest is returned.
  return onePaymentIntent(ctx, q,
                          "pi.provider = $2 AND pi.external_ref = $3 AND pi.kind = 'payment' ORDER BY "
                          "pi.created_at DESC, pi.id DESC",
                          {scope.ID(), provider, ref});
}

int MaxPaymentAttempt(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  // MAX over no rows is NULL, which COALESCE turns into 0. Intents of every status count, so with
  // attempts 1 and 2 failed and 3 pending the result is 3.
  return static_cast<int>(Scalar(ctx, q,
                                 "SELECT COALESCE(MAX(pi.attempt), 0) FROM payment_intents AS pi WHERE "
                                 "pi.establishment_id = $1 AND pi.booking_id = $2 AND pi.kind = 'payment'",
                                 {scope.ID(), booking_id}, "store: max payment attempt"));
}

std::vector<PaymentIntent> ListOpenPaymentIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  return Intents(ctx, q,
                 fmt::format("pi.booking_id = $2 AND pi.kind = 'payment' AND {} ORDER BY pi.created_at, pi.id", kOpen),
                 {scope.ID(), booking_id}, "store: list open payment intents");
}

std::vector<OnlinePayment> ListOnlinePayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  // The inner join drops intents without a payment row, and a payment now on a different booking
  // than its intent is left out. Refunded sums succeeded refund rows in payments, while Refunding
  // sums refund intents still open. For a payment of 10000 with 3000 refunded and an open refund
  // intent of 2000, Held() is 7000 and Left() is 5000.
  const auto sql = fmt::format(
      "SELECT {}, pm.amount, pm.test, "
      "(SELECT COALESCE(SUM(r.amount), 0) FROM payments AS r WHERE r.establishment_id = pm.establishment_id AND "
      "r.refund_of_payment_id = pm.id AND r.direction = 'refund' AND r.status = 'succeeded'), "
      "(SELECT COALESCE(SUM(ri.amount), 0) FROM payment_intents AS ri WHERE ri.establishment_id = pi.establishment_id "
      "AND ri.refund_of_intent_id = pi.id AND ri.kind = 'refund' AND ri.status IN ('created', 'pending')) "
      "FROM payment_intents AS pi JOIN payments AS pm ON pm.id = pi.payment_id AND pm.establishment_id = "
      "pi.establishment_id WHERE pi.establishment_id = $1 AND pi.booking_id = $2 AND pi.kind = 'payment' AND "
      "pi.status = 'succeeded' AND pm.booking_id = pi.booking_id AND pm.direction = 'in' AND pm.status = "
      "'succeeded' AND pm.provider <> 'manual' ORDER BY pi.created_at, pi.id",
      kPI);
  return errors::Prefixed("store: list online payments", [&] {
    return Collect<OnlinePayment>(ctx, q, sql, {scope.ID(), booking_id}, [](const Row& r) {
      OnlinePayment p;
      p.Intent = ScanIntent(r);
      // The join on payment_id already rules out an empty value here; value_or only unwraps the
      // optional.
      p.PaymentID = p.Intent.PaymentID.value_or("");
      // Indexes 21 to 24 follow the order in the SELECT: amount, test, refunded sum, sum being
      // refunded.
      p.Amount = r.Get<money::Cents>(21);
      p.Test = r.Get<bool>(22);
      p.Refunded = r.Get<money::Cents>(23);
      p.Refunding = r.Get<money::Cents>(24);
      return p;
    });
  });
}

std::vector<PaymentIntent> ListRefundIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view payment_intent_id, bool open_only) {
  scope.MustBeValid();
  if (!PlausibleID(payment_intent_id)) return {};
  // With open_only the status condition is placed before the ORDER BY; otherwise refunds of every
  // status are listed, including failed and finished ones.
  return Intents(ctx, q,
                 fmt::format("pi.refund_of_intent_id = $2 AND pi.kind = 'refund'{} ORDER BY pi.created_at, pi.id",
                             open_only ? fmt::format(" AND {}", kOpen) : ""),
                 {scope.ID(), payment_intent_id}, "store: list refund intents");
}

money::Cents SumOpenRefundIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view payment_intent_id, std::string_view booking_id) {
  scope.MustBeValid();
  // The intent id takes precedence: when both ids are given, the booking id is ignored.
  bool by_intent = !payment_intent_id.empty();
  std::string_view id = by_intent ? payment_intent_id : booking_id;
  if (!PlausibleID(id)) return 0;
  // The column name is one of two literals and only the id is bound, so both cases share one
  // statement and $2.
  return Scalar(ctx, q,
                fmt::format("SELECT COALESCE(SUM(pi.amount), 0) FROM payment_intents AS pi WHERE pi.establishment_id "
                            "= $1 AND pi.kind = 'refund' AND {} AND {} = $2",
                            kOpen, by_intent ? "pi.refund_of_intent_id" : "pi.booking_id"),
                {scope.ID(), id}, "store: sum open refund intents");
}

std::vector<PaymentIntentWithBooking> ListPaymentIntents(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, int limit, Instant start,
                                                         Instant end) {
  scope.MustBeValid();
  return errors::Prefixed("store: list payment intents", [&] {
    // Left joins keep intents that have no booking or no ledger payment yet; their extra columns
    // are NULL and arrive as empty optionals. Both joins also compare the establishment, so
    // nothing from another one can appear.
    return Collect<PaymentIntentWithBooking>(
        ctx, q,
        fmt::format("SELECT {}, bk.code AS booking_code, pm.amount AS ledger_amount, pm.status AS ledger_status, "
                    "pm.id AS ledger_payment_id FROM payment_intents AS pi LEFT JOIN bookings AS bk ON bk.id = "
                    "pi.booking_id AND bk.establishment_id = pi.establishment_id LEFT JOIN payments AS pm ON pm.id = "
                    "pi.payment_id AND pm.establishment_id = pi.establishment_id WHERE pi.establishment_id = $1 AND "
                    "pi.created_at >= $2 AND pi.created_at < $3 ORDER BY pi.created_at DESC, pi.id DESC LIMIT $4",
                    kPI),
        {scope.ID(), start, end, limit}, [](const Row& r) {
          return PaymentIntentWithBooking{ScanIntent(r), r.Get<OptText>(21), r.Get<std::optional<money::Cents>>(22),
                                          r.Get<OptText>(23), r.Get<OptText>(24)};
        });
  });
}

void InsertWebhookEvent(const Context& ctx, Querier& q, const EstablishmentScope& scope, WebhookEvent row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // DO NOTHING rather than a failed statement: a replay must not poison the caller's
  // PostgreSQL transaction, and the unique key still decides which delivery is first.
  auto n = Write("insert webhook event", [&] {
    // Only the named unique key is absorbed. A clash on another constraint, such as a repeated id,
    // still fails the statement.
    return q.Exec(ctx,
                  "INSERT INTO webhook_events (id, establishment_id, provider, event_id, event_type, payment_intent_id, "
                  "status, error, received_at, processed_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                  "ON CONFLICT (establishment_id, provider, event_id) DO NOTHING",
                  {row.ID, row.EstablishmentID, row.Provider, row.EventID, row.EventType, row.PaymentIntentID,
                   row.Status, row.Error, row.ReceivedAt, row.ProcessedAt});
  });
  // Zero rows written means the event was stored before. The conflict is raised here, after the
  // statement itself succeeded, which is why the transaction stays usable.
  if (n == 0) throw errors::Prefix("store: insert webhook event", std::make_exception_ptr(ErrConflict));
}

// A true result is reliable, but after false another delivery may still store the event first;
// InsertWebhookEvent settles that race through its conflict.
bool WebhookEventExists(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view provider,
                        std::string_view event_id) {
  scope.MustBeValid();
  return Scalar(ctx, q,
                "SELECT COUNT(*) FROM webhook_events AS whe WHERE whe.establishment_id = $1 AND whe.provider = $2 AND "
                "whe.event_id = $3",
                {scope.ID(), provider, event_id}, "store: webhook event exists") > 0;
}

std::vector<IntentRef> ListReconcilableIntents(const Context& ctx, Querier& q, std::string_view establishment_id,
                                               Instant cutoff, int limit) {
  // A given but implausible id returns nothing. Only an empty id widens the sweep to all
  // establishments.
  if (!establishment_id.empty() && !PlausibleID(establishment_id)) return {};
  Args args{cutoff};
  std::string sql = fmt::format(
      "SELECT pi.id, pi.establishment_id FROM payment_intents AS pi WHERE {} AND pi.created_at < $1", kOpen);
  if (!establishment_id.empty()) {
    args.emplace_back(establishment_id);
    sql += " AND pi.establishment_id = $2";
  }
  // The limit is bound last and its placeholder number is read from args.size(): $3 when an
  // establishment was added, $2 when not.
  args.emplace_back(limit);
  // An intent never checked sorts by its creation time. One created at 10:00 and unchecked comes
  // before one created at 09:00 but checked at 10:30, so a limited sweep works through the rows in
  // turn if last_checked_at is updated after each check.
  sql += fmt::format(" ORDER BY COALESCE(pi.last_checked_at, pi.created_at), pi.id LIMIT ${}", args.size());
  return errors::Prefixed("store: list reconcilable intents", [&] {
    return Collect<IntentRef>(ctx, q, sql, args, [](const Row& r) {
      return IntentRef{r.Get<std::string>(0), r.Get<std::string>(1)};
    });
  });
}

}  // namespace velmora::store
