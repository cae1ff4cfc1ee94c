/*
 * Stores refund requests and answers the questions the refund flows ask about them: single rows,
 * pages, what is due and what is still open. Apart from the search for due requests, the functions
 * take an establishment scope, and the queries written here filter by it. IDs are checked for
 * plausibility before they reach the database, and an implausible one gives an empty result or an
 * error, depending on the function. Updates are guarded by a version number, so of two writers who
 * start from the same version only one succeeds.
 */
#include "store/refund_requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order is a contract: the select list below, the positions in ScanRefundInto and the values
// in InsertRefundRequest all follow it. A new column has to go into each of them at the same
// place, and the count has to change too.
constexpr std::string_view kRefundColumns =
    "id, establishment_id, booking_id, payment_intent_id, refund_intent_id, payment_id, provider, amount, currency, "
    "reason, status, idempotency_key, attempts, next_attempt_at, last_error, test, created_by_user_id, version, "
    "created_at, updated_at, completed_at";
// Qualified with rr because the list query joins bookings, where a bare name such as id would be
// ambiguous.
constexpr std::string_view kRefundSelect =
    "rr.id, rr.establishment_id, rr.booking_id, rr.payment_intent_id, rr.refund_intent_id, rr.payment_id, "
    "rr.provider, rr.amount, rr.currency, rr.reason, rr.status, rr.idempotency_key, rr.attempts, "
    "rr.next_attempt_at, rr.last_error, rr.test, rr.created_by_user_id, rr.version, rr.created_at, rr.updated_at, "
    "rr.completed_at";
// Gives the number of insert placeholders and also the index of the first column after the
// request's own, where the list query puts the booking code.
constexpr std::size_t kRefundColumnCount = 21;

// Fills an existing object so that the list query can pass a RefundRequestWithBooking and set the
// booking code afterwards.
void ScanRefundInto(const Row& r, RefundRequest& x) {
  x.ID = r.Get<std::string>(0);
  x.EstablishmentID = r.Get<std::string>(1);
  x.BookingID = r.Get<std::string>(2);
  x.PaymentIntentID = r.Get<std::string>(3);
  x.RefundIntentID = r.Get<std::optional<std::string>>(4);
  x.PaymentID = r.Get<std::optional<std::string>>(5);
  x.Provider = r.Get<std::string>(6);
  x.Amount = r.Get<money::Cents>(7);
  x.Currency = r.Get<std::string>(8);
  x.Reason = r.Get<std::string>(9);
  x.Status = r.Get<std::string>(10);
  x.IdempotencyKey = r.Get<std::string>(11);
  x.Attempts = r.Get<int>(12);
  x.NextAttemptAt = r.Get<std::optional<Instant>>(13);
  x.LastError = r.Get<std::optional<std::string>>(14);
  x.Test = r.Get<bool>(15);
  x.CreatedByUserID = r.Get<std::optional<std::string>>(16);
  x.Version = r.Get<std::int64_t>(17);
  x.CreatedAt = r.Get<Instant>(18);
  x.UpdatedAt = r.Get<Instant>(19);
  x.CompletedAt = r.Get<std::optional<Instant>>(20);
}

RefundRequest ScanRefund(const Row& r) {
  RefundRequest x;
  ScanRefundInto(r, x);
  return x;
}

// The value of a column the refund flows may rewrite; nullopt for any other name.
std::optional<Value> RefundValue(const RefundRequest& x, std::string_view c) {
  // This list decides which column names may enter the UPDATE text. The id, the establishment and
  // created_at are missing, so asking to change one of them is an error.
  if (c == "booking_id") return Value(x.BookingID);
  if (c == "payment_intent_id") return Value(x.PaymentIntentID);
  if (c == "refund_intent_id") return Value(x.RefundIntentID);
  if (c == "payment_id") return Value(x.PaymentID);
  if (c == "provider") return Value(x.Provider);
  if (c == "amount") return Value(x.Amount);
  if (c == "currency") return Value(x.Currency);
  if (c == "reason") return Value(x.Reason);
  if (c == "status") return Value(x.Status);
  if (c == "idempotency_key") return Value(x.IdempotencyKey);
  if (c == "attempts") return Value(x.Attempts);
  if (c == "next_attempt_at") return Value(x.NextAttemptAt);
  if (c == "last_error") return Value(x.LastError);
  if (c == "test") return Value(x.Test);
  if (c == "created_by_user_id") return Value(x.CreatedByUserID);
  if (c == "completed_at") return Value(x.CompletedAt);
  return std::nullopt;
}

// A failed request still counts as open in the sum and the check below, although
// ListDueRefundRequests does not pick it up.
constexpr std::string_view kOpenStatuses = "('pending', 'processing', 'failed')";

}  // namespace

void InsertRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, const RefundRequest& in) {
  scope.MustBeValid();
  RefundRequest row = in;
  // The scope decides the establishment, whatever the caller's row says. The input is const, so
  // this is done on a copy.
  row.EstablishmentID = scope.ID();
  Write("insert refund request", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO refund_requests ({}) VALUES ({})", kRefundColumns,
                       Placeholders(1, kRefundColumnCount)),
           {row.ID,          row.EstablishmentID, row.BookingID,      row.PaymentIntentID, row.RefundIntentID,
            row.PaymentID,   row.Provider,        row.Amount,         row.Currency,        row.Reason,
            row.Status,      row.IdempotencyKey,  row.Attempts,       row.NextAttemptAt,   row.LastError,
            row.Test,        row.CreatedByUserID, row.Version,        row.CreatedAt,       row.UpdatedAt,
            row.CompletedAt});
  });
}

RefundRequest GetRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get refund request", [&] {
    return ScanRefund(q.QueryOne(
        ctx,
        fmt::format("SELECT {} FROM refund_requests AS rr WHERE rr.id = $1 AND rr.establishment_id = $2",
                    kRefundSelect),
        {id, scope.ID()}));
  });
}

// Writes only the named columns, plus updated_at and version, and only if the stored version is
// still the expected one. On success row.Version is expected + 1. When the column check or the
// update fails, it is set to expected, so the caller does not hold a version that was never
// stored.
void UpdateRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, RefundRequest& row,
                         std::int64_t expected, const std::vector<std::string>& columns) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  // Set before the arguments are built, as they take the new version from the row.
  row.Version = expected + 1;
  // Names and arguments must stay in step, position by position. The loop below adds one of each
  // for every accepted column.
  std::string names = "id, establishment_id, updated_at, version";
  Args args{row.ID, scope.ID(), row.UpdatedAt, row.Version};
  std::vector<std::string_view> seen;
  for (const auto& c : columns) {
    // updated_at and version are already in the list, and naming a column twice would make the
    // UPDATE invalid. Columns status, version, status thus add status once.
    if (c == "updated_at" || c == "version" || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    auto v = RefundValue(row, c);
    if (!v) {
      row.Version = expected;
      throw errors::Error(fmt::format("store: update refund request: unknown column \"{}\"", c));
    }
    seen.push_back(c);
    names += fmt::format(", {}", c);
    args.push_back(std::move(*v));
  }
  bool updated = false;
  try {
    updated = UpdateIfVersion(ctx, q, "update refund request", "refund_requests", names, std::move(args), expected);
  } catch (...) {
    // Covers database errors as well, so the row does not keep the raised version when the write
    // fails.
    row.Version = expected;
    throw;
  }
  if (updated) return;
  row.Version = expected;
  // No row matched, either because the request is gone or because its version has moved on. This
  // read tells the two apart: if it returns, the row exists and the conflict below is the right
  // answer.
  GetRefundRequest(ctx, q, scope, row.ID);  // ErrNotFound when it is gone
  throw errors::Prefix("store: update refund request", std::make_exception_ptr(ErrConflict));
}

std::vector<RefundRequest> ListBookingRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::string_view booking_id) {
  scope.MustBeValid();
  // An implausible booking ID cannot have requests, so the list is empty and no error is raised.
  if (!PlausibleID(booking_id)) return {};
  std::vector<RefundRequest> out;
  errors::Prefixed("store: list booking refund requests", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM refund_requests AS rr WHERE rr.establishment_id = $1 AND "
                                  "rr.booking_id = $2 ORDER BY rr.created_at ASC, rr.id ASC",
                                  kRefundSelect),
                      {scope.ID(), booking_id});
    while (auto r = rs.Next()) out.push_back(ScanRefund(*r));
  });
  return out;
}

Page<RefundRequestWithBooking> ListRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const RefundRequestFilter& f) {
  scope.MustBeValid();
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 0 and 201 both give 50, while
  // 200 stays 200.
  std::size_t limit = f.Limit < 1 || f.Limit > 200 ? 50 : static_cast<std::size_t>(f.Limit);
  // An implausible booking filter matches nothing and gives an empty page, while a malformed
  // cursor is the caller's error and throws. The filter is checked first, so with both wrong the
  // page is empty.
  if ((!f.BookingID.empty() && !PlausibleID(f.BookingID))) return {};
  if (!f.Cursor.empty() && !PlausibleID(f.Cursor)) throw ErrInvalidCursor;
  Args args{scope.ID()};
  // The left join keeps a request whose booking is not found in the same establishment. Its code
  // is then NULL, which is why it is read as an optional.
  std::string sql = fmt::format(
      "SELECT {}, bk.code AS booking_code FROM refund_requests AS rr LEFT JOIN bookings AS bk ON bk.id = "
      "rr.booking_id AND bk.establishment_id = rr.establishment_id WHERE rr.establishment_id = $1",
      kRefundSelect);
  if (!f.Status.empty()) {
    args.emplace_back(f.Status);
    // The value is appended first, so args.size() is its placeholder number. With a status and a
    // cursor but no booking they become $2 and $3, and the limit $4.
    sql += fmt::format(" AND rr.status = ${}", args.size());
  }
  if (!f.BookingID.empty()) {
    args.emplace_back(f.BookingID);
    sql += fmt::format(" AND rr.booking_id = ${}", args.size());
  }
  if (!f.Cursor.empty()) {
    args.emplace_back(f.Cursor);
    // The sort is by descending ID, so the next page holds the IDs below the cursor.
    sql += fmt::format(" AND rr.id < ${}", args.size());
  }
  // One row more than the page holds, 51 for a limit of 50, shows whether another page follows
  // without a separate count.
  args.emplace_back(static_cast<std::int64_t>(limit) + 1);
  sql += fmt::format(" ORDER BY rr.id DESC LIMIT ${}", args.size());
  std::vector<RefundRequestWithBooking> rows;
  errors::Prefixed("store: list refund requests", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      RefundRequestWithBooking x;
      ScanRefundInto(*r, x);
      x.BookingCode = r->Get<std::optional<std::string>>(kRefundColumnCount);
      rows.push_back(std::move(x));
    }
  });
  return MakePage(std::move(rows), limit, [](const RefundRequestWithBooking& x) { return x.ID; });
}

// Searches all establishments, so each result carries its establishment ID along with the
// request's. A request without a next attempt time never matches, as NULL <= now is not true in
// SQL.
std::vector<IntentRef> ListDueRefundRequests(const Context& ctx, Querier& q, Instant now, int limit) {
  std::vector<IntentRef> out;
  errors::Prefixed("store: list due refund requests", [&] {
    // The literal statuses match the partial index of due requests.
    auto rs = q.Query(ctx,
                      "SELECT rr.id, rr.establishment_id FROM refund_requests AS rr WHERE rr.status IN ('pending', "
                      "'processing') AND rr.next_attempt_at <= $1 ORDER BY rr.next_attempt_at ASC, rr.id ASC LIMIT $2",
                      {now, limit});
    while (auto r = rs.Next()) out.push_back(IntentRef{r->Get<std::string>(0), r->Get<std::string>(1)});
  });
  return out;
}

// Adds up the open requests of one payment intent if its ID is given, and otherwise those of the
// whole booking. When both are passed the booking ID is ignored.
money::Cents SumOpenRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view booking_id, std::string_view payment_intent_id) {
  scope.MustBeValid();
  bool by_intent = !payment_intent_id.empty();
  std::string_view id = by_intent ? payment_intent_id : booking_id;
  if (!PlausibleID(id)) return 0;
  return errors::Prefixed("store: sum open refund requests", [&] {
    // SUM over no rows is NULL, so COALESCE turns it into 0. The column name put into the text is
    // one of two fixed strings; the ID itself is bound as an argument.
    auto r = q.QueryOne(ctx,
                        fmt::format("SELECT COALESCE(SUM(rr.amount), 0) FROM refund_requests AS rr WHERE "
                                    "rr.establishment_id = $1 AND rr.{} = $2 AND rr.status IN {}",
                                    by_intent ? "payment_intent_id" : "booking_id", kOpenStatuses),
                        {scope.ID(), id});
    return r.Get<money::Cents>(0);
  });
}

bool HasOpenRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return false;
  // Only existence matters, so the query stops at the first match and the answer is whether a row
  // came back.
  return errors::Prefixed("store: open refund requests", [&] {
    return q
        .QueryRow(ctx,
                  fmt::format("SELECT 1 FROM refund_requests AS rr WHERE rr.establishment_id = $1 AND "
                              "rr.booking_id = $2 AND rr.status IN {} LIMIT 1",
                              kOpenStatuses),
                  {scope.ID(), booking_id})
        .has_value();
  });
}

bool InsertRefundFailedNotification(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    AdminNotification row) {
  // The result of InsertAdminNotification is passed on unchanged.
  return InsertAdminNotification(ctx, q, scope, std::move(row));
}

}  // namespace velmora::store
