/*
 * Keeps two tables that the statements here do not tie together: credit rows in customer_credits
 * and one running total per customer in customer_credit_balances. Inserting a credit leaves the
 * total alone and changing the total writes no credit, so a caller that needs both must do both in
 * one transaction. The total is changed by first locking its row, which also creates it, and then
 * adding to it. Functions that take a scope validate it first, and an implausible id gets the
 * answer for a missing row without a query.
 */
#include "store/credit.h"

#include <fmt/format.h>

#include "store/date.h"
#include "store/errors.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// InsertCustomerCredit binds its values in exactly this order, so a new column has to be added
// here, in the value list and in the placeholder count together.
constexpr std::string_view kColumns =
    "id, establishment_id, customer_id, amount, source, booking_id, season_release_id, payment_id, note, expires_on, "
    "created_by_user_id, created_at, reference_credit_id";
// Scan reads this list by position, so the order here and the indexes there must change together.
// The cc alias is what the appended WHERE and ORDER BY clauses refer to.
constexpr std::string_view kSelect =
    "SELECT cc.id, cc.establishment_id, cc.customer_id, cc.amount, cc.source, cc.booking_id, cc.season_release_id, "
    "cc.payment_id, cc.note, cc.expires_on, cc.created_by_user_id, cc.created_at, cc.reference_credit_id "
    "FROM customer_credits AS cc";

CustomerCredit Scan(const Row& r) {
  CustomerCredit c;
  c.ID = r.Get<std::string>(0);
  c.EstablishmentID = r.Get<std::string>(1);
  c.CustomerID = r.Get<std::string>(2);
  c.Amount = r.Get<std::int64_t>(3);
  c.Source = r.Get<std::string>(4);
  c.BookingID = r.Get<std::optional<std::string>>(5);
  c.SeasonReleaseID = r.Get<std::optional<std::string>>(6);
  c.PaymentID = r.Get<std::optional<std::string>>(7);
  c.Note = r.Get<std::string>(8);
  // A NULL date is skipped, leaving ExpiresOn empty, which stands for credit that does not expire.
  if (!r.At(9).IsNull()) c.ExpiresOn = r.Get<calendar::Date>(9);
  c.CreatedByUserID = r.Get<std::optional<std::string>>(10);
  c.CreatedAt = r.Get<Instant>(11);
  c.ReferenceCreditID = r.Get<std::optional<std::string>>(12);
  return c;
}

// Shared by the ledger and the list, which differ only in sort order and error prefix. The order
// text is pasted into the SQL, so pass fixed literals only; the ids are bound as parameters.
std::vector<CustomerCredit> CustomerRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view customer_id, std::string_view order,
                                         std::string_view prefix) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  auto sql = fmt::format("{} WHERE cc.establishment_id = $1 AND cc.customer_id = $2 ORDER BY {}", kSelect, order);
  return rows::Prefixed(prefix, [&] {
    return Collect<CustomerCredit>(ctx, q, sql, {scope.ID(), customer_id}, Scan);
  });
}

}  // namespace

void InsertCustomerCredit(const Context& ctx, Querier& q, const EstablishmentScope& scope, CustomerCredit row) {
  scope.MustBeValid();
  // The row was taken by value, so the scope's establishment replaces whatever the caller filled
  // in without altering the caller's own copy.
  row.EstablishmentID = scope.ID();
  Write("insert customer credit", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO customer_credits ({}) VALUES ({})", kColumns, Placeholders(1, 13)),
           {row.ID, row.EstablishmentID, row.CustomerID, row.Amount, row.Source, row.BookingID, row.SeasonReleaseID,
            row.PaymentID, row.Note, row.ExpiresOn, row.CreatedByUserID, row.CreatedAt, row.ReferenceCreditID});
  });
}

void LockCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) throw ErrNotFound;
  // DO NOTHING makes this repeatable: an existing row keeps its balance and its updated_at. It
  // also leaves that row unlocked, which is why the update below is still needed.
  Write("init credit balance", [&] {
    q.Exec(ctx,
           "INSERT INTO customer_credit_balances (establishment_id, customer_id, balance, updated_at) "
           "VALUES ($1, $2, 0, $3) ON CONFLICT (establishment_id, customer_id) DO NOTHING",
           {scope.ID(), customer_id, now});
  });
  // Assigning the balance to itself changes no value, but as a write it takes the row lock, so
  // another transaction's update of this row has to wait for this one to end.
  auto n = rows::Prefixed("store: lock credit balance", [&] {
    return q.Exec(
        ctx, "UPDATE customer_credit_balances SET balance = balance WHERE establishment_id = $1 AND customer_id = $2",
        {scope.ID(), customer_id});
  });
  // No matched row means nothing was locked, so this throws rather than let the caller go on as if
  // it held the balance.
  if (n == 0) throw ErrNotFound;
}

bool AddCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope, money::Cents amount,
                              std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return false;
  // The WHERE clause tests the same sum that SET stores, so no other writer can slip in between
  // check and change. With a balance of 500, -501 would give -1, matches no row and returns false;
  // -500 gives exactly 0 and is applied.
  return rows::Prefixed("store: update credit balance", [&] {
    return q.Exec(ctx,
                  "UPDATE customer_credit_balances SET balance = balance + $1, updated_at = $2 "
                  "WHERE establishment_id = $3 AND customer_id = $4 AND balance + $1 >= 0",
                  {amount, now, scope.ID(), customer_id}) == 1;
  });
}

money::Cents GetCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return 0;
  return rows::Prefixed("store: get credit balance", [&]() -> money::Cents {
    auto r = q.QueryRow(ctx,
                        "SELECT ccb.balance FROM customer_credit_balances AS ccb WHERE ccb.establishment_id = $1 AND "
                        "ccb.customer_id = $2",
                        {scope.ID(), customer_id});
    // A missing row and a stored zero give the same answer, so this cannot tell whether the
    // balance row exists.
    return r ? r->Get<std::int64_t>(0) : 0;
  });
}

std::vector<CustomerCredit> LedgerCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view customer_id) {
  // The id breaks ties between rows created at the same instant, which keeps the order repeatable.
  return CustomerRows(ctx, q, scope, customer_id, "cc.created_at ASC, cc.id ASC", "store: customer credit ledger");
}

std::vector<CustomerCredit> ListCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view customer_id) {
  return CustomerRows(ctx, q, scope, customer_id, "cc.created_at DESC, cc.id DESC", "store: list customer credits");
}

Page<CustomerCredit> PageCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         std::string_view customer_id, std::string_view cursor) {
  scope.MustBeValid();
  // The cursor is checked before the customer id, so a bad cursor throws even when the customer
  // would yield an empty page. An empty cursor starts at the first page.
  auto before = DecodeCursor(cursor);
  if (!before.empty() && !PlausibleID(before)) throw ErrInvalidCursor;
  std::size_t n = limit < 1 || limit > 200 ? 50 : static_cast<std::size_t>(limit);
  if (!PlausibleID(customer_id)) return {};
  Args args{scope.ID(), customer_id};
  std::string sql = std::string(kSelect) + " WHERE cc.establishment_id = $1 AND cc.customer_id = $2";
  if (!before.empty()) {
    args.emplace_back(before);
    sql += " AND cc.id < $3";
  }
  // One row beyond the page size is requested so that MakePage can tell whether another page
  // follows. The limit's placeholder is $3 without a cursor and $4 with one, hence the number
  // taken from args.size().
  args.emplace_back(static_cast<std::int64_t>(n) + 1);
  sql += fmt::format(" ORDER BY cc.id DESC LIMIT ${}", args.size());
  auto found = rows::Prefixed("store: page customer credits",
                              [&] { return Collect<CustomerCredit>(ctx, q, sql, args, Scan); });
  return MakePage(std::move(found), n, [](const CustomerCredit& c) { return c.ID; });
}

money::Cents SumCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view customer_id, calendar::Date day) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return 0;
  // SUM over no rows is NULL, which COALESCE turns into 0. A credit expiring on the given day
  // still counts; it drops out the day after.
  return rows::Prefixed("store: sum customer credits", [&] {
    return q
        .QueryOne(ctx,
                  "SELECT COALESCE(SUM(cc.amount), 0) FROM customer_credits AS cc WHERE cc.establishment_id = $1 AND "
                  "cc.customer_id = $2 AND (cc.expires_on IS NULL OR cc.expires_on >= $3)",
                  {scope.ID(), customer_id, day})
        .Get<std::int64_t>(0);
  });
}

// Meant to be walked in batches, passing the last pair of one batch as the start of the next.
// DISTINCT folds several expired grants of one customer into a single candidate.
std::vector<CreditExpiryCandidate> CustomersWithExpiredCredit(const Context& ctx, Querier& q, calendar::Date day,
                                                              const std::optional<CreditExpiryCandidate>& after,
                                                              int limit) {
  if (limit <= 0) return {};
  Args args{day, "expiry"};
  std::string sql =
      "SELECT DISTINCT cc.establishment_id, cc.customer_id FROM customer_credits AS cc "
      "JOIN customer_credit_balances AS ccb ON ccb.establishment_id = cc.establishment_id AND "
      "ccb.customer_id = cc.customer_id "
      "WHERE ccb.balance > 0 AND cc.amount > 0 AND cc.expires_on IS NOT NULL AND cc.expires_on < $1 AND "
      "NOT EXISTS (SELECT 1 FROM customer_credits AS x WHERE x.reference_credit_id = cc.id AND x.source = $2)";
  if (after) {
    if (!PlausibleID(after->EstablishmentID) || !PlausibleID(after->CustomerID)) return {};
    args.emplace_back(after->EstablishmentID);
    args.emplace_back(after->CustomerID);
    // Spells out "pair greater than the last one seen": a later establishment, or the same one
    // with a later customer. It must agree with the ORDER BY below, or batches would skip or
    // repeat customers.
    sql += " AND (cc.establishment_id > $3 OR (cc.establishment_id = $3 AND cc.customer_id > $4))";
  }
  args.emplace_back(limit);
  sql += fmt::format(" ORDER BY cc.establishment_id, cc.customer_id LIMIT ${}", args.size());
  return rows::Prefixed("store: customers with expired credit", [&] {
    return Collect<CreditExpiryCandidate>(ctx, q, sql, args, [](const Row& r) {
      return CreditExpiryCandidate{r.Get<std::string>(0), r.Get<std::string>(1)};
    });
  });
}

money::Cents BookingCreditNet(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  // Only the direction "in" adds; every other direction is subtracted. Succeeded credit payments
  // of 3000 in and 1000 refunded give 2000.
  return rows::Prefixed("store: booking credit net", [&] {
    return q
        .QueryOne(ctx,
                  "SELECT COALESCE(SUM(CASE WHEN pm.direction = $1 THEN pm.amount ELSE -pm.amount END), 0) "
                  "FROM payments AS pm WHERE pm.establishment_id = $2 AND pm.booking_id = $3 AND pm.method = $4 AND "
                  "pm.status = $5",
                  {"in", scope.ID(), booking_id, "credit", "succeeded"})
        .Get<std::int64_t>(0);
  });
}

JSON CreditBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id) {
  scope.MustBeValid();
  // An implausible id throws the same error as an unknown booking, so callers handle one case.
  if (!PlausibleID(booking_id)) throw ErrNotFound;
  return Read("booking policy", [&] {
    return q
        .QueryOne(ctx, "SELECT bk.policy_snapshot FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.id = $2",
                  {scope.ID(), booking_id})
        .Get<JSON>(0);
  });
}

}  // namespace velmora::store
