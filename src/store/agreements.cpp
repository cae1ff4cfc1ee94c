/*
 * Keeps agreement snapshots, the quota counters per agreement, day and slot, and the allocations
 * that record which booking line took how many units. A counter has to exist before units can be
 * taken, so EnsureAgreementQuotaRows comes before ConsumeAgreementQuota; allocations are inserted
 * separately, and ReleaseAgreementQuota later uses them to work out what to subtract. Code that
 * touches several agreements or counters does so in key order, which keeps concurrent bookings
 * from deadlocking. The PricingTable specialisations supply the table name, columns and row
 * conversion to the shared read and insert helpers.
 */
#include "store/agreements.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "store/date.h"

namespace velmora::store {

// kColumns, ArgsOf and Scan describe the same columns by position, here and in the two
// specialisations below. A column added to one has to be added to the others at the same place.
template <>
struct PricingTable<AgreementVersion> {
  static constexpr std::string_view kTable = "agreement_versions";
  static constexpr std::string_view kColumns =
      "id, establishment_id, agreement_id, version, snapshot, changed_by_user_id, changed_at";
  static Args ArgsOf(const AgreementVersion& r) {
    return {r.ID, r.EstablishmentID, r.AgreementID, r.Version, r.Snapshot, r.ChangedByUserID, r.ChangedAt};
  }
  static AgreementVersion Scan(const Row& r) {
    return AgreementVersion{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                            r.Get<std::int64_t>(3), r.Get<JSON>(4), r.Get<std::optional<std::string>>(5),
                            r.Get<Instant>(6)};
  }
};

template <>
struct PricingTable<AgreementQuotaUsage> {
  static constexpr std::string_view kTable = "agreement_quota_usage";
  static constexpr std::string_view kColumns =
      "establishment_id, agreement_id, date, slot, reserved, used, max_units, release_on, updated_at";
  static Args ArgsOf(const AgreementQuotaUsage& r) {
    return {r.EstablishmentID, r.AgreementID, r.Date, r.Slot, r.Reserved, r.Used, r.MaxUnits, r.ReleaseOn,
            r.UpdatedAt};
  }
  static AgreementQuotaUsage Scan(const Row& r) {
    // Aggregate initialisation also ties this order to the field order of the struct. Swapping two
    // fields of the same type, such as Reserved and Used, would still compile and mix up the
    // values.
    return AgreementQuotaUsage{r.Get<std::string>(0),    r.Get<std::string>(1),
                               r.Get<calendar::Date>(2), r.Get<std::string>(3),
                               r.Get<std::int64_t>(4),   r.Get<std::int64_t>(5),
                               r.Get<std::optional<std::int64_t>>(6), r.Get<calendar::Date>(7),
                               r.Get<Instant>(8)};
  }
};

template <>
struct PricingTable<AgreementQuotaAllocation> {
  static constexpr std::string_view kTable = "agreement_quota_allocations";
  static constexpr std::string_view kColumns =
      "id, establishment_id, agreement_id, booking_id, booking_line_id, date, slot, quantity, created_at";
  static Args ArgsOf(const AgreementQuotaAllocation& r) {
    return {r.ID, r.EstablishmentID, r.AgreementID, r.BookingID, r.BookingLineID, r.Date, r.Slot, r.Quantity,
            r.CreatedAt};
  }
  static AgreementQuotaAllocation Scan(const Row& r) {
    return AgreementQuotaAllocation{r.Get<std::string>(0),    r.Get<std::string>(1), r.Get<std::string>(2),
                                    r.Get<std::string>(3),    r.Get<std::string>(4), r.Get<calendar::Date>(5),
                                    r.Get<std::string>(6),    r.Get<std::int64_t>(7), r.Get<Instant>(8)};
  }
};

namespace {

// Bounds the values bound by one statement: a full batch of counters has 400 rows of 9 columns, so
// 3600 values.
constexpr std::size_t kBatch = 400;

// Multi-row inserts of at most kBatch rows each, every row under the scope's establishment.
template <class T>
void InsertBatches(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<T>& rows,
                   std::string_view suffix, std::string_view op) {
  constexpr auto kColumns = PricingTable<T>::kColumns;
  // With 402 rows the first pass takes 400 and the second takes the remaining 2. An empty vector
  // runs no statement.
  for (std::size_t i = 0; i < rows.size(); i += kBatch) {
    std::size_t n = std::min(kBatch, rows.size() - i);
    Args args;
    std::string values;
    for (std::size_t k = i; k < i + n; ++k) {
      // Written into the caller's vector before ArgsOf copies the row, so the establishment bound
      // is the scope's and not the one given.
      rows[k].EstablishmentID = scope.ID();
      auto row = PricingTable<T>::ArgsOf(rows[k]);
      if (!values.empty()) values += ", ";
      // Numbering continues from the values already collected, so this has to come before they
      // grow. With 9 columns the first row gets $1 to $9 and the second $10 to $18.
      values += "(" + Placeholders(args.size() + 1, row.size()) + ")";
      args.insert(args.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
    }
    auto sql = fmt::format("INSERT INTO {} ({}) VALUES {}{}", PricingTable<T>::kTable, kColumns, values, suffix);
    // Each batch is a statement of its own. A caller that needs all rows or none has to pass a
    // transaction.
    Write(op, [&] { q.Exec(ctx, sql, args); });
  }
}

// Non-empty ids once each, first seen first; ids that cannot be row ids name no row.
std::vector<std::string> DistinctIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (PlausibleID(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// The ids go after the fixed arguments, so the first number given to Placeholders has to be one
// more than the count of those arguments.
Args WithIDs(Args args, const std::vector<std::string>& ids) {
  args.insert(args.end(), ids.begin(), ids.end());
  return args;
}

}  // namespace

void InsertAgreementVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, AgreementVersion& row) {
  PricingInsert(ctx, q, scope, row, "insert agreement version");
}

std::vector<AgreementVersion> ListAgreementVersions(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view agreement_id) {
  scope.MustBeValid();
  if (!PlausibleID(agreement_id)) return {};
  return PricingReadRows<AgreementVersion>(
      ctx, q, "list agreement versions",
      PricingSelect<AgreementVersion>("agv") + " AND agv.agreement_id = $2 ORDER BY agv.version DESC",
      {scope.ID(), agreement_id});
}

std::vector<Agreement> ListQuotaAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return PricingReadRows<Agreement>(
      ctx, q, "list quota agreements",
      PricingSelect<Agreement>("ag") + " AND ag.active = $2 AND ag.quota IS NOT NULL ORDER BY ag.id ASC",
      {scope.ID(), true});
}

void LockAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                    const std::vector<std::string>& agreement_ids) {
  scope.MustBeValid();
  auto ids = DistinctIDs(agreement_ids);
  // One order for every caller, so two bookings locking the same agreements cannot deadlock.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    Write("lock agreements", [&] {
      // Setting version to itself changes no value but still takes the row lock, which lasts until
      // the transaction ends; q therefore has to be a transaction for the lock to be of use. One
      // statement per id makes the locking order that of the loop, which a single UPDATE over an
      // IN list would not promise.
      q.Exec(ctx, "UPDATE agreements SET version = version WHERE establishment_id = $1 AND id = $2", {scope.ID(), id});
    });
  }
}

Agreement GetAgreementByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code) {
  scope.MustBeValid();
  // "code IS NOT NULL" changes no result and lets the partial unique index serve the look-up.
  return PricingReadFirst<Agreement>(
      ctx, q, "get agreement by code",
      PricingSelect<Agreement>("ag") + " AND ag.code IS NOT NULL AND lower(ag.code) = lower($2) LIMIT 1",
      {scope.ID(), ToLowerASCII(TrimSpace(code))});
}

void EnsureAgreementQuotaRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::vector<AgreementQuotaUsage> rows) {
  scope.MustBeValid();
  // Key order, so two bookings creating the same counters wait for each other instead of deadlocking.
  std::sort(rows.begin(), rows.end(), [](const AgreementQuotaUsage& l, const AgreementQuotaUsage& r) {
    return QuotaKey{l.AgreementID, l.Date, l.Slot} < QuotaKey{r.AgreementID, r.Date, r.Slot};
  });
  InsertBatches(ctx, q, scope, rows, " ON CONFLICT (agreement_id, date, slot) DO NOTHING", "ensure agreement quota");
}

bool ConsumeAgreementQuota(const Context& ctx, Querier& q, const EstablishmentScope& scope, const QuotaKey& key,
                           std::int64_t units, std::optional<std::int64_t> cap, std::int64_t reserved,
                           calendar::Date release_on, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(key.AgreementID)) return false;
  Args args{units, cap, reserved, release_on, now, scope.ID(), key.AgreementID, key.Date, key.Slot};
  // The check and the increment are one statement, so no other consumer can slip in between them.
  // With 4 used and a cap of 5, 1 unit gives 5 and is taken, while 2 would give 6 and change no
  // row, leaving the cap, reserve and release day as they were too.
  std::string sql =
      "UPDATE agreement_quota_usage SET used = used + $1, max_units = $2, reserved = $3, release_on = $4, "
      "updated_at = $5 WHERE establishment_id = $6 AND agreement_id = $7 AND date = $8 AND slot = $9";
  // The test uses the cap passed in, not the stored max_units. Without a cap it has to be left
  // out, since $2 is then NULL and a comparison with NULL is never true, which would refuse every
  // request.
  if (cap) sql += " AND used + $1 <= $2";
  return Write("consume agreement quota", [&] { return q.Exec(ctx, sql, args) == 1; });
}

void InsertAgreementQuotaAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::vector<AgreementQuotaAllocation> rows) {
  scope.MustBeValid();
  InsertBatches(ctx, q, scope, rows, "", "insert agreement quota allocations");
}

std::int64_t ReleaseAgreementQuota(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::optional<std::set<LineHalfDay>>& selection,
                                   const std::vector<std::string>& booking_ids, Instant now) {
  scope.MustBeValid();
  auto ids = DistinctIDs(booking_ids);
  // Without this, the query below would have an empty IN list, which PostgreSQL rejects.
  if (ids.empty()) return 0;
  auto rows = PricingReadRows<AgreementQuotaAllocation>(
      ctx, q, "release agreement quota",
      PricingSelect<AgreementQuotaAllocation>("aqa") + " AND aqa.booking_id IN (" + Placeholders(2, ids.size()) + ")",
      WithIDs({scope.ID()}, ids));
  std::vector<std::string> released;
  std::map<QuotaKey, std::int64_t> totals;  // ordered by agreement, date, slot: one lock order
  for (const auto& r : rows) {
    // No selection releases everything the bookings hold, whereas a selection that is present but
    // empty releases nothing.
    if (selection && !selection->contains(LineHalfDay{r.BookingLineID, r.Date, r.Slot})) continue;
    released.push_back(r.ID);
    // Allocations on the same counter are summed, so each counter is updated once. Two lines with
    // 2 and 1 units on the same morning become one subtraction of 3.
    totals[QuotaKey{r.AgreementID, r.Date, r.Slot}] += r.Quantity;
  }
  if (released.empty()) return 0;
  return Write("release agreement quota", [&] {
    // Deletes go in batches of kBatch ids, plus one value for the establishment.
    for (std::size_t i = 0; i < released.size(); i += kBatch) {
      std::vector<std::string> batch(released.begin() + static_cast<std::ptrdiff_t>(i),
                                     released.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, released.size())));
      q.Exec(ctx,
             "DELETE FROM agreement_quota_allocations WHERE establishment_id = $1 AND id IN (" +
                 Placeholders(2, batch.size()) + ")",
             WithIDs({scope.ID()}, batch));
    }
    for (const auto& [key, total] : totals) {
      // Stops at 0 when the allocations add up to more than the counter holds: 2 used and 3
      // released gives 0, not -1.
      q.Exec(ctx,
             "UPDATE agreement_quota_usage SET used = CASE WHEN used >= $1 THEN used - $2 ELSE 0 END, updated_at = $3 "
             "WHERE establishment_id = $4 AND agreement_id = $5 AND date = $6 AND slot = $7",
             {total, total, now, scope.ID(), key.AgreementID, key.Date, key.Slot});
    }
    // Counts allocation rows, not units: one allocation of 3 units adds 1.
    return static_cast<std::int64_t>(released.size());
  });
}

std::vector<AgreementQuotaUsage> AgreementQuotaUsageRange(const Context& ctx, Querier& q,
                                                          const EstablishmentScope& scope,
                                                          std::string_view agreement_id, calendar::Date from,
                                                          calendar::Date to) {
  scope.MustBeValid();
  if (!PlausibleID(agreement_id)) return {};
  return PricingReadRows<AgreementQuotaUsage>(
      ctx, q, "agreement quota usage",
      PricingSelect<AgreementQuotaUsage>("aqu") +
          " AND aqu.agreement_id = $2 AND aqu.date >= $3 AND aqu.date <= $4 ORDER BY aqu.date ASC, aqu.slot ASC",
      {scope.ID(), agreement_id, from, to});
}

std::map<QuotaKey, std::int64_t> AgreementUsedOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& agreement_ids, calendar::Date from,
                                                 calendar::Date to) {
  scope.MustBeValid();
  std::map<QuotaKey, std::int64_t> out;
  auto ids = DistinctIDs(agreement_ids);
  if (ids.empty()) return out;  // an empty IN list matches nothing; PostgreSQL would refuse its syntax
  // The establishment and the two days take $1 to $3, so the ids start at $4.
  auto rows = PricingReadRows<AgreementQuotaUsage>(
      ctx, q, "agreement used",
      PricingSelect<AgreementQuotaUsage>("aqu") + " AND aqu.date >= $2 AND aqu.date <= $3 AND aqu.agreement_id IN (" +
          Placeholders(4, ids.size()) + ")",
      WithIDs({scope.ID(), from, to}, ids));
  // The ids are distinct and a counter is unique per agreement, day and slot, so no entry
  // overwrites another.
  for (const auto& r : rows) out[QuotaKey{r.AgreementID, r.Date, r.Slot}] = r.Used;
  return out;
}

std::vector<ZoneHalfDay> SeatOccupancy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       const std::vector<std::string>& zone_ids, calendar::Date from,
                                       calendar::Date to, Instant now) {
  scope.MustBeValid();
  auto ids = DistinctIDs(zone_ids);
  if (ids.empty()) return {};
  // Only holds are judged by expiry, and one that expires exactly at now no longer counts. Zones
  // and half days without a live allocation give no row at all, rather than a row with 0. There is
  // no ORDER BY, so callers that need an order have to sort.
  auto sql =
      "SELECT sp.zone_id, sa.date, sa.slot, COUNT(*) AS n FROM spot_allocations AS sa JOIN spots AS sp ON sp.id = "
      "sa.spot_id WHERE sa.establishment_id = $1 AND sp.active = $2 AND sa.date >= $3 AND sa.date <= $4 AND "
      "(sa.kind <> 'hold' OR sa.expires_at > $5) AND sp.zone_id IN (" +
      Placeholders(6, ids.size()) + ") GROUP BY sp.zone_id, sa.date, sa.slot";
  // The rows are fetched inside the callback as well, so a failure halfway through is reported
  // under the same operation name.
  return Read("seat occupancy", [&] {
    std::vector<ZoneHalfDay> out;
    auto rs = q.Query(ctx, sql, WithIDs({scope.ID(), true, from, to, now}, ids));
    while (auto r = rs.Next()) {
      out.push_back(ZoneHalfDay{r->Get<std::string>(0), r->Get<calendar::Date>(1), r->Get<std::string>(2),
                                r->Get<std::int64_t>(3)});
    }
    return out;
  });
}

}  // namespace velmora::store
