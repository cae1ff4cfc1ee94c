/*
 * Keeps an establishment's test mode settings, and counts, lists and purges its test bookings and
 * payments with the rows that hang on them. Settings updates are guarded by a version number. A
 * purge cuts the booking ids into slices, each a pair of subqueries with their bound values, and
 * runs the same ordered deletes for each one before recomputing the credit balances it touched.
 * Nothing here begins a transaction, so a purge of several statements is all or nothing only if
 * the Querier passed in is already inside one.
 */
#include "store/test_mode.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// ScanSettings reads these columns by position, so a change to their order or number must be made
// in both places.
constexpr std::string_view kSettingsSelect =
    "SELECT establishment_id, enabled, public_enabled, enabled_at, enabled_by_user_id, version, created_at, "
    "updated_at FROM test_mode_settings WHERE establishment_id = $1";

// Large purges go in slices so that no statement binds more values than either engine allows.
constexpr std::size_t kSlice = 500;

TestModeSettings ScanSettings(const Row& r) {
  TestModeSettings s;
  s.EstablishmentID = r.Get<std::string>(0);
  s.Enabled = r.Get<bool>(1);
  s.PublicEnabled = r.Get<bool>(2);
  // This and the user id may be null: the insert in EnsureTestModeSettings names neither column.
  s.EnabledAt = r.Get<std::optional<Instant>>(3);
  s.EnabledByUserID = r.Get<std::optional<std::string>>(4);
  s.Version = r.Get<std::int64_t>(5);
  s.CreatedAt = r.Get<Instant>(6);
  s.UpdatedAt = r.Get<Instant>(7);
  return s;
}

// The test mark as a condition; SQLite spells it as its partial indexes do so that they serve.
std::string Marked(Querier& q, std::string_view alias) {
  std::string col = alias.empty() ? "test" : fmt::format("{}.test", alias);
  return q.IsPostgres() ? col : col + " = 1";
}

std::int64_t Count(const Context& ctx, Querier& q, std::string_view sql, const Args& args) {
  return q.QueryOne(ctx, sql, args).Get<std::int64_t>(0);
}

// One slice of a purge: which bookings and which payments it covers, as subqueries over $1, the
// establishment.
struct Slice {
  // $1 is the establishment and the booking ids follow. The subqueries carry these placeholder
  // numbers with them, so a statement that embeds one must be run with these args.
  Args args;
  std::string bookings;
  std::string payments;
};

// The ids only narrow the choice: an id of another establishment, or of a booking without the test
// mark, matches nothing. Payments are chosen through their booking, whatever their own mark says.
Slice BookingSlice(Querier& q, const EstablishmentScope& scope, std::span<const std::string> ids) {
  Slice s;
  s.args.push_back(scope.ID());
  std::vector<std::string> list(ids.begin(), ids.end());
  auto in = rows::AppendIn(s.args, list);
  s.bookings = fmt::format("SELECT id FROM bookings WHERE establishment_id = $1 AND {} AND id IN ({})", Marked(q, ""), in);
  s.payments = fmt::format("SELECT id FROM payments WHERE establishment_id = $1 AND booking_id IN ({})", s.bookings);
  return s;
}

// The test payments that belong to no booking.
Slice LooseSlice(Querier& q, const EstablishmentScope& scope) {
  Slice s;
  s.args.push_back(scope.ID());
  // A condition that is never true keeps this a valid subquery with no rows, so the loose payments
  // can go through the same steps as a booking slice and the deletes by booking match nothing.
  s.bookings = "SELECT id FROM bookings WHERE establishment_id = $1 AND 1 = 0";
  s.payments = fmt::format("SELECT id FROM payments WHERE establishment_id = $1 AND {} AND booking_id IS NULL",
                           Marked(q, ""));
  return s;
}

// A credit belongs to the slice through its booking or its payment. Both are looked up in their
// live tables, so this must be used before the slice's payments and bookings are deleted.
std::string Credits(const Slice& s) {
  return fmt::format("SELECT id FROM customer_credits WHERE establishment_id = $1 AND (booking_id IN ({}) OR payment_id IN ({}))",
                     s.bookings, s.payments);
}

std::int64_t Step(const Context& ctx, Querier& q, std::string_view step, std::string_view sql, const Args& args) {
  return errors::Prefixed(fmt::format("store: purge test rows: {}", step), [&] { return q.Exec(ctx, sql, args); });
}

}  // namespace

TestModeSettings GetTestModeSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("get test mode settings", [&] { return ScanSettings(q.QueryOne(ctx, kSettingsSelect, {scope.ID()})); });
}

// Can be called repeatedly: an existing row is left as it is by the conflict clause, and the read
// afterwards returns whichever row is stored. A new row starts at version 1 with both switches
// off.
TestModeSettings EnsureTestModeSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now) {
  scope.MustBeValid();
  Write("ensure test mode settings", [&] {
    q.Exec(ctx,
           "INSERT INTO test_mode_settings (establishment_id, enabled, public_enabled, version, created_at, updated_at) "
           "VALUES ($1, $2, $2, 1, $3, $3) ON CONFLICT (establishment_id) DO NOTHING",
           {scope.ID(), false, now});
  });
  return GetTestModeSettings(ctx, q, scope);
}

// The update lands only if the stored version is still the one the caller read. If two callers
// both read version 4, the first stores 5 and gets true; the second matches no row and gets false,
// with row.Version left at 4 and its other fields still holding the unsaved values.
bool UpdateTestModeSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     TestModeSettings& row, std::int64_t version_read) {
  scope.MustBeValid();
  row.Version = version_read;  // the new version only once the update has landed
  const auto n = errors::Prefixed("store: update test mode settings", [&] {
    return q.Exec(ctx,
                  "UPDATE test_mode_settings SET enabled = $1, public_enabled = $2, enabled_at = $3, "
                  "enabled_by_user_id = $4, version = $5, updated_at = $6 WHERE establishment_id = $7 AND version = $8",
                  {row.Enabled, row.PublicEnabled, row.EnabledAt, row.EnabledByUserID, version_read + 1, row.UpdatedAt,
                   scope.ID(), version_read});
  });
  if (n != 1) return false;
  row.Version = version_read + 1;
  return true;
}

TestRowCounts CountTestRows(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  TestRowCounts out;
  errors::Prefixed("store: count test bookings", [&] {
    out.Bookings = Count(ctx, q,
                         fmt::format("SELECT COUNT(*) FROM bookings WHERE establishment_id = $1 AND {}", Marked(q, "")),
                         {scope.ID()});
  });
  errors::Prefixed("store: count test payments", [&] {
    // A payment counts through its test booking, or by its own mark when it has no booking; one
    // marked as test but tied to an unmarked booking is left out. These are the payments
    // DeleteTestRows covers when given all the test bookings. The alias keeps the outer mark apart
    // from the one inside the subquery.
    out.Payments = Count(ctx, q,
                         fmt::format("SELECT COUNT(*) FROM payments p WHERE p.establishment_id = $1 AND ("
                                     "p.booking_id IN (SELECT id FROM bookings WHERE establishment_id = $1 AND {}) "
                                     "OR ({} AND p.booking_id IS NULL))",
                                     Marked(q, ""), Marked(q, "p")),
                         {scope.ID()});
  });
  return out;
}

std::vector<std::string> ListTestBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::vector<std::string> out;
  errors::Prefixed("store: list test bookings", [&] {
    auto rs = q.Query(ctx, fmt::format("SELECT id FROM bookings WHERE establishment_id = $1 AND {} ORDER BY id", Marked(q, "")),
                      {scope.ID()});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
  });
  return out;
}

TestRowCounts DeleteTestRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             const std::vector<std::string>& booking_ids, Instant now) {
  scope.MustBeValid();
  // All slices are counted before any is deleted, so an id present in two slices would be counted
  // twice.
  auto ids = rows::DistinctIDs(booking_ids);
  std::vector<Slice> slices;
  // With 1200 distinct ids this makes slices of 500, 500 and 200, and the loose one follows as a
  // fourth. With no ids only the loose slice remains.
  for (std::size_t i = 0; i < ids.size(); i += kSlice) {
    slices.push_back(BookingSlice(q, scope, std::span(ids).subspan(i, std::min(kSlice, ids.size() - i))));
  }
  slices.push_back(LooseSlice(q, scope));

  TestRowCounts out;
  for (const auto& s : slices) {
    errors::Prefixed("store: purge test rows: count bookings", [&] {
      out.Bookings += Count(ctx, q, fmt::format("SELECT COUNT(*) FROM ({}) b", s.bookings), s.args);
    });
    errors::Prefixed("store: purge test rows: count payments", [&] {
      out.Payments += Count(ctx, q, fmt::format("SELECT COUNT(*) FROM ({}) p", s.payments), s.args);
    });
  }
  if (out.Bookings == 0 && out.Payments == 0) return out;

  // Collected before the credits go, since afterwards nothing would tell whose balance changed.
  // The set spans all slices, so each customer is recomputed once.
  std::set<std::string> credit_customers;
  for (const auto& s : slices) {
    const auto credits = Credits(s);
    errors::Prefixed("store: purge test rows: credit customers", [&] {
      auto rs = q.Query(ctx, fmt::format("SELECT DISTINCT customer_id FROM customer_credits WHERE id IN ({})", credits),
                        s.args);
      while (auto r = rs.Next()) credit_customers.insert(r->Get<std::string>(0));
    });
    // Expiry rows are found through the credits they refer to, so they must go while those credits
    // still exist.
    errors::Prefixed("store: purge test rows: credit expiries", [&] {
      q.Exec(ctx,
             fmt::format("DELETE FROM customer_credits WHERE establishment_id = $1 AND source = 'expiry' AND "
                         "reference_credit_id IN ({})",
                         credits),
             s.args);
    });
    errors::Prefixed("store: purge test rows: credits", [&] {
      q.Exec(ctx, fmt::format("DELETE FROM customer_credits WHERE id IN ({})", credits), s.args);
    });
    // From here the order follows the subqueries: fiscal documents are found through payments and
    // must go before them, while the rows found by booking can go at any point before the
    // bookings.
    Step(ctx, q, "refund requests",
         fmt::format("DELETE FROM refund_requests WHERE establishment_id = $1 AND booking_id IN ({})", s.bookings), s.args);
    Step(ctx, q, "fiscal documents",
         fmt::format("DELETE FROM fiscal_documents WHERE establishment_id = $1 AND payment_id IN ({})", s.payments), s.args);
    // Tickets keep their payment only by a nullable key; they go with their booking below.
    Step(ctx, q, "payments", fmt::format("DELETE FROM payments WHERE id IN ({})", s.payments), s.args);
    Step(ctx, q, "payment intents",
         fmt::format("DELETE FROM payment_intents WHERE establishment_id = $1 AND booking_id IN ({})", s.bookings), s.args);
    Step(ctx, q, "renewal proposals",
         fmt::format("DELETE FROM renewal_proposals WHERE establishment_id = $1 AND (source_booking_id IN ({0}) OR "
                     "booking_id IN ({0}))",
                     s.bookings),
         s.args);
    Step(ctx, q, "message log",
         fmt::format("DELETE FROM message_log WHERE establishment_id = $1 AND booking_id IN ({})", s.bookings), s.args);
    // A day sale's ticket holds its booking without cascading: it must go first.
    out.Tickets += Step(ctx, q, "tickets",
                        fmt::format("DELETE FROM tickets WHERE establishment_id = $1 AND booking_id IN ({})", s.bookings),
                        s.args);
    // Last in the slice, because every subquery above finds its rows through the bookings table;
    // once these are gone the same subqueries would come back empty.
    Step(ctx, q, "bookings", fmt::format("DELETE FROM bookings WHERE id IN ({})", s.bookings), s.args);
  }

  // The ledger is the truth: each balance becomes the sum of what remains of its rows.
  const std::string floor0 = q.IsPostgres() ? "GREATEST" : "MAX";
  // Remaining rows of 500 and -800 add up to -300, which is stored as 0; a customer with no rows
  // left also gets 0. This only updates, so a customer without a balance row does not gain one.
  for (const auto& customer : credit_customers) {
    errors::Prefixed("store: purge test rows: credit balances", [&] {
      q.Exec(ctx,
             fmt::format("UPDATE customer_credit_balances SET balance = (SELECT {}(COALESCE(SUM(amount), 0), 0) FROM "
                         "customer_credits WHERE establishment_id = $1 AND customer_id = $2), updated_at = $3 "
                         "WHERE establishment_id = $1 AND customer_id = $2",
                         floor0),
             {scope.ID(), customer, now});
    });
  }
  return out;
}

// Counts the customers whose ledger would fall below zero without their test credits, and changes
// nothing. A test credit of 1000 with 700 spent from it on a real booking, in a row that does not
// refer to the credit, leaves -700 and counts one customer. Customers with no other rows form no
// group and are not counted.
std::int64_t TestCreditShortfall(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  // The IS NULL test is needed because NULL NOT IN a non-empty list is not true in SQL: without
  // it, rows that refer to no credit would drop out of the sum.
  const auto sql = fmt::format(
      "WITH tb AS (SELECT id FROM bookings WHERE establishment_id = $1 AND {0}), "
      "tp AS (SELECT id FROM payments WHERE establishment_id = $1 AND ({1} OR booking_id IN (SELECT id FROM tb))), "
      "tc AS (SELECT id, customer_id FROM customer_credits WHERE establishment_id = $1 AND "
      "(booking_id IN (SELECT id FROM tb) OR payment_id IN (SELECT id FROM tp))) "
      "SELECT COUNT(*) FROM (SELECT c.customer_id FROM customer_credits c WHERE c.establishment_id = $1 AND "
      "c.customer_id IN (SELECT customer_id FROM tc) AND c.id NOT IN (SELECT id FROM tc) AND "
      "(c.reference_credit_id IS NULL OR c.reference_credit_id NOT IN (SELECT id FROM tc)) "
      "GROUP BY c.customer_id HAVING SUM(c.amount) < 0) s",
      Marked(q, ""), Marked(q, ""));
  return errors::Prefixed("store: test credit shortfall", [&] { return Count(ctx, q, sql, {scope.ID()}); });
}

}  // namespace velmora::store
