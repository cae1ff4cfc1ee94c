#pragma once
// A season's price list as rows: price rules, fixed-duration prices, promo codes and agreements,
// plus the season reads the price engine needs. Plain statements inside the caller's transaction;
// the JSON columns are kept raw, the engine and the pricing configuration own their shapes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/catalog.h"
#include "store/collect.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/json.h"
#include "store/mapping.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/seasons.h"

namespace velmora::store {

struct PriceRule {
  std::string ID;
  std::string EstablishmentID;
  std::string SeasonID;
  std::string Name;
  std::string TargetType;              // "pack" or "extra"
  std::vector<std::string> TargetIDs;  // NULL in the column when empty
  JSON Conditions;
  JSON Action;
  int Priority = 0;
  std::string Stage;  // "base", "modifier" or "discount"
  bool Stackable = false;
  bool Active = true;
  std::int64_t Seq = 0;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct FixedDurationPrice {
  std::string ID;
  std::string EstablishmentID;
  std::string SeasonID;
  std::string PackID;
  std::string Formula;  // "week", "fortnight", "month" or "season"
  std::string PriceCategory;
  std::optional<std::string> RatePeriodCode;  // absent: the whole season
  std::int64_t Amount = 0;                    // cents
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct PromoCode {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;  // kept in the case it was written; unique per establishment ignoring case
  std::string Description;
  JSON Action;
  JSON Conditions;
  std::optional<calendar::Date> ValidFrom;
  std::optional<calendar::Date> ValidTo;
  std::optional<int> MaxUses;
  std::optional<int> MaxUsesPerCustomer;
  int Uses = 0;
  bool Stackable = false;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct Agreement {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> Code;
  std::string Name;
  std::string PartnerName;
  std::string Notes;
  JSON Action;
  JSON Conditions;
  std::optional<calendar::Date> ValidFrom;
  std::optional<calendar::Date> ValidTo;
  bool Stackable = false;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::optional<std::string> Target;  // absent: individual customers
  std::optional<std::string> PartnerID;
  std::optional<std::string> CustomerCategoryID;
  JSON PackPrices;
  JSON Scope;
  JSON SeasonIDs;
  JSON Quota;  // empty: no quota
  std::string Requirement;
  JSON Channels;
  std::optional<std::string> RegisterCategory;
};

// The id cursor of a list of uuid rows: a decoded id that cannot be a row id was not written by
// us and is ErrInvalidCursor, before PostgreSQL would refuse it as a uuid.
std::string DecodeRowCursor(std::string_view cursor);

// How each row type maps onto its table; specialised by the row's file.
template <class T>
struct PricingTable;

template <>
struct PricingTable<PriceRule> {
  static constexpr std::string_view kTable = "price_rules";
  static constexpr std::string_view kColumns =
      "id, establishment_id, season_id, name, target_type, target_ids, conditions, action, priority, stage, "
      "stackable, active, seq, version, created_at, updated_at";
  static Args ArgsOf(const PriceRule& r);
  static PriceRule Scan(const Row& r);
};
template <>
struct PricingTable<FixedDurationPrice> {
  static constexpr std::string_view kTable = "fixed_duration_prices";
  static constexpr std::string_view kColumns =
      "id, establishment_id, season_id, pack_id, formula, price_category, rate_period_code, amount, version, "
      "created_at, updated_at";
  static Args ArgsOf(const FixedDurationPrice& r);
  static FixedDurationPrice Scan(const Row& r);
};
template <>
struct PricingTable<PromoCode> {
  static constexpr std::string_view kTable = "promo_codes";
  static constexpr std::string_view kColumns =
      "id, establishment_id, code, description, action, conditions, valid_from, valid_to, max_uses, "
      "max_uses_per_customer, uses, stackable, active, version, created_at, updated_at";
  static Args ArgsOf(const PromoCode& r);
  static PromoCode Scan(const Row& r);
};
template <>
struct PricingTable<Agreement> {
  static constexpr std::string_view kTable = "agreements";
  static constexpr std::string_view kColumns =
      "id, establishment_id, code, name, partner_name, notes, action, conditions, valid_from, valid_to, stackable, "
      "active, version, created_at, updated_at, target, partner_id, customer_category_id, pack_prices, scope, "
      "season_ids, quota, requirement, channels, register_category";
  static Args ArgsOf(const Agreement& r);
  static Agreement Scan(const Row& r);
};
template <>
struct PricingTable<Season> {
  static constexpr std::string_view kTable = "seasons";
  static constexpr std::string_view kColumns =
      "id, establishment_id, year, opens_on, closes_on, status, version, created_at, updated_at";
  static Args ArgsOf(const Season& r);
  static Season Scan(const Row& r);
};
template <>
struct PricingTable<RatePeriod> {
  static constexpr std::string_view kTable = "rate_periods";
  static constexpr std::string_view kColumns =
      "id, establishment_id, season_id, code, name, color, ranges, sort_order, version, created_at, updated_at";
  static Args ArgsOf(const RatePeriod& r);
  static RatePeriod Scan(const Row& r);
};
template <>
struct PricingTable<ClosureDay> {
  static constexpr std::string_view kTable = "closure_days";
  static constexpr std::string_view kColumns = "id, establishment_id, date, slots, reason, version, created_at, updated_at";
  static ClosureDay Scan(const Row& r);
};

// The three row operations every configuration table of the price list shares, plus its insert.

// The row of the scope's establishment with that id; ErrNotFound (bare) when there is none.
template <class T>
T PricingGetScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view alias,
                   std::string_view id, std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = "SELECT " + QualifiedColumns(alias, PricingTable<T>::kColumns) + " FROM " +
             std::string(PricingTable<T>::kTable) + " AS " + std::string(alias) + " WHERE " + std::string(alias) +
             ".id = $1 AND " + std::string(alias) + ".establishment_id = $2";
  return Read(op, [&] { return PricingTable<T>::Scan(q.QueryOne(ctx, sql, {id, scope.ID()})); });
}

// Writes every column of row where id, establishment and version (expected) match, through the
// shared versioned update (which keeps establishment_id and created_at); false when nothing matched.
template <class T>
bool PricingUpdateVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::int64_t expected,
                            const T& row, std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  auto args = PricingTable<T>::ArgsOf(row);
  args[1] = scope.ID();
  return UpdateIfVersion(ctx, q, op, PricingTable<T>::kTable, PricingTable<T>::kColumns, std::move(args), expected);
}

// ErrNotFound when no row of that id exists in the scope's establishment.
template <class T>
void PricingDeleteScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                         std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = "DELETE FROM " + std::string(PricingTable<T>::kTable) + " WHERE id = $1 AND establishment_id = $2";
  if (Write(op, [&] { return q.Exec(ctx, sql, {id, scope.ID()}); }) == 0) throw ErrNotFound;
}

// Writes every column of row under the scope's establishment (row.EstablishmentID is set, the
// caller sees it); absent values are NULL, so the table's defaults never apply.
template <class T>
void PricingInsert(const Context& ctx, Querier& q, const EstablishmentScope& scope, T& row, std::string_view op) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  auto args = PricingTable<T>::ArgsOf(row);
  auto sql = "INSERT INTO " + std::string(PricingTable<T>::kTable) + " (" + std::string(PricingTable<T>::kColumns) +
             ") VALUES (" + Placeholders(1, args.size()) + ")";
  Write(op, [&] { q.Exec(ctx, sql, args); });
}

// Statement pieces of the configuration tables' reads.

// "SELECT <alias.columns> FROM <table> AS <alias> WHERE <alias>.establishment_id = $1"
template <class T>
std::string PricingSelect(std::string_view alias) {
  return "SELECT " + QualifiedColumns(alias, PricingTable<T>::kColumns) + " FROM " + std::string(PricingTable<T>::kTable) +
         " AS " + std::string(alias) + " WHERE " + std::string(alias) + ".establishment_id = $1";
}

template <class T>
std::vector<T> PricingReadRows(const Context& ctx, Querier& q, std::string_view op, const std::string& sql, const Args& args) {
  return Read(op, [&] { return Collect<T>(ctx, q, sql, args, PricingTable<T>::Scan); });
}

template <class T>
T PricingReadFirst(const Context& ctx, Querier& q, std::string_view op, const std::string& sql, const Args& args) {
  return Read(op, [&] { return PricingTable<T>::Scan(q.QueryOne(ctx, sql, args)); });
}

// A filter of an id-ordered page: a given text adds "alias.column = $n".
struct PricingFilter {
  std::string_view column;
  std::optional<Value> value;
};

// The id-ordered page of a pricing list. An id filter that cannot name a row gives an empty page
// (PostgreSQL would refuse it as a uuid).
template <class T>
Page<T> PricingListPage(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view alias,
                 const std::vector<PricingFilter>& filters, std::string_view cursor, int limit, std::string_view op) {
  scope.MustBeValid();
  DecodeRowCursor(cursor);
  auto sql = PricingSelect<T>(alias);
  Args args{scope.ID()};
  for (const auto& f : filters) {
    if (!f.value) continue;
    if (f.column.ends_with("_id") && !PlausibleID(f.value->Text())) return {};
    args.push_back(*f.value);
    sql += " AND " + std::string(alias) + "." + std::string(f.column) + " = $" + std::to_string(args.size());
  }
  return PricingKeysetPage<T>(ctx, q, std::move(sql), std::move(args), alias, cursor, limit, PricingTable<T>::Scan,
                              [](const T& r) { return r.ID; }, op);
}

inline std::optional<Value> PricingGiven(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return Value(text);
}

inline std::optional<Value> PricingGiven(std::optional<bool> flag) {
  if (!flag) return std::nullopt;
  return Value(*flag);
}

PriceRule GetPriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
FixedDurationPrice GetFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
PromoCode GetPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Agreement GetAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// The record's Version is the new one; expected is the version that was read.
bool UpdatePriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, PriceRule row,
                     std::int64_t expected);
bool UpdateFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, const FixedDurationPrice& row,
                      std::int64_t expected);
// Leaves uses alone: bookings raise it without touching the version, and a configuration change
// made from an older read must not take those uses back.
bool UpdatePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PromoCode& row,
                     std::int64_t expected);
bool UpdateAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Agreement& row,
                     std::int64_t expected);

void DeletePriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
void DeleteFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
void DeletePromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
void DeleteAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// Every column is written, defaults of the table included; a unique violation is ErrConflict.
void InsertPriceRule(const Context& ctx, Querier& q, const EstablishmentScope& scope, PriceRule& row);
void InsertFixedPrice(const Context& ctx, Querier& q, const EstablishmentScope& scope, FixedDurationPrice& row);
void InsertPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, PromoCode& row);
void InsertAgreement(const Context& ctx, Querier& q, const EstablishmentScope& scope, Agreement& row);

// One more than the highest seq of the establishment's rules (every season), 1 when none. Not
// reserved: two calls before a write answer the same number.
std::int64_t NextPriceRuleSeq(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// The code as typed: blanks around it are dropped and letter case is ignored.
PromoCode GetPromoCodeByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code);

// Id-ordered pages; an empty text or an absent flag is no filter.
Page<PriceRule> ListPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view season_id, std::string_view stage, std::string_view target_type,
                               std::string_view cursor, int limit);
Page<FixedDurationPrice> ListFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view season_id, std::string_view pack_id,
                                         std::string_view cursor, int limit);
Page<PromoCode> ListPromoCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::optional<bool> active, std::string_view cursor, int limit);
Page<Agreement> ListAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::optional<bool> active, std::string_view cursor, int limit);

// A season's whole price list, not paged; inactive rows included.
// By seq, then id.
std::vector<PriceRule> ListSeasonPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view season_id);
std::vector<FixedDurationPrice> ListSeasonFixedPrices(const Context& ctx, Querier& q,
                                                      const EstablishmentScope& scope, std::string_view season_id);
std::int64_t CountSeasonPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view season_id);
std::int64_t CountSeasonFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view season_id);

// Season reads of the price engine; no status filter.
Season PricingGetSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Season PricingSeasonByYear(const Context& ctx, Querier& q, const EstablishmentScope& scope, int year);
// The season covering day (both ends); of two, the later year's.
Season PricingSeasonForDate(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day);
void PricingInsertSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season& row);
// By sort order, then code.
std::vector<RatePeriod> PricingListRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view season_id);
void PricingInsertRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod& row);
// Both days included, by date.
std::vector<ClosureDay> PricingListClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               calendar::Date first, calendar::Date last);


// Every row of the establishment, inactive ones included; by sort order, then code.
std::vector<Pack> PricingListPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Extra> PricingListExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Zone> PricingListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// The establishment's spots among ids, each once, by id; no statement for an empty list.
std::vector<Spot> PricingListSpotsByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       const std::vector<std::string>& ids);

}  // namespace velmora::store
