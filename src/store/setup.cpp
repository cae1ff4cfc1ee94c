/*
 * Runs the setup wizard's SQL for one establishment on the caller's Querier. Public functions
 * validate the scope first, then bind its id into their statements, and the local helpers add an
 * operation label to errors or turn rows into strings. Long id and rule lists are split into
 * batches. No transaction is opened here, so work that takes several statements is atomic only
 * inside the caller's. The existence tests are separate from the reset: ResetEstablishment
 * consults none of them, so a caller who wants that guard must ask first.
 */
#include "store/setup.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// Databases limit the bound parameters of one statement. A rule binds one per column, so a full
// batch binds 400 times the column count; check that product when columns are added.
constexpr std::size_t kRuleBatch = 400;
// A full batch binds 501 parameters here: 500 ids and one leading value.
constexpr std::size_t kIDBatch = 500;

// Collects the first column of each row. The rows are drained inside the callback, so a failure
// while fetching also passes through Read under the same label.
std::vector<std::string> Texts(const Context& ctx, Querier& q, std::string_view op, std::string_view sql,
                               const Args& args) {
  return Read(op, [&] {
    std::vector<std::string> out;
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  });
}

// The extra text is appended directly after $1, so it must bring its own leading " AND" and name
// the table as t. The table and extra go into the SQL unescaped and must be constants.
bool Exists(const Context& ctx, Querier& q, std::string_view op, std::string_view table, std::string_view extra,
            const Args& args) {
  auto sql = fmt::format("SELECT 1 FROM {} AS t WHERE t.establishment_id = $1{} LIMIT 1", table, extra);
  return Read(op, [&] { return q.Query(ctx, sql, args).Next().has_value(); });
}

// The deletion orders; spot_blocks and pool_usage stand in both, the second pass finds nothing.
constexpr std::array<std::string_view, 24> kConfigurationTables{
    "entry_ticket_types", "booking_policies", "price_rules",    "fixed_duration_prices", "promo_codes",
    "agreement_versions", "agreements",       "customer_categories", "partners",         "season_rollovers",
    "closure_days",       "rate_periods",     "seasons",        "spot_blocks",           "spots",
    "map_decorations",    "pool_usage",       "pools",          "zones",                 "components",
    "packs",              "extras",           "maps",           "daily_sale_settings"};
// Rows that carry another row's id go before that row: spot allocations before blocks, booking
// lines, bookings and holds, line extras before lines, bookings before customers. Keep this when
// adding a table, or a foreign key can stop the reset midway.
constexpr std::array<std::string_view, 34> kOperationalTables{
    "move_undo_log",      "requirement_verifications", "agreement_quota_allocations", "agreement_quota_usage",
    "partner_payments",   "customer_category_members", "waitlist_offers",             "waitlist_entries",
    "renewal_proposals",  "renewal_campaigns",         "refund_requests",             "fiscal_bridge_jobs",
    "fiscal_documents",   "tickets",                   "payment_intents",             "checkout_sessions",
    "customer_credits",   "customer_credit_balances",  "message_log",                 "season_releases",
    "spot_allocations",   "pool_allocations",          "pool_usage",                  "spot_blocks",
    "payments",           "magic_link_tokens",         "booking_line_extras",         "booking_lines",
    "bookings",           "holds",                     "cash_movements",              "cash_sessions",
    "import_jobs",        "customers"};

// The label serves only the error text, which puts the failing table in front of the original
// message. Answers the number of rows deleted.
std::int64_t DeleteRows(const Context& ctx, Querier& q, std::string_view label, std::string_view table,
                        std::string_view extra, const Args& args) {
  try {
    return q.Exec(ctx, fmt::format("DELETE FROM {} WHERE establishment_id = $1{}", table, extra), args);
  } catch (...) {
    throw errors::Wrap(std::current_exception(), fmt::format("store: reset establishment ({}): {}", label,
                                                             errors::Text(std::current_exception())));
  }
}

}  // namespace

std::int64_t SetupCount(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                        std::string_view alias, std::string_view extra, const Args& args) {
  scope.MustBeValid();
  Args all{scope.ID()};
  all.insert(all.end(), args.begin(), args.end());
  // With table spots, alias sp and extra "sp.active = $2" the condition becomes
  // "sp.establishment_id = $1 AND sp.active = $2". An OR in extra needs its own parentheses: AND
  // binds tighter, and the count would otherwise reach other establishments.
  auto sql = fmt::format("SELECT COUNT(*) FROM {0} AS {1} WHERE {1}.establishment_id = $1{2}{3}", table, alias,
                         extra.empty() ? "" : " AND ", extra);
  return Read(fmt::format("count {}", table), [&] { return q.QueryOne(ctx, sql, all).Get<std::int64_t>(0); });
}

// The comparison with '' also drops NULL, which SQL never finds unequal to anything. The order of
// the result is unspecified.
std::vector<std::string> ZonePriceCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Texts(ctx, q, "zone price categories",
               "SELECT DISTINCT z.price_category FROM zones AS z WHERE z.establishment_id = $1 AND z.price_category <> ''",
               {scope.ID()});
}

// Unlike the zone query this keeps an empty string, since only NULL is filtered out.
std::vector<std::string> SpotPriceCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Texts(ctx, q, "spot price categories",
               "SELECT DISTINCT sp.price_category_override FROM spots AS sp WHERE sp.establishment_id = $1 "
               "AND sp.price_category_override IS NOT NULL",
               {scope.ID()});
}

std::vector<std::string> ZoneCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Texts(ctx, q, "zone codes", "SELECT z.code FROM zones AS z WHERE z.establishment_id = $1", {scope.ID()});
}

// The length must count characters, not bytes: "Caffè" has 5 characters but 6 bytes in UTF-8, and
// six characters cut from a longer name would never equal it. An empty prefix compares '' with ''
// and so selects the season's base rules whatever their name.
std::vector<std::string> BaseRuleIDsNamed(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view season_id, std::string_view prefix) {
  scope.MustBeValid();
  // An id that cannot be valid matches nothing, so it is answered without a query.
  if (!PlausibleID(season_id)) return {};
  // A prefix match on characters (both engines count them in substr), so that no character of
  // the prefix acts as a pattern.
  return Texts(ctx, q, "base rules by name",
               "SELECT pr.id FROM price_rules AS pr WHERE pr.establishment_id = $1 AND pr.season_id = $2 "
               "AND pr.stage = 'base' AND substr(pr.name, 1, CAST($3 AS INTEGER)) = $4 ORDER BY pr.id",
               {scope.ID(), season_id, static_cast<std::int64_t>(RuneCount(prefix)), prefix});
}

// Ids of other establishments, or already gone, are passed over silently. An empty list sends no
// statement, which also avoids an empty IN list.
void DeletePriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                      const std::vector<std::string>& ids) {
  scope.MustBeValid();
  for (std::size_t at = 0; at < ids.size(); at += kIDBatch) {
    // For 1200 ids the batches hold 500, 500 and 200.
    auto n = std::min(kIDBatch, ids.size() - at);
    // The scope id takes $1, which is why the placeholders for the ids start at 2.
    Args args{scope.ID()};
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(at),
                ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    Write("delete price rules", [&] {
      q.Exec(ctx,
             fmt::format("DELETE FROM price_rules WHERE establishment_id = $1 AND id IN ({})", Placeholders(2, n)),
             args);
    });
  }
}

void InsertPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<PriceRule>& rows) {
  scope.MustBeValid();
  using T = PricingTable<PriceRule>;
  for (std::size_t at = 0; at < rows.size(); at += kRuleBatch) {
    auto n = std::min(kRuleBatch, rows.size() - at);
    Args args;
    std::string values;
    for (std::size_t k = at; k < at + n; ++k) {
      // Overwrites whatever the caller had set, so a rule cannot land in another establishment.
      // The change stays visible in the caller's rows.
      rows[k].EstablishmentID = scope.ID();
      auto row = T::ArgsOf(rows[k]);
      if (!values.empty()) values += ", ";
      // Numbering continues from the values already collected, so this must run before the row is
      // appended to args. If a row had 3 columns, the first would get $1 to $3 and the second $4
      // to $6.
      values += "(" + Placeholders(args.size() + 1, row.size()) + ")";
      args.insert(args.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
    }
    auto sql = fmt::format("INSERT INTO {} ({}) VALUES {}", T::kTable, T::kColumns, values);
    Write("insert price rules", [&] { q.Exec(ctx, sql, args); });
  }
}

// Stops at the first table with a row. Customers on their own do not count as operations.
bool HasOperations(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  static constexpr std::array<std::string_view, 10> kTables{
      "bookings", "holds",           "payments",          "payment_intents",  "cash_sessions",
      "tickets",  "waitlist_entries", "renewal_campaigns", "customer_credits", "partner_payments"};
  for (auto t : kTables)
    if (Exists(ctx, q, "has operations", t, "", {scope.ID()})) return true;
  return false;
}

// A failed refund still counts as open, whereas a failed payment intent does not.
bool HasPaymentsInFlight(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Exists(ctx, q, "payments in flight", "payment_intents", " AND t.status IN ('created', 'pending')",
                {scope.ID()}) ||
         Exists(ctx, q, "payments in flight", "refund_requests", " AND t.status IN ('pending', 'processing', 'failed')",
                {scope.ID()});
}

// A voided document counts as much as an issued one. The driver condition applies to documents
// only; a queued or leased job counts regardless.
bool HasFiscalRecords(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Exists(ctx, q, "fiscal records", "fiscal_documents",
                " AND t.driver <> 'none' AND t.status IN ('pending', 'issued', 'void')", {scope.ID()}) ||
         Exists(ctx, q, "fiscal records", "fiscal_bridge_jobs", " AND t.status IN ('queued', 'leased')", {scope.ID()});
}

// Even without everything, spot_blocks and pool_usage are emptied, because they also stand in the
// configuration list. The time is used only for the establishment's update.
std::map<std::string, std::int64_t> ResetEstablishment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                       bool everything, Instant at) {
  scope.MustBeValid();
  std::map<std::string, std::int64_t> deleted;
  // Adds rather than assigns because a table can be visited twice: 3 blocks deleted in the first
  // pass and 0 in the second leave 3.
  auto count = [&](std::string_view table, std::int64_t n) {
    if (n > 0) deleted[std::string(table)] += n;
  };
  const Args id{scope.ID()};
  // Operational rows go first because they point at configuration, as bookings do at partners and
  // agreements.
  if (everything) {
    for (auto t : kOperationalTables) count(t, DeleteRows(ctx, q, t, t, "", id));
  }
  for (auto t : kConfigurationTables) count(t, DeleteRows(ctx, q, t, t, "", id));
  // These two tables are cleared only in part: print jobs in other states and notifications
  // without a resource type remain.
  if (everything) {
    count("print_jobs", DeleteRows(ctx, q, "print_jobs", "print_jobs", " AND status IN ('queued', 'failed')", id));
    count("admin_notifications",
          DeleteRows(ctx, q, "admin_notifications", "admin_notifications", " AND resource_type IS NOT NULL", id));
  }
  try {
    // The condition on booking_enabled makes a repeated reset leave the version and the update
    // time alone once booking is off.
    q.Exec(ctx,
           "UPDATE establishments SET booking_enabled = $1, version = version + 1, updated_at = $2 "
           "WHERE id = $3 AND booking_enabled = $4",
           {false, at, scope.ID(), true});
  } catch (...) {
    throw errors::Wrap(std::current_exception(), fmt::format("store: reset establishment (booking off): {}",
                                                             errors::Text(std::current_exception())));
  }
  return deleted;
}

}  // namespace velmora::store

namespace velmora::store {

void SetupBumpMapVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                         Instant at) {
  scope.MustBeValid();
  // An implausible id gets the same answer as an unknown one, without a query.
  if (!PlausibleID(map_id)) throw ErrNotFound;
  auto n = Write("bump map version", [&] {
    // The increment happens in the statement itself, so concurrent bumps are not lost to a stale
    // read.
    return q.Exec(ctx, "UPDATE maps SET version = version + 1, updated_at = $1 WHERE id = $2 AND establishment_id = $3",
                  {at, map_id, scope.ID()});
  });
  // No row changed also covers a map of another establishment; the caller cannot tell the cases
  // apart.
  if (n == 0) throw ErrNotFound;
}

}  // namespace velmora::store

namespace velmora::store {

// Selects candidates by scope and time, matches their payloads in memory, then updates by id. The
// update does not repeat the establishment condition, so it relies on marked holding only ids from
// the scoped query.
std::int64_t SetupMarkDemoEventsDispatched(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           Instant since, const std::set<std::string>& ids, Instant at) {
  scope.MustBeValid();
  std::vector<std::string> marked;
  Read("demo events", [&] {
    auto rs = q.Query(ctx,
                      "SELECT id, payload FROM outbox_events WHERE establishment_id = $1 AND dispatched_at IS NULL "
                      "AND created_at >= $2",
                      {scope.ID(), since});
    while (auto r = rs.Next()) {
      auto payload = r->Get<JSON>(1).Text();
      // A plain substring search over the JSON text, under any key. The ids must be distinctive:
      // an empty string would match every payload, while an empty set matches none.
      if (std::ranges::any_of(ids, [&](const std::string& id) { return payload.find(id) != std::string::npos; }))
        marked.push_back(r->Get<std::string>(0));
    }
  });
  std::int64_t n = 0;
  for (std::size_t i = 0; i < marked.size(); i += kIDBatch) {
    const auto end = std::min(marked.size(), i + kIDBatch);
    Args args{at};
    for (auto j = i; j < end; ++j) args.emplace_back(marked[j]);
    // Repeating the test for NULL keeps the first dispatch time of an event handled since the
    // read; such an event is not counted in n.
    n += Write("mark demo events dispatched", [&] {
      return q.Exec(ctx,
                    fmt::format("UPDATE outbox_events SET dispatched_at = $1 WHERE dispatched_at IS NULL AND id IN "
                                "({})",
                                Placeholders(2, end - i)),
                    args);
    });
  }
  return n;
}

}  // namespace velmora::store
