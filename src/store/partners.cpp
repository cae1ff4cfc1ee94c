/*
 * Stores and reads partners, their payments, customer categories with their members, and
 * requirement verifications, building SQL text with numbered placeholders and running it on the
 * caller's Querier. Functions that take a scope check it before any query, and inserts overwrite
 * the row's establishment with the scope's. Column lists, argument lists and scan functions are
 * tied together by position alone. Implausible ids are answered without a query: the single-row
 * gets and the deletes throw ErrNotFound, while other functions give false or an empty result.
 * Functions that run several statements do not open a transaction, so a caller that needs them to
 * succeed or fail together must supply one through q.
 */
#include "store/partners.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "store/balance.h"
#include "store/customers.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/rows_sql.h"
#include "store/seasons.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order here must match kPartnerSelect, PartnerArgs and ScanPartner. A new column has to go in
// at the same position in all four, because values are bound and read by index; two swapped text
// columns would still run and quietly store the wrong data.
constexpr std::string_view kPartnerColumns =
    "id, establishment_id, name, kind, accommodation_type, municipality, address, contact_name, email, phone, "
    "vat_number, tax_code, notes, active, search_text, version, created_at, updated_at";
constexpr std::string_view kPartnerSelect =
    "SELECT pa.id, pa.establishment_id, pa.name, pa.kind, pa.accommodation_type, pa.municipality, pa.address, "
    "pa.contact_name, pa.email, pa.phone, pa.vat_number, pa.tax_code, pa.notes, pa.active, pa.search_text, "
    "pa.version, pa.created_at, pa.updated_at FROM partners AS pa";
constexpr std::string_view kCategoryColumns =
    "id, establishment_id, code, name, description, requirement, register_category, active, version, created_at, "
    "updated_at";
constexpr std::string_view kCategorySelect =
    "SELECT cc.id, cc.establishment_id, cc.code, cc.name, cc.description, cc.requirement, cc.register_category, "
    "cc.active, cc.version, cc.created_at, cc.updated_at FROM customer_categories AS cc";
// Same order as kPaymentSelect, ScanPartnerPayment and the argument list in InsertPartnerPayment.
// The three void columns are read as optionals, and voided_at being NULL is what marks a payment
// as still counting.
constexpr std::string_view kPaymentColumns =
    "id, establishment_id, partner_id, amount, received_on, method, reference, note, recorded_by_user_id, voided_at, "
    "void_reason, voided_by_user_id, created_at, updated_at";
constexpr std::string_view kPaymentSelect =
    "SELECT pp.id, pp.establishment_id, pp.partner_id, pp.amount, pp.received_on, pp.method, pp.reference, pp.note, "
    "pp.recorded_by_user_id, pp.voided_at, pp.void_reason, pp.voided_by_user_id, pp.created_at, pp.updated_at "
    "FROM partner_payments AS pp";
// Same order as kVerificationSelect, ScanVerification and the argument list in
// InsertRequirementVerification. There is no version column, so these rows do not go through
// UpdateIfVersion.
constexpr std::string_view kVerificationColumns =
    "id, establishment_id, subject, booking_id, customer_id, agreement_id, customer_category_id, requirement, note, "
    "verified_by_user_id, verified_at";
constexpr std::string_view kVerificationSelect =
    "SELECT rv.id, rv.establishment_id, rv.subject, rv.booking_id, rv.customer_id, rv.agreement_id, "
    "rv.customer_category_id, rv.requirement, rv.note, rv.verified_by_user_id, rv.verified_at "
    "FROM requirement_verifications AS rv";

}  // namespace

// Reads by index, so a query that uses it must select the 18 partner columns first and in
// kPartnerSelect order. The values also go into Partner by position, which makes the order of its
// fields matter.
Partner ScanPartner(const Row& r) {
  return Partner{r.Get<std::string>(0),
                 r.Get<std::string>(1),
                 r.Get<std::string>(2),
                 r.Get<std::string>(3),
                 r.Get<std::optional<std::string>>(4),
                 r.Get<std::string>(5),
                 r.Get<std::string>(6),
                 r.Get<std::string>(7),
                 r.Get<std::optional<std::string>>(8),
                 r.Get<std::optional<std::string>>(9),
                 r.Get<std::string>(10),
                 r.Get<std::string>(11),
                 r.Get<std::string>(12),
                 r.Get<bool>(13),
                 r.Get<std::string>(14),
                 r.Get<std::int64_t>(15),
                 r.Get<Instant>(16),
                 r.Get<Instant>(17)};
}

// Works from the list the insert uses, so a query that joins partners under its own alias keeps to
// the column order ScanPartner expects.
std::string PartnerColumns(std::string_view alias) { return QualifiedColumns(alias, kPartnerColumns); }

namespace {

// The values follow kPartnerColumns one for one, from ID as the first placeholder to UpdatedAt as
// the eighteenth.
Args PartnerArgs(const Partner& p) {
  return {p.ID,      p.EstablishmentID, p.Name,       p.Kind,    p.AccommodationType, p.Municipality,
          p.Address, p.ContactName,     p.Email,      p.Phone,   p.VATNumber,         p.TaxCode,
          p.Notes,   p.Active,          p.SearchText, p.Version, p.CreatedAt,         p.UpdatedAt};
}

CustomerCategory ScanCategory(const Row& r) {
  return CustomerCategory{r.Get<std::string>(0),  r.Get<std::string>(1), r.Get<std::string>(2), r.Get<std::string>(3),
                          r.Get<std::string>(4),  r.Get<std::string>(5), r.Get<std::string>(6), r.Get<bool>(7),
                          r.Get<std::int64_t>(8), r.Get<Instant>(9),     r.Get<Instant>(10)};
}

Args CategoryArgs(const CustomerCategory& c) {
  return {c.ID,     c.EstablishmentID, c.Code,      c.Name,     c.Description, c.Requirement, c.RegisterCategory,
          c.Active, c.Version,         c.CreatedAt, c.UpdatedAt};
}

PartnerPayment ScanPartnerPayment(const Row& r) {
  return PartnerPayment{r.Get<std::string>(0),
                        r.Get<std::string>(1),
                        r.Get<std::string>(2),
                        r.Get<std::int64_t>(3),
                        r.Get<calendar::Date>(4),
                        r.Get<std::string>(5),
                        r.Get<std::string>(6),
                        r.Get<std::string>(7),
                        r.Get<std::optional<std::string>>(8),
                        r.Get<std::optional<Instant>>(9),
                        r.Get<std::optional<std::string>>(10),
                        r.Get<std::optional<std::string>>(11),
                        r.Get<Instant>(12),
                        r.Get<Instant>(13)};
}

RequirementVerification ScanVerification(const Row& r) {
  return RequirementVerification{r.Get<std::string>(0),
                                 r.Get<std::string>(1),
                                 r.Get<std::string>(2),
                                 r.Get<std::optional<std::string>>(3),
                                 r.Get<std::optional<std::string>>(4),
                                 r.Get<std::optional<std::string>>(5),
                                 r.Get<std::optional<std::string>>(6),
                                 r.Get<std::string>(7),
                                 r.Get<std::string>(8),
                                 r.Get<std::optional<std::string>>(9),
                                 r.Get<Instant>(10)};
}

// The number of placeholders comes from args, not from columns, so the two must have equal length:
// 18 partner values ask for Placeholders(1, 18). Table and column names are pasted into the SQL
// text, so pass constants and never input.
void InsertRow(const Context& ctx, Querier& q, std::string_view op, std::string_view table, std::string_view columns,
               const Args& args) {
  Write(op, [&] {
    q.Exec(ctx, fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, Placeholders(1, args.size())), args);
  });
}

// Fetches one row by id within the scope. A row that belongs to another establishment fails the
// second condition and so looks the same as a missing one. The alias must be the one that select
// gives its table, since the WHERE clause is built from it: "pa" yields "pa.id = $1 AND
// pa.establishment_id = $2".
template <class T, class Scan>
T GetScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view op,
            std::string_view select, std::string_view alias, std::string_view id, Scan scan) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read(op, [&] {
    return scan(q.QueryOne(ctx, fmt::format("{} WHERE {}.id = $1 AND {}.establishment_id = $2", select, alias, alias),
                           {id, scope.ID()}));
  });
}

// The affected row count tells whether the id existed in this scope, so deleting the same row
// twice throws ErrNotFound the second time. It does not look for rows that refer to the deleted
// one; PartnerInUse and CustomerCategoryInUse are separate checks for the caller to make
// beforehand.
void DeleteScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view op,
                  std::string_view table, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write(op, [&] {
    return q.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = $1 AND establishment_id = $2", table), {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// The distinct non-empty keys in first order.
std::vector<std::string> DistinctKeys(const std::vector<std::string>& keys) { return rows::DistinctIDs(keys); }

}  // namespace

// row is taken by value, so setting the establishment does not touch the caller's object. Id,
// version, search text and timestamps are stored as given and must be filled in before the call.
void InsertPartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, Partner row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  InsertRow(ctx, q, "insert partner", "partners", kPartnerColumns, PartnerArgs(row));
}

Partner GetPartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetScoped<Partner>(ctx, q, scope, "get partner", kPartnerSelect, "pa", id, ScanPartner);
}

// Passes all the partner columns on, so row must be a complete partner and not just the changed
// fields. An implausible id gives false here, where GetPartner would throw.
bool UpdatePartnerIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, Partner row,
                            std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  row.EstablishmentID = scope.ID();
  return UpdateIfVersion(ctx, q, "update partner", "partners", kPartnerColumns, PartnerArgs(row), expected);
}

void DeletePartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  DeleteScoped(ctx, q, scope, "delete partner", "partners", id);
}

// Builds the filter step by step, with rows::Bind adding a value to args and giving back its
// placeholder. Two terms and a kind thus become $2, $3 and $4 after the scope's $1. The conditions
// are joined with AND, so a partner must contain all the non-empty terms.
Page<Partner> ListPartners(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                           const PartnerFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  Args args{scope.ID()};
  std::string sql = std::string(kPartnerSelect) + " WHERE pa.establishment_id = $1";
  for (const auto& t : filter.Terms) {
    if (t.empty()) continue;
    // EscapeLike and the ESCAPE clause belong together: they let a percent sign or underscore
    // typed by the user match itself instead of acting as a wildcard. The term's case is not
    // changed here, so it should already be in the form search_text is stored in.
    sql += " AND pa.search_text LIKE " + rows::Bind(args, "%" + EscapeLike(t) + "%") + " ESCAPE '\\'";
  }
  if (!filter.Kind.empty()) sql += " AND pa.kind = " + rows::Bind(args, filter.Kind);
  if (filter.Active) sql += " AND pa.active = " + rows::Bind(args, *filter.Active);
  // Decoded here just to check the id inside; IDKeysetPage gets the original cursor. An empty
  // cursor decodes to an empty id and passes as the first page, while malformed text already
  // throws inside DecodeCursor.
  if (auto after = DecodeCursor(cursor); !after.empty() && !PlausibleID(after)) throw ErrInvalidCursor;
  // The SQL goes in without ORDER BY or LIMIT, and the lambda supplies the id that a next cursor
  // is made from.
  return IDKeysetPage<Partner>(
      ctx, q, std::move(sql), std::move(args), "pa", cursor, limit, ScanPartner, [](const Partner& p) { return p.ID; },
      "list partners");
}

// Ids that do not exist in this establishment are left out of the map without an error, so callers
// must look up with find and not assume an entry.
std::map<std::string, Partner> PartnersByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& ids) {
  scope.MustBeValid();
  std::map<std::string, Partner> out;
  auto distinct = rows::DistinctIDs(ids);
  // Returns before building SQL, since an empty IN () list is not valid in standard SQL.
  if (distinct.empty()) return out;
  Args args{scope.ID()};
  auto sql = fmt::format("{} WHERE pa.establishment_id = $1 AND pa.id IN ({})", kPartnerSelect,
                         rows::AppendIn(args, distinct));
  rows::Prefixed("store: partners by ids", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      auto p = ScanPartner(*r);
      // Copied first because p itself is moved into the map by the same call that needs its id as
      // the key.
      auto id = p.ID;
      out.emplace(std::move(id), std::move(p));
    }
  });
  return out;
}

// Looks through agreements, bookings and payments in turn and stops at the first table with a
// match. Voided payments count as use too, as the query does not filter on voided_at.
bool PartnerInUse(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return rows::Prefixed("store: partner in use", [&] {
    for (std::string_view table : {"agreements", "bookings", "partner_payments"}) {
      auto sql = fmt::format("SELECT COUNT(*) FROM {} AS x WHERE x.establishment_id = $1 AND x.partner_id = $2", table);
      if (q.QueryOne(ctx, sql, {scope.ID(), id}).Get<std::int64_t>(0) > 0) return true;
    }
    return false;
  });
}

// Gives the number of rows per key for one of three fixed table and column pairs. GROUP BY yields
// no group for a key without rows, so such keys are absent rather than 0: keys a, b, a with three
// rows for a and none for b give a map holding just a = 3.
std::map<std::string, std::int64_t> CountBy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            CountKey what, const std::vector<std::string>& keys) {
  scope.MustBeValid();
  std::map<std::string, std::int64_t> out;
  auto distinct = DistinctKeys(keys);
  if (distinct.empty()) return out;
  // Names fixed here, never taken from input.
  std::string_view table, column;
  // A new CountKey value needs its own case, otherwise table and column stay empty and the SQL is
  // broken.
  switch (what) {
    case CountKey::AgreementsByPartner:
      table = "agreements", column = "partner_id";
      break;
    case CountKey::MembersByCategory:
      table = "customer_category_members", column = "category_id";
      break;
    case CountKey::AgreementsByCategory:
      table = "agreements", column = "customer_category_id";
      break;
  }
  Args args{scope.ID()};
  // The column is used three times, as output, filter and group, and must be the same in each.
  // AppendIn also adds the keys to args while it writes the list, so the query has to run after
  // this statement.
  auto sql = fmt::format(
      "SELECT x.{0} AS k, COUNT(*) AS n FROM {1} AS x WHERE x.establishment_id = $1 AND x.{0} IN ({2}) GROUP BY x.{0}",
      column, table, rows::AppendIn(args, distinct));
  rows::Prefixed(fmt::format("store: count {} by {}", table, column), [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::int64_t>(1);
  });
  return out;
}

void InsertCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope, CustomerCategory row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  InsertRow(ctx, q, "insert customer category", "customer_categories", kCategoryColumns, CategoryArgs(row));
}

CustomerCategory GetCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view id) {
  return GetScoped<CustomerCategory>(ctx, q, scope, "get customer category", kCategorySelect, "cc", id, ScanCategory);
}

// Like the partner update, this sends the full row with the expected version and answers false for
// an implausible id.
bool UpdateCustomerCategoryIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     CustomerCategory row, std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  row.EstablishmentID = scope.ID();
  return UpdateIfVersion(ctx, q, "update customer category", "customer_categories", kCategoryColumns, CategoryArgs(row),
                         expected);
}

void DeleteCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  DeleteScoped(ctx, q, scope, "delete customer category", "customer_categories", id);
}

// Without a value for active, both active and inactive categories come back. The list is not
// paged, and the id breaks ties between equal names so that the order stays stable.
std::vector<CustomerCategory> ListCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::optional<bool> active) {
  scope.MustBeValid();
  Args args{scope.ID()};
  std::string sql = std::string(kCategorySelect) + " WHERE cc.establishment_id = $1";
  if (active) sql += " AND cc.active = " + rows::Bind(args, *active);
  sql += " ORDER BY cc.name ASC, cc.id ASC";
  return rows::Prefixed("store: list customer categories",
                        [&] { return Collect<CustomerCategory>(ctx, q, sql, args, ScanCategory); });
}

// Looks at agreements alone: a category that merely has members is not in use by this test. A
// missing entry in the counts means zero, which is why the result is looked up with find.
bool CustomerCategoryInUse(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  auto counts = CountBy(ctx, q, scope, CountKey::AgreementsByCategory, {std::string(id)});
  auto it = counts.find(std::string(id));
  return it != counts.end() && it->second > 0;
}

// Counts how many of the distinct ids exist in this establishment. For a, a, b with b unknown the
// answer is 1, so a caller checking that all ids exist must compare with the number of distinct
// ids and not with the size of its list.
std::int64_t CountCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto distinct = rows::DistinctIDs(ids);
  if (distinct.empty()) return 0;
  Args args{scope.ID()};
  auto sql =
      fmt::format("SELECT COUNT(*) FROM customer_categories AS cc WHERE cc.establishment_id = $1 AND cc.id IN ({})",
                  rows::AppendIn(args, distinct));
  return rows::Prefixed("store: count customer categories",
                        [&] { return q.QueryOne(ctx, sql, args).Get<std::int64_t>(0); });
}

// Maps each customer to category ids in ascending order. Customers without a category have no
// entry, not an empty list.
std::map<std::string, std::vector<std::string>> CustomerCategoryIDs(const Context& ctx, Querier& q,
                                                                    const EstablishmentScope& scope,
                                                                    const std::vector<std::string>& customer_ids) {
  scope.MustBeValid();
  std::map<std::string, std::vector<std::string>> out;
  auto distinct = rows::DistinctIDs(customer_ids);
  if (distinct.empty()) return out;
  Args args{scope.ID()};
  auto sql = fmt::format(
      "SELECT ccm.customer_id, ccm.category_id FROM customer_category_members AS ccm WHERE ccm.establishment_id = $1 "
      "AND ccm.customer_id IN ({}) ORDER BY ccm.customer_id ASC, ccm.category_id ASC",
      rows::AppendIn(args, distinct));
  rows::Prefixed("store: customer category ids", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)].push_back(r->Get<std::string>(1));
  });
  return out;
}

// Makes category_ids the customer's complete set of categories and tells whether anything was
// written. On a change the old rows are deleted and the whole set inserted again, so categories
// that were kept also get now as their created_at. An empty list removes them all.
bool SetCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::string_view customer_id, const std::vector<std::string>& category_ids, Instant now) {
  scope.MustBeValid();
  std::string customer(customer_id);
  // Indexing the temporary map gives an empty list for a customer who has no categories yet.
  auto current = CustomerCategoryIDs(ctx, q, scope, {customer})[customer];
  std::vector<std::string> wanted;
  // Blank and repeated ids are dropped, which the comparison below depends on as well as the
  // insert.
  for (const auto& id : category_ids) {
    if (!id.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  // Equal sizes plus every wanted id being present means equal sets, whatever the order: b, a
  // against a, b is no change. This works because wanted has no repeats; a, a against a, b would
  // otherwise pass as equal.
  if (wanted.size() == current.size() && std::all_of(wanted.begin(), wanted.end(), [&](const std::string& id) {
        return std::find(current.begin(), current.end(), id) != current.end();
      })) {
    return false;
  }
  Write("set customer categories", [&] {
    q.Exec(ctx, "DELETE FROM customer_category_members WHERE establishment_id = $1 AND customer_id = $2",
           {scope.ID(), customer});
    // The delete has already cleared the set, and an INSERT with no tuples after VALUES would be
    // invalid SQL.
    if (wanted.empty()) return;
    // A fresh list, so numbering starts again at $1. Two categories give ($1, $2, $3, $4), ($5,
    // $6, $7, $8).
    Args args;
    std::vector<std::string> tuples;
    for (const auto& id : wanted) {
      // These are bound in separate statements because C++ does not fix the order in which
      // function arguments are evaluated. With several Bind calls inside one format call, the
      // placeholder numbers could come out in another order.
      auto e = rows::Bind(args, scope.ID());
      auto c = rows::Bind(args, customer);
      auto k = rows::Bind(args, id);
      tuples.push_back(fmt::format("({}, {}, {}, {})", e, c, k, rows::Bind(args, now)));
    }
    q.Exec(ctx,
           fmt::format("INSERT INTO customer_category_members (establishment_id, customer_id, category_id, created_at) "
                       "VALUES {}",
                       fmt::join(tuples, ", ")),
           args);
  });
  return true;
}

// Answers the id if such a user exists and nothing otherwise, so that the result can go into an
// optional user column. Users are looked up by id alone, without an establishment. A failing query
// counts as no user and is not passed on.
std::optional<std::string> ExistingUser(const Context& ctx, Querier& q, const std::optional<std::string>& user_id) {
  if (!user_id || user_id->empty() || !PlausibleID(*user_id)) return std::nullopt;
  try {
    if (q.QueryOne(ctx, "SELECT COUNT(*) FROM users WHERE id = $1", {*user_id}).Get<std::int64_t>(0) > 0)
      return std::string(*user_id);
  } catch (const std::exception&) {
    // An unknown actor is recorded as nobody rather than failing the write it takes part in.
  }
  return std::nullopt;
}

void InsertRequirementVerification(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   RequirementVerification row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // The eleven values follow kVerificationColumns by position. Several neighbours are optional
  // ids, so a swapped pair would not show up as a type error.
  InsertRow(ctx, q, "insert requirement verification", "requirement_verifications", kVerificationColumns,
            {row.ID, row.EstablishmentID, row.Subject, row.BookingID, row.CustomerID, row.AgreementID,
             row.CustomerCategoryID, row.Requirement, row.Note, row.VerifiedByUserID, row.VerifiedAt});
}

// Newest first, with the id deciding between equal times. It finds rows that carry the customer's
// id themselves and does not follow the customer's bookings, as CustomerAffiliationData does.
std::vector<RequirementVerification> CustomerRequirementVerifications(const Context& ctx, Querier& q,
                                                                      const EstablishmentScope& scope,
                                                                      std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  auto sql = std::string(kVerificationSelect) +
             " WHERE rv.establishment_id = $1 AND rv.customer_id = $2 ORDER BY rv.verified_at DESC, rv.id DESC";
  return rows::Prefixed("store: customer requirement verifications", [&] {
    return Collect<RequirementVerification>(ctx, q, sql, {scope.ID(), customer_id}, ScanVerification);
  });
}

// Keeps one verification per booking, the latest. Rows arrive oldest first and later ones replace
// earlier ones: with checks at 09:00 and 11:00 the map ends up holding the one from 11:00. The
// ascending order and insert_or_assign depend on each other, as emplace would keep the oldest.
std::map<std::string, RequirementVerification> LatestBookingVerifications(const Context& ctx, Querier& q,
                                                                          const EstablishmentScope& scope,
                                                                          const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, RequirementVerification> out;
  auto distinct = rows::DistinctIDs(booking_ids);
  if (distinct.empty()) return out;
  Args args{scope.ID()};
  auto sql =
      fmt::format("{} WHERE rv.establishment_id = $1 AND rv.booking_id IN ({}) ORDER BY rv.verified_at ASC, rv.id ASC",
                  kVerificationSelect, rows::AppendIn(args, distinct));
  rows::Prefixed("store: booking requirement verifications", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      auto v = ScanVerification(*r);
      // The optional is set here, because a NULL booking_id never matches the IN list. The key is
      // copied out before v is moved.
      auto key = *v.BookingID;
      out.insert_or_assign(std::move(key), std::move(v));
    }
  });
  return out;
}

void InsertPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, PartnerPayment row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  InsertRow(
      ctx, q, "insert partner payment", "partner_payments", kPaymentColumns,
      {row.ID, row.EstablishmentID, row.PartnerID, row.Amount, row.ReceivedOn, row.Method, row.Reference, row.Note,
       row.RecordedByUserID, row.VoidedAt, row.VoidReason, row.VoidedByUserID, row.CreatedAt, row.UpdatedAt});
}

// The partner is part of the condition, so a payment that exists under another partner is reported
// as not found.
PartnerPayment GetPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view partner_id, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(partner_id) || !PlausibleID(id)) throw ErrNotFound;
  return Read("get partner payment", [&] {
    return ScanPartnerPayment(q.QueryOne(
        ctx, std::string(kPaymentSelect) + " WHERE pp.establishment_id = $1 AND pp.partner_id = $2 AND pp.id = $3",
        {scope.ID(), partner_id, id}));
  });
}

// Marks a payment as void instead of deleting it. The condition on voided_at lets just the first
// call change the row, so a second one returns false and leaves the first time, reason and user in
// place. False can also mean an unknown id. The partner is not checked here, and user_id is stored
// as given.
bool VoidPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::string_view reason, const std::optional<std::string>& user_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return Write("void partner payment", [&] {
    return q.Exec(
               ctx,
               "UPDATE partner_payments SET voided_at = $1, updated_at = $1, void_reason = $2, voided_by_user_id = $3 "
               "WHERE establishment_id = $4 AND id = $5 AND voided_at IS NULL",
               {now, reason, user_id, scope.ID(), id}) == 1;
  });
}

Page<PartnerPayment> ListPartnerPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         std::string_view partner_id, std::string_view cursor) {
  scope.MustBeValid();
  // Checked ahead of the partner id, so a bad cursor throws even where the partner id is
  // implausible and the page would be empty.
  if (auto after = DecodeCursor(cursor); !after.empty() && !PlausibleID(after)) throw ErrInvalidCursor;
  if (!PlausibleID(partner_id)) return {};
  return IDKeysetPage<PartnerPayment>(
      ctx, q, std::string(kPaymentSelect) + " WHERE pp.establishment_id = $1 AND pp.partner_id = $2",
      {scope.ID(), partner_id}, "pp", cursor, limit, ScanPartnerPayment, [](const PartnerPayment& p) { return p.ID; },
      "list partner payments");
}

// Both dates are inclusive, and a zero date leaves that end open. Voided payments are returned as
// well, so a caller that adds up amounts must skip those with a void time.
std::vector<PartnerPayment> PartnerPaymentsBetween(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::vector<std::string>& partner_ids, calendar::Date first,
                                                   calendar::Date last) {
  scope.MustBeValid();
  Args args{scope.ID()};
  std::string sql = std::string(kPaymentSelect) + " WHERE pp.establishment_id = $1";
  // No partner ids at all means all partners, but a list holding nothing except blank ids means
  // none. Without the inner check, the second case would lose its filter or produce an empty IN
  // list.
  if (!partner_ids.empty()) {
    auto distinct = rows::DistinctIDs(partner_ids);
    if (distinct.empty()) return {};
    sql += " AND pp.partner_id IN (" + rows::AppendIn(args, distinct) + ")";
  }
  if (!first.IsZero()) sql += " AND pp.received_on >= " + rows::Bind(args, first);
  if (!last.IsZero()) sql += " AND pp.received_on <= " + rows::Bind(args, last);
  sql += " ORDER BY pp.received_on ASC, pp.id ASC";
  return rows::Prefixed("store: partner payments between",
                        [&] { return Collect<PartnerPayment>(ctx, q, sql, args, ScanPartnerPayment); });
}

// Fills in what partners were charged and what they paid, without subtracting one from the other.
// The sums come from two queries because one join would multiply rows: with 2 bookings and 3
// payments, each booking amount would be added three times. A partner with neither has no entry.
std::map<std::string, PartnerBalance> PartnerBalances(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      const std::vector<std::string>& partner_ids) {
  scope.MustBeValid();
  std::map<std::string, PartnerBalance> out;
  auto distinct = rows::DistinctIDs(partner_ids);
  if (distinct.empty()) return out;
  rows::Prefixed("store: partner balances", [&] {
    // The false is bound as $2 for the test column, which keeps test bookings out of the sum;
    // partner ids therefore start at $3.
    Args args{scope.ID(), false};
    auto in = rows::AppendIn(args, distinct);
    // Holds and requests carry a partner amount too, but the partner owes it only once sold.
    auto rs =
        q.Query(ctx,
                fmt::format("SELECT bk.partner_id AS k, COALESCE(SUM(bk.partner_amount), 0) AS n FROM bookings AS bk "
                            "WHERE bk.establishment_id = $1 AND bk.partner_id IN ({}) AND bk.test = $2 AND {} "
                            "GROUP BY bk.partner_id",
                            in, SoldSQL("bk")),
                args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)].Charged = r->Get<std::int64_t>(1);
    // This query has no test flag, so it needs its own list, in which the partner ids start at $2.
    // Voided payments are left out of the sum.
    Args paid_args{scope.ID()};
    auto paid_in = rows::AppendIn(paid_args, distinct);
    auto ps =
        q.Query(ctx,
                fmt::format("SELECT pp.partner_id AS k, COALESCE(SUM(pp.amount), 0) AS n FROM partner_payments AS pp "
                            "WHERE pp.establishment_id = $1 AND pp.partner_id IN ({}) AND pp.voided_at IS NULL "
                            "GROUP BY pp.partner_id",
                            paid_in),
                paid_args);
    while (auto r = ps.Next()) out[r->Get<std::string>(0)].Paid = r->Get<std::int64_t>(1);
  });
  return out;
}

CustomerAffiliationRecords CustomerAffiliationData(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view customer_id) {
  scope.MustBeValid();
  CustomerAffiliationRecords out;
  if (!PlausibleID(customer_id)) return out;
  std::string customer(customer_id);
  out.CategoryIDs = CustomerCategoryIDs(ctx, q, scope, {customer})[customer];
  // Collects verifications tied to the customer directly and those tied to one of the customer's
  // bookings. UNION ALL may list an id twice, but the outer IN still returns that row once. The
  // outer query has no establishment condition of its own, so both inner branches must keep
  // theirs.
  auto sql = std::string(kVerificationSelect) +
             " WHERE rv.id IN (SELECT r.id FROM requirement_verifications AS r WHERE r.establishment_id = $1 AND "
             "r.customer_id = $2 UNION ALL SELECT r.id FROM bookings AS bk JOIN requirement_verifications AS r ON "
             "r.booking_id = bk.id WHERE bk.establishment_id = $1 AND bk.customer_id = $2 AND r.establishment_id = $1) "
             "ORDER BY rv.verified_at ASC, rv.id ASC";
  out.Verifications = rows::Prefixed("store: customer m8 data", [&] {
    return Collect<RequirementVerification>(ctx, q, sql, {scope.ID(), customer}, ScanVerification);
  });
  return out;
}

// Removes a customer's category memberships and own verifications, blanks the notes on
// verifications of the customer's bookings, and clears guest and group details from those
// bookings. Blanked notes are not part of the returned counts. These are four separate writes, so
// a failure in a later one leaves the earlier ones standing unless q runs in a transaction.
CustomerAffiliationWipeCounts WipeCustomerAffiliationData(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  CustomerAffiliationWipeCounts out;
  if (!PlausibleID(customer_id)) return out;
  Args who{scope.ID(), customer_id};
  out.CategoriesRemoved = Write("wipe customer categories", [&] {
    return q.Exec(ctx, "DELETE FROM customer_category_members WHERE establishment_id = $1 AND customer_id = $2", who);
  });
  // Limited to rows whose subject is "customer", so a row with another subject is kept even if it
  // carries this customer's id. Placeholders refer to values by number, so $3 may come before $2
  // in the text.
  out.VerificationsRemoved = Write("wipe customer verifications", [&] {
    return q.Exec(
        ctx, "DELETE FROM requirement_verifications WHERE establishment_id = $1 AND subject = $3 AND customer_id = $2",
        {scope.ID(), customer_id, "customer"});
  });
  // The verification row stays as a record that the check was made; just its free text goes. Notes
  // that are already empty are skipped.
  Write("wipe booking verification notes", [&] {
    q.Exec(
        ctx,
        "UPDATE requirement_verifications SET note = '' WHERE establishment_id = $1 AND note <> '' AND booking_id IN "
        "(SELECT bk.id FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.customer_id = $2)",
        who);
  });
  // The version moves with the guests, so an editor still holding the old row cannot write them back.
  out.BookingGuestsWiped = Write("wipe booking guests", [&] {
    // The last condition picks bookings that still hold something to clear, so running the wipe
    // again matches nothing and does not raise versions a second time. A booking at version 7
    // moves to 8 once and stays there.
    return q.Exec(ctx,
                  "UPDATE bookings SET guest_names = NULL, group_name = '', group_origin = '', version = version + 1, "
                  "updated_at = $3 WHERE establishment_id = $1 AND customer_id = $2 AND "
                  "(guest_names IS NOT NULL OR group_name <> '' OR group_origin <> '')",
                  {scope.ID(), customer_id, now});
  });
  return out;
}

}  // namespace velmora::store
