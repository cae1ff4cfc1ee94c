/*
 * Builds and runs the SQL for customer rows and for the bookings, payments, credits and agreements
 * tied to one customer. The functions that take a scope start with scope.MustBeValid() and bind
 * scope.ID(), so a row of another establishment behaves like a missing one. Ids then pass
 * PlausibleID or DistinctIDs, and a malformed one gets its answer without reaching the engine.
 * Customer rows go in through RowArgs and come out through Scan, which share one column order.
 * Placeholders are numbered by position in an Args list, so the fixed $1 and $2 rely on the values
 * the list starts with.
 */
#include "store/customers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "crypto/base64.h"
#include "store/balance.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {

// nlohmann finds this function and from_json by argument-dependent lookup, so both must stay in
// MarketingConsent's namespace under these exact names. The keys written here are the ones
// from_json looks for.
void to_json(nlohmann::json& j, const MarketingConsent& c) {
  j = nlohmann::json{{"given_at", FormatRFC3339Nano(c.GivenAt)}, {"source", c.Source}, {"text_version", c.TextVersion}};
}

// Starts from an empty consent, so nothing of the old value of c survives. A given_at that is
// missing or not a string leaves the zero Instant, while a string that does not parse throws.
void from_json(const nlohmann::json& j, MarketingConsent& c) {
  c = MarketingConsent{};
  if (auto it = j.find("given_at"); it != j.end() && it->is_string()) {
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) throw errors::Error("marketing consent: given_at is not an RFC 3339 instant");
    c.GivenAt = *t;
  }
  // A missing key gives an empty string, but value() throws when the key holds another type or
  // when j is not an object.
  c.Source = j.value("source", std::string());
  c.TextVersion = j.value("text_version", std::string());
}

namespace {

// The order is a contract: Scan reads the same sequence by index and RowArgs supplies it by
// position. A new column has to be added to kColumns, kSelect, Scan and RowArgs together, and the
// 16 in both INSERT statements has to grow with it.
constexpr std::string_view kColumns =
    "id, establishment_id, first_name, last_name, email, phone, locale, notes, tags, agreement_id, "
    "marketing_consent, search_text, anonymized_at, version, created_at, updated_at";
constexpr std::string_view kSelect =
    "SELECT cu.id, cu.establishment_id, cu.first_name, cu.last_name, cu.email, cu.phone, cu.locale, cu.notes, "
    "cu.tags, cu.agreement_id, cu.marketing_consent, cu.search_text, cu.anonymized_at, cu.version, cu.created_at, "
    "cu.updated_at FROM customers AS cu";
constexpr std::size_t kMaxCursorBytes = 2048;

// Reads by position, so index 0 is cu.id and index 15 is cu.updated_at, as kSelect lists them.
// CategoryIDs stays empty because no column feeds it.
Customer Scan(const Row& r) {
  Customer c;
  c.ID = r.Get<std::string>(0);
  c.EstablishmentID = r.Get<std::string>(1);
  c.FirstName = r.Get<std::string>(2);
  c.LastName = r.Get<std::string>(3);
  c.Email = r.Get<std::optional<std::string>>(4);
  c.Phone = r.Get<std::optional<std::string>>(5);
  c.Locale = r.Get<std::string>(6);
  c.Notes = r.Get<std::string>(7);
  c.Tags = FromJSONColumn<std::vector<std::string>>(r.At(8));
  c.AgreementID = r.Get<std::optional<std::string>>(9);
  // A NULL column leaves the consent unset, which keeps "no consent recorded" apart from a consent
  // whose fields are empty.
  if (!r.At(10).IsNull()) c.MarketingConsent = FromJSONColumn<MarketingConsent>(r.At(10));
  c.SearchText = r.Get<std::string>(11);
  c.AnonymizedAt = r.Get<std::optional<Instant>>(12);
  c.Version = r.Get<std::int64_t>(13);
  c.CreatedAt = r.Get<Instant>(14);
  c.UpdatedAt = r.Get<Instant>(15);
  return c;
}

// Values in kColumns order for INSERT and UPDATE. Tags and consent become JSON text; a customer
// without consent passes a default Value instead, the counterpart of the null test in Scan.
Args RowArgs(const Customer& c) {
  return {c.ID,
          c.EstablishmentID,
          c.FirstName,
          c.LastName,
          c.Email,
          c.Phone,
          c.Locale,
          c.Notes,
          JSONText(c.Tags),
          c.AgreementID,
          c.MarketingConsent ? JSONText(*c.MarketingConsent) : Value(),
          c.SearchText,
          c.AnonymizedAt,
          c.Version,
          c.CreatedAt,
          c.UpdatedAt};
}

// The sort key of the last row already delivered, in the same pair of columns that ListCustomers
// orders by. The id is needed because several customers can share one search text.
struct ListCursor {
  std::string SearchText;
  std::string ID;
};

// The key is wrapped as a JSON object with "s" and "i" and then encoded with the URL alphabet
// without padding, so it fits in a query string unescaped. DecodeListCursor must change along with
// it.
std::string EncodeListCursor(const Customer& c) {
  return crypto::EncodeBase64(nlohmann::json{{"s", c.SearchText}, {"i", c.ID}}.dump(), crypto::Alphabet::URL,
                              crypto::Padding::Without);
}

// An empty cursor means the first page and gives nullopt. Other text must decode to an object with
// two string members, or ErrInvalidCursor is thrown; the length is tested before decoding so that
// oversized input costs no work.
std::optional<ListCursor> DecodeListCursor(std::string_view cursor) {
  if (cursor.empty()) return std::nullopt;
  // 2048 bytes are at most 2731 characters of unpadded base64.
  if (cursor.size() > (kMaxCursorBytes * 4 + 2) / 3) throw ErrInvalidCursor;
  std::string bytes;
  try {
    bytes = crypto::DecodeBase64(cursor, crypto::Alphabet::URL, crypto::Padding::Without);
  } catch (const std::exception&) {
    throw ErrInvalidCursor;
  }
  if (bytes.size() > kMaxCursorBytes) throw ErrInvalidCursor;
  // With exceptions switched off, malformed JSON yields a discarded value. That is not an object,
  // so the next test turns it into ErrInvalidCursor as well.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) throw ErrInvalidCursor;
  auto s = j.find("s");
  auto i = j.find("i");
  if (s == j.end() || !s->is_string() || i == j.end() || !i->is_string()) throw ErrInvalidCursor;
  ListCursor c{s->get<std::string>(), i->get<std::string>()};
  // An id that cannot be a row id was not written by us (and PostgreSQL would refuse it).
  if (!PlausibleID(c.ID)) throw ErrInvalidCursor;
  return c;
}

// "status IN (...)" over the uncounted statuses, bound.
std::string StatusIn(Args& args, std::string_view column) {
  std::vector<std::string> statuses;
  for (auto s : kCustomerUncountedStatuses) statuses.emplace_back(s);
  return fmt::format("{} IN ({})", column, rows::AppendIn(args, statuses));
}

}  // namespace

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The backslash has to be escaped too: a search word ending in one would otherwise escape the
    // "%" that ListCustomers puts after it. For example 50%_a becomes 50\%\_a. Working byte by
    // byte is fine for UTF-8, whose multi-byte sequences contain none of these three characters.
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// The row is taken by value so that its EstablishmentID can be replaced by the scope's; whatever
// the caller had set there is ignored.
void InsertCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert customer", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO customers ({}) VALUES ({})", kColumns, Placeholders(1, 16)), RowArgs(row));
  });
}

// The affected row count gives the answer: 1 for an insert, 0 when the id was taken. ON CONFLICT
// names just the id, so a clash on another unique constraint still fails.
bool InsertCustomerIfAbsent(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  return Write("insert customer", [&] {
    return q.Exec(ctx,
                  fmt::format("INSERT INTO customers ({}) VALUES ({}) ON CONFLICT (id) DO NOTHING", kColumns,
                              Placeholders(1, 16)),
                  RowArgs(row)) == 1;
  });
}

Customer GetCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get customer", [&] {
    return Scan(
        q.QueryOne(ctx, std::string(kSelect) + " WHERE cu.id = $1 AND cu.establishment_id = $2", {id, scope.ID()}));
  });
}

// Hands over the full column list with its values, not just the changed ones, so row should start
// from a loaded customer. With expected 4, row.Version must already be 5, since expected serves
// for the comparison and row.Version is the value passed for storing.
bool UpdateCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row,
                    std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  row.EstablishmentID = scope.ID();
  return UpdateIfVersion(ctx, q, "update customer", "customers", kColumns, RowArgs(row), expected);
}

void LockCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = rows::Prefixed("store: lock customer", [&] {
    // Setting version to itself makes the engine take its write lock without changing data, and it
    // works on SQLite, which has no SELECT ... FOR UPDATE. Because the version stays the same, an
    // UpdateCustomer that expects the version read earlier can still succeed.
    return q.Exec(ctx, "UPDATE customers SET version = version WHERE id = $1 AND establishment_id = $2",
                  {id, scope.ID()});
  });
  // Both engines count matched rows, even when the stored value stays equal, so 0 means that no
  // such customer exists in this establishment.
  if (n == 0) throw ErrNotFound;
}

Page<Customer> ListCustomers(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                             const CustomerFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  // Decoded ahead of the category check, so a bad cursor is reported even when the filter could
  // match nothing.
  auto after = DecodeListCursor(cursor);
  std::size_t n = limit <= 0 ? 50 : static_cast<std::size_t>(limit);
  if (!filter.CategoryID.empty() && !PlausibleID(filter.CategoryID)) return {};
  Args args{scope.ID()};
  std::string sql = std::string(kSelect) + " WHERE cu.establishment_id = $1";
  if (!filter.IncludeAnonymized) sql += " AND cu.anonymized_at IS NULL";
  // Each word adds its own AND condition, so the words may appear in any order. The word 10% is
  // bound as %10\%%, which looks for a literal percent sign. An empty word would match everything
  // and is skipped.
  for (const auto& w : filter.Words) {
    if (w.empty()) continue;
    sql += " AND cu.search_text LIKE " + rows::Bind(args, "%" + EscapeLike(w) + "%") + " ESCAPE '\\'";
  }
  // The bars are part of the pattern: the tag vip is bound as %|vip|%, which finds "|vip|" in the
  // search text but not "|vips|" or the plain word vip in a name.
  if (!filter.Tag.empty()) {
    sql += " AND cu.search_text LIKE " + rows::Bind(args, "%|" + EscapeLike(filter.Tag) + "|%") + " ESCAPE '\\'";
  }
  // EXISTS keeps one result row per customer; a join could repeat customers and upset both the
  // page size and the cursor.
  if (!filter.CategoryID.empty()) {
    sql +=
        " AND EXISTS (SELECT 1 FROM customer_category_members AS ccm WHERE ccm.customer_id = cu.id AND "
        "ccm.category_id = " +
        rows::Bind(args, filter.CategoryID) + ")";
  }
  if (after) {
    // The row-value form of "s > ? OR (s = ? AND id > ?)": both engines seek the index with it.
    auto s = rows::Bind(args, after->SearchText);
    // The comparison must use the same columns and directions as the ORDER BY below, or pages
    // would skip or repeat customers. The search text is bound in its own statement because C++
    // does not fix the order in which call arguments are evaluated.
    sql += fmt::format(" AND (cu.search_text, cu.id) > ({}, {})", s, rows::Bind(args, after->ID));
  }
  // One row more than the page is requested to learn whether another page follows. With a limit of
  // 50, the query asks for 51; if 51 arrive, the last is dropped and the cursor is built from the
  // 50th. With 50 or fewer, NextCursor is left empty.
  sql += " ORDER BY cu.search_text ASC, cu.id ASC LIMIT " + rows::Bind(args, static_cast<std::int64_t>(n) + 1);
  auto found =
      rows::Prefixed("store: list customers", [&] { return Collect<Customer>(ctx, q, sql, args, Scan); });
  Page<Customer> page;
  if (found.size() > n) {
    found.resize(n);
    page.NextCursor = EncodeListCursor(found.back());
  }
  page.Items = std::move(found);
  return page;
}

// Compares e-mail and phone exactly, so the caller has to pass them in the normalised form that is
// stored.
std::vector<Customer> FindCustomerDuplicates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view email, std::string_view phone,
                                             std::string_view exclude_id) {
  scope.MustBeValid();
  if (email.empty() && phone.empty()) return {};
  // One index search per alternative: SQLite would otherwise read the establishment's customers
  // to test the OR.
  Args args{scope.ID()};
  // A blank e-mail or phone adds no alternative, so the placeholder numbers depend on what was
  // given: with both, e-mail is $2 and phone $3; with a phone alone, that is $2.
  std::vector<std::string> alternatives;
  if (!email.empty())
    alternatives.push_back("SELECT d.id FROM customers AS d WHERE d.establishment_id = $1 AND d.email = " +
                           rows::Bind(args, email));
  if (!phone.empty())
    alternatives.push_back("SELECT d.id FROM customers AS d WHERE d.establishment_id = $1 AND d.phone = " +
                           rows::Bind(args, phone));
  // A customer matching on both e-mail and phone appears twice in the UNION ALL but once in the
  // result, since IN tests membership only.
  std::string sql = fmt::format("{} WHERE cu.id IN ({}) AND cu.anonymized_at IS NULL", kSelect,
                                fmt::join(alternatives, " UNION ALL "));
  // A malformed exclude_id cannot name a row, so the condition is dropped and the search still
  // runs.
  if (!exclude_id.empty() && PlausibleID(exclude_id)) sql += " AND cu.id <> " + rows::Bind(args, exclude_id);
  sql += " ORDER BY cu.id ASC LIMIT 10";
  return rows::Prefixed("store: find customer duplicates",
                        [&] { return Collect<Customer>(ctx, q, sql, args, Scan); });
}

bool CustomerAgreementExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view agreement_id) {
  scope.MustBeValid();
  if (!PlausibleID(agreement_id)) return false;
  return rows::Prefixed("store: customer agreement exists", [&] {
    // COUNT(*) yields one row even when nothing matches, so a missing agreement gives false and
    // not a no-row error.
    return q.QueryOne(ctx, "SELECT COUNT(*) FROM agreements AS ag WHERE ag.id = $1 AND ag.establishment_id = $2",
                      {agreement_id, scope.ID()})
               .Get<std::int64_t>(0) > 0;
  });
}

// The WHERE clause mirrors the SET list: each column cleared has its own test. A booking whose
// notes are empty but which still has a manage_token_hash is therefore changed and counted. A
// column added to one list has to be added to the other.
std::int64_t CustomerWipeBookingNotes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return 0;
  return rows::Prefixed("store: wipe booking notes", [&] {
    return q.Exec(ctx,
                  "UPDATE bookings SET notes_customer = '', notes_internal = '', cancel_reason = NULL, "
                  "manage_token_hash = NULL, version = version + 1, updated_at = $1 "
                  "WHERE establishment_id = $2 AND customer_id = $3 AND (notes_customer <> '' OR notes_internal <> '' "
                  "OR cancel_reason IS NOT NULL OR manage_token_hash IS NOT NULL)",
                  {at, scope.ID(), customer_id});
  });
}

// Runs four updates in turn and returns how many rows each changed. A failure leaves by exception
// without partial counts, so undoing the earlier updates is up to the caller's transaction.
CustomerWipeCounts CustomerWipeFreeText(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view customer_id, Instant at) {
  scope.MustBeValid();
  CustomerWipeCounts out;
  if (!PlausibleID(customer_id)) return out;
  out.Bookings = CustomerWipeBookingNotes(ctx, q, scope, customer_id, at);
  // A payment can be tied to the customer directly or through a booking, so the ids come from both
  // routes. One found by both is still updated and counted once.
  out.Payments = rows::Prefixed("store: wipe payment notes", [&] {
    return q.Exec(ctx,
                  "UPDATE payments SET note = '', updated_at = $1 WHERE note <> '' AND id IN ("
                  "SELECT p.id FROM payments AS p WHERE p.establishment_id = $2 AND p.customer_id = $3 UNION ALL "
                  "SELECT p.id FROM bookings AS b2 JOIN payments AS p ON p.booking_id = b2.id "
                  "WHERE b2.establishment_id = $2 AND b2.customer_id = $3 AND p.establishment_id = $2)",
                  {at, scope.ID(), customer_id});
  });
  // This statement sets no timestamp, so its placeholders start with the scope as $1, unlike the
  // other updates here, where $1 is the time.
  out.Credits = rows::Prefixed("store: wipe credit notes", [&] {
    return q.Exec(
        ctx, "UPDATE customer_credits SET note = '' WHERE establishment_id = $1 AND customer_id = $2 AND note <> ''",
        {scope.ID(), customer_id});
  });
  out.RenewalProposals = rows::Prefixed("store: wipe renewal decline reasons", [&] {
    return q.Exec(ctx,
                  "UPDATE renewal_proposals SET decline_reason = '', version = version + 1, updated_at = $1 "
                  "WHERE establishment_id = $2 AND customer_id = $3 AND decline_reason <> ''",
                  {at, scope.ID(), customer_id});
  });
  return out;
}

// Computes the figures in one pass over the customer's bookings. For one cancelled booking with
// 2000 paid and one in a counted status with 5000 paid, the count is 1 and the total spent is
// 7000, and the cancelled booking's start day is ignored for the last booking.
CustomerBookingStats GetCustomerBookingStats(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  Args args{scope.ID(), customer_id};
  auto count = StatusIn(args, "bk.status");
  auto last = StatusIn(args, "bk.status");
  // What is owed counts the bookings the open balances count: sold and not a test.
  auto owed = fmt::format("{} AND bk.test = {}", SoldSQL("bk"), rows::Bind(args, false));
  // The condition owed is bound after last but stands before it in the text; numbered placeholders
  // tie each one to its value regardless of that order. An aggregate without GROUP BY returns one
  // row even for a customer with no bookings: COALESCE turns the sums into 0, and MAX stays NULL.
  auto sql = fmt::format(
      "SELECT COALESCE(SUM(CASE WHEN {} THEN 0 ELSE 1 END), 0) AS count, COALESCE(SUM(bk.paid_amount), 0) AS spent, "
      "COALESCE(SUM(CASE WHEN {} THEN {} ELSE 0 END), 0) AS balance, "
      "MAX(CASE WHEN {} THEN NULL ELSE bk.starts_on END) AS last "
      "FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.customer_id = $2",
      count, owed, BalanceDueSQL("bk"), last);
  return rows::Prefixed("store: customer booking stats", [&] {
    auto r = q.QueryOne(ctx, sql, args);
    CustomerBookingStats s{r.Get<std::int64_t>(0), r.Get<std::int64_t>(1), r.Get<std::int64_t>(2), std::nullopt};
    if (!r.At(3).IsNull()) s.LastBookingOn = r.Get<calendar::Date>(3);
    return s;
  });
}

std::int64_t CountCustomerBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view customer_id, std::string_view exclude_booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return 0;
  Args args{scope.ID(), customer_id};
  std::string sql = "SELECT COUNT(*) FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.customer_id = $2";
  // An empty or malformed exclude id just leaves this condition out, whereas a malformed customer
  // id makes the whole count 0.
  if (PlausibleID(exclude_booking_id)) sql += " AND bk.id <> " + rows::Bind(args, exclude_booking_id);
  return rows::Prefixed("store: count customer bookings",
                        [&] { return q.QueryOne(ctx, sql, args).Get<std::int64_t>(0); });
}

std::vector<Booking> CustomerBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                      std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  Args args{scope.ID(), customer_id};
  auto sql = "SELECT " + BookingColumns("bk") +
             " FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.customer_id = $2 "
             "ORDER BY bk.starts_on DESC, bk.id DESC";
  // The clause is added only for a positive limit, since LIMIT 0 would return no rows instead of
  // all of them.
  if (limit > 0) sql += " LIMIT " + rows::Bind(args, limit);
  return rows::Prefixed("store: customer bookings",
                        [&] { return Collect<Booking>(ctx, q, sql, args, ScanBooking); });
}

std::vector<Payment> CustomerPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id) {
  scope.MustBeValid();
  if (!PlausibleID(customer_id)) return {};
  // The OR sits in parentheses so that the establishment test covers both branches. A payment that
  // names the customer and also one of its bookings comes back once.
  auto sql = "SELECT " + PaymentColumns("pm") +
             " FROM payments AS pm WHERE pm.establishment_id = $1 AND (pm.customer_id = $2 OR pm.booking_id IN "
             "(SELECT b2.id FROM bookings AS b2 WHERE b2.establishment_id = $1 AND b2.customer_id = $2)) "
             "ORDER BY pm.created_at ASC, pm.id ASC";
  return rows::Prefixed("store: customer payments", [&] {
    return Collect<Payment>(ctx, q, sql, {scope.ID(), customer_id}, ScanPayment);
  });
}

std::map<std::string, std::string> CustomerBookingCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  auto ids = rows::DistinctIDs(booking_ids);
  // Returning here also avoids building "IN ()", which PostgreSQL rejects as a syntax error.
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto sql = fmt::format("SELECT bk.id, bk.code FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.id IN ({})",
                         rows::AppendIn(args, ids));
  rows::Prefixed("store: booking codes", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
  });
  return out;
}

std::map<std::string, std::vector<std::string>> CustomerBookingSpotLabels(const Context& ctx, Querier& q,
                                                                          const EstablishmentScope& scope,
                                                                          const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, std::vector<std::string>> out;
  auto ids = rows::DistinctIDs(booking_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  // The rows arrive sorted by booking and line, and push_back keeps that order within each list.
  // Labels are not deduplicated: a booking with two lines on the same spot gets its label twice.
  auto sql = fmt::format(
      "SELECT bl.booking_id AS booking_id, sp.label AS label FROM booking_lines AS bl JOIN spots AS sp ON sp.id = "
      "bl.spot_id WHERE bl.establishment_id = $1 AND bl.booking_id IN ({}) ORDER BY bl.booking_id, bl.sort_order, "
      "bl.id",
      rows::AppendIn(args, ids));
  rows::Prefixed("store: booking spot labels", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)].push_back(r->Get<std::string>(1));
  });
  return out;
}

std::map<std::string, std::string> CustomerDisplayNames(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        const std::vector<std::string>& customer_ids) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  auto ids = rows::DistinctIDs(customer_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto sql = fmt::format(
      "SELECT cu.id, cu.first_name, cu.last_name FROM customers AS cu WHERE cu.establishment_id = $1 AND cu.id IN ({})",
      rows::AppendIn(args, ids));
  rows::Prefixed("store: customer display names", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      // Column 2 is the last name and column 1 the first. An empty first name gives "Rossi " with
      // a trailing space, which the trim below removes.
      auto name = r->Get<std::string>(2) + " " + r->Get<std::string>(1);
      out[r->Get<std::string>(0)] = std::string(TrimSpace(name));
    }
  });
  return out;
}

}  // namespace velmora::store
