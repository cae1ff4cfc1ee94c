/*
 * Reads and writes the rows of a season's price list and the catalogue rows that pricing needs,
 * always within one establishment. Each row type has an ArgsOf and Scan pair that turns it into
 * bound values and back by column position; the templates of the header build the statements
 * around that pair and the column list. The named functions below mostly pick the type, the table
 * alias and the operation text handed to Read or Write. Functions that differ, such as the promo
 * code update, the season counts and the catalogue lists, build their own statement. Nothing here
 * opens a transaction, so a caller that needs several calls to hold together must run them in one.
 */
#include "store/pricing_rules.h"

#include <fmt/format.h>

#include "core/text.h"
#include "store/date.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {

std::string DecodeRowCursor(std::string_view cursor) {
  auto id = DecodeCursor(cursor);
  // An empty id passes the check and is returned as it is, so a cursor that decodes to nothing is
  // not an error.
  if (!id.empty() && !PlausibleID(id)) throw ErrInvalidCursor;
  return id;
}

// The values must stand in the order of kColumns, because insert and update match them by
// position. The establishment id must stay at index 1, where PricingUpdateVersioned overwrites it
// with the scope's id.
Args PricingTable<PriceRule>::ArgsOf(const PriceRule& r) {
  // An empty list is stored as NULL, not as the JSON text "[]".
  Value targets = r.TargetIDs.empty() ? Value() : JSONText(r.TargetIDs);
  return {r.ID,    r.EstablishmentID, r.SeasonID,  r.Name,   r.TargetType, targets,
          r.Conditions, r.Action,     r.Priority,  r.Stage,  r.Stackable,  r.Active,
          r.Seq,   r.Version,         r.CreatedAt, r.UpdatedAt};
}

// The indexes follow kColumns, from id at 0 to updated_at at 15. A column added in the middle
// shifts each later index here and each later value in ArgsOf, and the struct's field order has to
// follow because the result is built by position.
PriceRule PricingTable<PriceRule>::Scan(const Row& r) {
  return PriceRule{r.Get<std::string>(0),
                   r.Get<std::string>(1),
                   r.Get<std::string>(2),
                   r.Get<std::string>(3),
                   r.Get<std::string>(4),
                   FromJSONColumn<std::vector<std::string>>(r.At(5)),
                   r.Get<JSON>(6),
                   r.Get<JSON>(7),
                   r.Get<int>(8),
                   r.Get<std::string>(9),
                   r.Get<bool>(10),
                   r.Get<bool>(11),
                   r.Get<std::int64_t>(12),
                   r.Get<std::int64_t>(13),
                   r.Get<Instant>(14),
                   r.Get<Instant>(15)};
}

Args PricingTable<FixedDurationPrice>::ArgsOf(const FixedDurationPrice& r) {
  return {r.ID,     r.EstablishmentID, r.SeasonID,  r.PackID,   r.Formula,  r.PriceCategory,
          r.RatePeriodCode, r.Amount,  r.Version,   r.CreatedAt, r.UpdatedAt};
}

// The rate period code is read as optional because NULL there means the whole season; the other
// columns are read as plain values.
FixedDurationPrice PricingTable<FixedDurationPrice>::Scan(const Row& r) {
  return FixedDurationPrice{r.Get<std::string>(0),
                            r.Get<std::string>(1),
                            r.Get<std::string>(2),
                            r.Get<std::string>(3),
                            r.Get<std::string>(4),
                            r.Get<std::string>(5),
                            r.Get<std::optional<std::string>>(6),
                            r.Get<std::int64_t>(7),
                            r.Get<std::int64_t>(8),
                            r.Get<Instant>(9),
                            r.Get<Instant>(10)};
}

// The value of uses stands at index 10. UpdatePromoCode removes it by that number, so a column
// placed before it needs a change there too.
Args PricingTable<PromoCode>::ArgsOf(const PromoCode& r) {
  return {r.ID,      r.EstablishmentID, r.Code,   r.Description, r.Action,  r.Conditions,
          r.ValidFrom, r.ValidTo,       r.MaxUses, r.MaxUsesPerCustomer, r.Uses, r.Stackable,
          r.Active,  r.Version,         r.CreatedAt, r.UpdatedAt};
}

// The dates and the two use limits are optional, so NULL stays apart from a real value: an absent
// MaxUses does not become 0.
PromoCode PricingTable<PromoCode>::Scan(const Row& r) {
  return PromoCode{r.Get<std::string>(0),
                   r.Get<std::string>(1),
                   r.Get<std::string>(2),
                   r.Get<std::string>(3),
                   r.Get<JSON>(4),
                   r.Get<JSON>(5),
                   r.Get<std::optional<calendar::Date>>(6),
                   r.Get<std::optional<calendar::Date>>(7),
                   r.Get<std::optional<int>>(8),
                   r.Get<std::optional<int>>(9),
                   r.Get<int>(10),
                   r.Get<bool>(11),
                   r.Get<bool>(12),
                   r.Get<std::int64_t>(13),
                   r.Get<Instant>(14),
                   r.Get<Instant>(15)};
}

// The columns from target onwards come after the timestamps, so the order differs from the other
// tables, where updated_at is last. Keep new values in step with kColumns and with Scan.
Args PricingTable<Agreement>::ArgsOf(const Agreement& r) {
  return {r.ID,        r.EstablishmentID, r.Code,      r.Name,       r.PartnerName,
          r.Notes,     r.Action,          r.Conditions, r.ValidFrom, r.ValidTo,
          r.Stackable, r.Active,          r.Version,   r.CreatedAt,  r.UpdatedAt,
          r.Target,    r.PartnerID,       r.CustomerCategoryID, r.PackPrices, r.Scope,
          r.SeasonIDs, r.Quota,           r.Requirement, r.Channels, r.RegisterCategory};
}

// Reads 25 columns by position, 0 to 24. Code is optional, so an agreement can exist without one,
// while partner name, notes and requirement are plain strings.
Agreement PricingTable<Agreement>::Scan(const Row& r) {
  return Agreement{r.Get<std::string>(0),
                   r.Get<std::string>(1),
                   r.Get<std::optional<std::string>>(2),
                   r.Get<std::string>(3),
                   r.Get<std::string>(4),
                   r.Get<std::string>(5),
                   r.Get<JSON>(6),
                   r.Get<JSON>(7),
                   r.Get<std::optional<calendar::Date>>(8),
                   r.Get<std::optional<calendar::Date>>(9),
                   r.Get<bool>(10),
                   r.Get<bool>(11),
                   r.Get<std::int64_t>(12),
                   r.Get<Instant>(13),
                   r.Get<Instant>(14),
                   r.Get<std::optional<std::string>>(15),
                   r.Get<std::optional<std::string>>(16),
                   r.Get<std::optional<std::string>>(17),
                   r.Get<JSON>(18),
                   r.Get<JSON>(19),
                   r.Get<JSON>(20),
                   r.Get<JSON>(21),
                   r.Get<std::string>(22),
                   r.Get<JSON>(23),
                   r.Get<std::optional<std::string>>(24)};
}

// Seasons and rate periods reuse the value and scan functions declared elsewhere in the store, so
// their kColumns must keep the order those functions use.
Args PricingTable<Season>::ArgsOf(const Season& r) { return SeasonArgs(r); }
Season PricingTable<Season>::Scan(const Row& r) { return ScanSeason(r); }
Args PricingTable<RatePeriod>::ArgsOf(const RatePeriod& r) { return RatePeriodArgs(r); }
RatePeriod PricingTable<RatePeriod>::Scan(const Row& r) { return ScanRatePeriod(r); }
// Closure days have a Scan but no ArgsOf: the read templates work for them, while PricingInsert or
// PricingUpdateVersioned would not compile.
ClosureDay PricingTable<ClosureDay>::Scan(const Row& r) { return ScanClosureDay(r); }

namespace {

// Counts the rows of one season in a table that has establishment_id and season_id. Table and
// alias are formatted into the text, so they must be fixed names from the code; for "price_rules"
// and "pr" the condition reads pr.establishment_id = $1 AND pr.season_id = $2.
std::int64_t CountSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                         std::string_view alias, std::string_view season_id, std::string_view op) {
  scope.MustBeValid();
  // An id that cannot name a row answers 0 without a statement, since PostgreSQL would refuse it
  // as a uuid. The scope check stands before it and so runs for such ids too.
  if (!PlausibleID(season_id)) return 0;
  auto sql = fmt::format("SELECT COUNT(*) FROM {} AS {} WHERE {}.establishment_id = $1 AND {}.season_id = $2", table,
                         alias, alias, alias);
  return Read(op, [&] { return q.QueryOne(ctx, sql, {scope.ID(), season_id}).Get<std::int64_t>(0); });
}

}  // namespace

// This and the three reads below look for id and establishment together, so a row of another
// establishment is answered exactly like a missing one, with ErrNotFound.
PriceRule GetPriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<PriceRule>(ctx, q, scope, "pr", id, "get price rule");
}
FixedDurationPrice GetFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<FixedDurationPrice>(ctx, q, scope, "fp", id, "get fixed price");
}
PromoCode GetPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<PromoCode>(ctx, q, scope, "pc", id, "get promo code");
}
Agreement GetAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<Agreement>(ctx, q, scope, "ag", id, "get agreement");
}

// The caller raises row.Version and passes the version it read as expected. Having read version 4,
// it passes a row with version 5 and expected 4; if another writer has already stored 5, nothing
// matches and the answer is false. An id that cannot name a row also gives false.
bool UpdatePriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, PriceRule row,
                     std::int64_t expected) {
  return PricingUpdateVersioned(ctx, q, scope, expected, row, "update price rule");
}
bool UpdateFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, const FixedDurationPrice& row,
                      std::int64_t expected) {
  return PricingUpdateVersioned(ctx, q, scope, expected, row, "update fixed price");
}
// Does the work of PricingUpdateVersioned by hand, because that template writes every column of
// kColumns and would store the count of uses from the caller's older read.
bool UpdatePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PromoCode& row,
                     std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  auto args = PricingTable<PromoCode>::ArgsOf(row);
  // The scope decides the establishment; whatever row.EstablishmentID holds is ignored.
  args[1] = scope.ID();
  constexpr std::size_t kUses = 10;  // position of uses in the column list
  // ArgsOf gives 16 values and the column list below has 15, so the one for uses must go. Without
  // this, the count would land in stackable and each later value would be one column off.
  args.erase(args.begin() + kUses);
  return UpdateIfVersion(ctx, q, "update promo code", "promo_codes",
                         "id, establishment_id, code, description, action, conditions, valid_from, valid_to, max_uses, "
                         "max_uses_per_customer, stackable, active, version, created_at, updated_at",
                         std::move(args), expected);
}
bool UpdateAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Agreement& row,
                     std::int64_t expected) {
  return PricingUpdateVersioned(ctx, q, scope, expected, row, "update agreement");
}

// The deletes answer nothing on success and throw ErrNotFound when no row was removed, so deleting
// the same id twice fails the second time.
void DeletePriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  PricingDeleteScoped<PriceRule>(ctx, q, scope, id, "delete price rule");
}
void DeleteFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  PricingDeleteScoped<FixedDurationPrice>(ctx, q, scope, id, "delete fixed price");
}
void DeletePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  PricingDeleteScoped<PromoCode>(ctx, q, scope, id, "delete promo code");
}
void DeleteAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  PricingDeleteScoped<Agreement>(ctx, q, scope, id, "delete agreement");
}

// The inserts take the row by reference because they set its EstablishmentID from the scope. ID,
// Version and the timestamps are written as the caller filled them in.
void InsertPriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, PriceRule& row) {
  PricingInsert(ctx, q, scope, row, "insert price rule");
}
void InsertFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, FixedDurationPrice& row) {
  PricingInsert(ctx, q, scope, row, "insert fixed price");
}
void InsertPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, PromoCode& row) {
  PricingInsert(ctx, q, scope, row, "insert promo code");
}
void InsertAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, Agreement& row) {
  PricingInsert(ctx, q, scope, row, "insert agreement");
}

std::int64_t NextPriceRuleSeq(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  // MAX over no rows still returns one row, holding NULL, hence the optional. With seq values 1, 2
  // and 7 the answer is 8: gaps are not filled, but the number of a deleted highest rule is given
  // out again.
  auto max = Read("next price rule seq", [&] {
    return q.QueryOne(ctx, "SELECT MAX(pr.seq) FROM price_rules AS pr WHERE pr.establishment_id = $1", {scope.ID()})
        .Get<std::optional<std::int64_t>>(0);
  });
  return max ? *max + 1 : 1;
}

// The typed code is trimmed and its ASCII letters lowered before it is bound, so " Mare10 " is
// looked up as "mare10". Inactive or expired codes are found too; judging them is left to the
// caller.
PromoCode GetPromoCodeByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code) {
  scope.MustBeValid();
  // The database lowers both sides, so letters beyond ASCII compare the same way the unique key does.
  return PricingReadFirst<PromoCode>(ctx, q, "get promo code by code",
                              PricingSelect<PromoCode>("pc") + " AND lower(pc.code) = lower($2) LIMIT 1",
                              {scope.ID(), ToLowerASCII(TrimSpace(code))});
}

// Filters that are given take the next free placeholder after the establishment's $1: season and
// stage become $2 and $3, stage alone becomes $2. The cursor is checked before the filters, so a
// bad cursor throws even when the season id would give an empty page.
Page<PriceRule> ListPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view season_id, std::string_view stage, std::string_view target_type,
                               std::string_view cursor, int limit) {
  return PricingListPage<PriceRule>(ctx, q, scope, "pr",
                             {{"season_id", PricingGiven(season_id)}, {"stage", PricingGiven(stage)}, {"target_type", PricingGiven(target_type)}},
                             cursor, limit, "list price rules");
}

// Both filters are id columns, so a season or pack id that cannot name a row ends in an empty page
// without a statement.
Page<FixedDurationPrice> ListFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view season_id, std::string_view pack_id,
                                         std::string_view cursor, int limit) {
  return PricingListPage<FixedDurationPrice>(ctx, q, scope, "fp", {{"season_id", PricingGiven(season_id)}, {"pack_id", PricingGiven(pack_id)}},
                                      cursor, limit, "list fixed prices");
}

// The flag has three states: absent lists all codes, true the active ones and false only the
// inactive ones.
Page<PromoCode> ListPromoCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::optional<bool> active, std::string_view cursor, int limit) {
  return PricingListPage<PromoCode>(ctx, q, scope, "pc", {{"active", PricingGiven(active)}}, cursor, limit, "list promo codes");
}

Page<Agreement> ListAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::optional<bool> active, std::string_view cursor, int limit) {
  return PricingListPage<Agreement>(ctx, q, scope, "ag", {{"active", PricingGiven(active)}}, cursor, limit, "list agreements");
}

// The order by id settles rules with equal seq, which can occur because NextPriceRuleSeq reserves
// nothing. This keeps the order the same from one read to the next.
std::vector<PriceRule> ListSeasonPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view season_id) {
  scope.MustBeValid();
  if (!PlausibleID(season_id)) return {};
  return PricingReadRows<PriceRule>(ctx, q, "list season price rules",
                             PricingSelect<PriceRule>("pr") + " AND pr.season_id = $2 ORDER BY pr.seq ASC, pr.id ASC",
                             {scope.ID(), season_id});
}

// These rows have no sequence number, so the id alone gives a stable order.
std::vector<FixedDurationPrice> ListSeasonFixedPrices(const Context& ctx, Querier& q,
                                                      const EstablishmentScope& scope, std::string_view season_id) {
  scope.MustBeValid();
  if (!PlausibleID(season_id)) return {};
  return PricingReadRows<FixedDurationPrice>(ctx, q, "list season fixed prices",
                                      PricingSelect<FixedDurationPrice>("fp") + " AND fp.season_id = $2 ORDER BY fp.id ASC",
                                      {scope.ID(), season_id});
}

// Counts inactive rules as well, so the number agrees with the rows ListSeasonPriceRules returns
// for the same season.
std::int64_t CountSeasonPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view season_id) {
  return CountSeason(ctx, q, scope, "price_rules", "pr", season_id, "count price rules");
}

std::int64_t CountSeasonFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view season_id) {
  return CountSeason(ctx, q, scope, "fixed_duration_prices", "fp", season_id, "count fixed prices");
}

Season PricingGetSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<Season>(ctx, q, scope, "sn", id, "pricing get season");
}

// The statement has no ORDER BY, so LIMIT 1 gives a definite row only while an establishment has
// at most one season per year.
Season PricingSeasonByYear(const Context& ctx, Querier& q, const EstablishmentScope& scope, int year) {
  scope.MustBeValid();
  return PricingReadFirst<Season>(ctx, q, "pricing season by year", PricingSelect<Season>("sn") + " AND sn.year = $2 LIMIT 1",
                           {scope.ID(), year});
}

// The day is bound twice, once against each end of the season. For a season from 2026-05-01 to
// 2026-09-30 both of those days match and 2026-10-01 does not. If the 2025 season ran on to
// 2026-05-10, 2026-05-05 would fall in both and the 2026 one is returned.
Season PricingSeasonForDate(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day) {
  scope.MustBeValid();
  return PricingReadFirst<Season>(
      ctx, q, "pricing season for date",
      PricingSelect<Season>("sn") + " AND sn.opens_on <= $2 AND sn.closes_on >= $3 ORDER BY sn.year DESC LIMIT 1",
      {scope.ID(), day, day});
}

void PricingInsertSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season& row) {
  PricingInsert(ctx, q, scope, row, "pricing insert season");
}

// An unusable season id gives an empty list, the same answer as a season without periods, so the
// result does not tell whether the season exists.
std::vector<RatePeriod> PricingListRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view season_id) {
  scope.MustBeValid();
  if (!PlausibleID(season_id)) return {};
  return PricingReadRows<RatePeriod>(ctx, q, "pricing list rate periods",
                              PricingSelect<RatePeriod>("rp") +
                                  " AND rp.season_id = $2 ORDER BY rp.sort_order ASC, rp.code ASC",
                              {scope.ID(), season_id});
}

void PricingInsertRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod& row) {
  PricingInsert(ctx, q, scope, row, "pricing insert rate period");
}

// Passing the same day twice asks about that single day; a first day after the last matches
// nothing and gives an empty list.
std::vector<ClosureDay> PricingListClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  return PricingReadRows<ClosureDay>(ctx, q, "pricing list closure days",
                              PricingSelect<ClosureDay>("cd") + " AND cd.date >= $2 AND cd.date <= $3 ORDER BY cd.date ASC",
                              {scope.ID(), first, last});
}

namespace {

// Runs a finished statement for row types that have no PricingTable. The caller supplies the scan
// function, which must read the columns in the order the statement selects them.
template <class T, class Scan>
std::vector<T> PricingList(const Context& ctx, Querier& q, std::string_view op, const std::string& sql,
                           const Args& args, Scan scan) {
  return Read(op, [&] { return Collect<T>(ctx, q, sql, args, scan); });
}

}  // namespace

// PackColumns and ScanPack belong together: the first fixes the column order that the second
// reads. The order by code settles packs with equal sort order.
std::vector<Pack> PricingListPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return PricingList<Pack>(ctx, q, "pricing list packs",
                           "SELECT " + PackColumns("pa") +
                               " FROM packs AS pa WHERE pa.establishment_id = $1 ORDER BY pa.sort_order ASC, pa.code ASC",
                           {scope.ID()}, ScanPack);
}

std::vector<Extra> PricingListExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return PricingList<Extra>(
      ctx, q, "pricing list extras",
      "SELECT " + ExtraColumns("ex") +
          " FROM extras AS ex WHERE ex.establishment_id = $1 ORDER BY ex.sort_order ASC, ex.code ASC",
      {scope.ID()}, ScanExtra);
}

std::vector<Zone> PricingListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return PricingList<Zone>(ctx, q, "pricing list zones",
                           "SELECT " + ZoneColumns("z") +
                               " FROM zones AS z WHERE z.establishment_id = $1 ORDER BY z.sort_order ASC, z.code ASC",
                           {scope.ID()}, ScanZone);
}

// Ids that are unknown or belong to another establishment are left out without an error. The
// result can therefore be shorter than ids and does not follow its order, so match spots by id and
// not by position.
std::vector<Spot> PricingListSpotsByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto wanted = rows::DistinctIDs(ids);
  // PostgreSQL does not accept an empty IN list, so this must return before the statement is
  // built.
  if (wanted.empty()) return {};
  // The establishment id has to go in first to be $1; AppendIn then adds the ids behind it and
  // returns the text for the IN list.
  Args args{scope.ID()};
  auto in = rows::AppendIn(args, wanted);
  return PricingList<Spot>(ctx, q, "pricing list spots",
                           "SELECT " + SpotColumns("sp") + " FROM spots AS sp WHERE sp.establishment_id = $1 AND sp.id IN (" +
                               in + ") ORDER BY sp.id ASC",
                           args, ScanSpot);
}

}  // namespace velmora::store
