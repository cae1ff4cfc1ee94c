/*
 * Stores and reads the components, packs and extras of one establishment, and answers a few
 * look-ups on neighbouring tables such as pools and price rules. For each of the three row types,
 * one column list, one Scan function and one Args function agree on column order, and the public
 * functions pass these to shared templates and helpers that build the SQL. Queries are bound to
 * the establishment in the scope, so a row of another establishment looks the same as a missing
 * one. No state is kept between calls. Reads and deletes report a missing row by throwing
 * ErrNotFound, while updates return false.
 */
#include "store/catalog.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/seasons.h"

namespace velmora::store {
namespace {

// The order here is a contract: ScanComponent reads by position, ComponentArgs binds by position,
// and inserts and updates take their column names from this text. A column added or moved must
// change in all three places. The establishment must stay second, since UpdateScoped overwrites
// that value by index.
constexpr std::string_view kComponentColumns =
    "id, establishment_id, code, name, tracked, pool_id, version, created_at, updated_at";
// Nineteen columns, read by ScanPack as 0 to 18 and bound by PackArgs in the same order. Putting a
// new column anywhere but at the end shifts the index of each one after it.
constexpr std::string_view kPackColumns =
    "id, establishment_id, code, name, description, image, composition, requires_spot_kind, allowed_zone_ids, "
    "allowed_formulas, channels, max_per_booking, requires_approval, sort_order, active, vat_rate_bp, version, "
    "created_at, updated_at";
// Nineteen columns as well, but not the pack's positions: active is 12 here and 14 there, so
// indexes can't be copied from one Scan function to the other.
constexpr std::string_view kExtraColumns =
    "id, establishment_id, code, name, description, component_code, pricing_unit, max_quantity, attach_to, "
    "allowed_pack_ids, channels, sort_order, active, vat_rate_bp, version, created_at, updated_at, show_on_map, "
    "map_label";

// Empty lists of the "any" kind are stored as NULL.
Value ListOrNull(const std::vector<std::string>& v) { return v.empty() ? Value() : JSONText(v); }

// The braced list fills Component by position, so it depends on the order in which the struct
// takes its values as well as on kComponentColumns.
Component ScanComponent(const Row& r) {
  return Component{r.Get<std::string>(0),
                   r.Get<std::string>(1),
                   r.Get<std::string>(2),
                   FromJSONColumn<I18nText>(r.At(3)),
                   r.Get<bool>(4),
                   r.Get<std::optional<std::string>>(5),
                   r.Get<std::int64_t>(6),
                   r.Get<Instant>(7),
                   r.Get<Instant>(8)};
}

// Builds the values for both insert and update. The Version bound here is the one carried by the
// row to write; the version an update expects to find travels separately.
Args ComponentArgs(const Component& c) {
  return {c.ID, c.EstablishmentID, c.Code, JSONText(c.Name), c.Tracked, c.PoolID, c.Version, c.CreatedAt,
          c.UpdatedAt};
}

}  // namespace

// Counts from column 0, so a query that joins other tables must select PackColumns first and its
// own columns after them. Unlike ScanComponent, it sits outside the unnamed namespace and can be
// linked from other source files.
Pack ScanPack(const Row& r) {
  Pack p;
  p.ID = r.Get<std::string>(0);
  p.EstablishmentID = r.Get<std::string>(1);
  p.Code = r.Get<std::string>(2);
  p.Name = FromJSONColumn<I18nText>(r.At(3));
  p.Description = FromJSONColumn<I18nText>(r.At(4));
  p.Image = r.Get<std::optional<std::string>>(5);
  p.Composition = FromJSONColumn<std::map<std::string, std::int64_t>>(r.At(6));
  // PackArgs writes this list and the next as NULL when they are empty, so FromJSONColumn can meet
  // a NULL here. The formulas and channels below are written as JSON even when empty.
  p.RequiresSpotKind = FromJSONColumn<std::vector<std::string>>(r.At(7));
  p.AllowedZoneIDs = FromJSONColumn<std::vector<std::string>>(r.At(8));
  p.AllowedFormulas = FromJSONColumn<std::vector<std::string>>(r.At(9));
  p.Channels = FromJSONColumn<std::vector<std::string>>(r.At(10));
  p.MaxPerBooking = r.Get<int>(11);
  p.RequiresApproval = r.Get<bool>(12);
  p.SortOrder = r.Get<int>(13);
  p.Active = r.Get<bool>(14);
  p.VATRateBP = r.Get<std::optional<std::int64_t>>(15);
  p.Version = r.Get<std::int64_t>(16);
  p.CreatedAt = r.Get<Instant>(17);
  p.UpdatedAt = r.Get<Instant>(18);
  return p;
}

namespace {

// Only the spot kinds and zone ids go through ListOrNull. Swapping JSONText and ListOrNull on a
// list would change what an empty one looks like in the table, and with it the result of queries
// that test for NULL.
Args PackArgs(const Pack& p) {
  return {p.ID,
          p.EstablishmentID,
          p.Code,
          JSONText(p.Name),
          JSONText(p.Description),
          p.Image,
          JSONText(p.Composition),
          ListOrNull(p.RequiresSpotKind),
          ListOrNull(p.AllowedZoneIDs),
          JSONText(p.AllowedFormulas),
          JSONText(p.Channels),
          p.MaxPerBooking,
          p.RequiresApproval,
          p.SortOrder,
          p.Active,
          p.VATRateBP,
          p.Version,
          p.CreatedAt,
          p.UpdatedAt};
}

}  // namespace

// Like ScanPack, it expects the extra's columns at the start of the row. The two map fields come
// after the timestamps, at 17 and 18.
Extra ScanExtra(const Row& r) {
  Extra e;
  e.ID = r.Get<std::string>(0);
  e.EstablishmentID = r.Get<std::string>(1);
  e.Code = r.Get<std::string>(2);
  e.Name = FromJSONColumn<I18nText>(r.At(3));
  e.Description = FromJSONColumn<I18nText>(r.At(4));
  e.ComponentCode = r.Get<std::optional<std::string>>(5);
  e.PricingUnit = r.Get<std::string>(6);
  e.MaxQuantity = r.Get<int>(7);
  e.AttachTo = r.Get<std::string>(8);
  e.AllowedPackIDs = FromJSONColumn<std::vector<std::string>>(r.At(9));
  e.Channels = FromJSONColumn<std::vector<std::string>>(r.At(10));
  e.SortOrder = r.Get<int>(11);
  e.Active = r.Get<bool>(12);
  e.VATRateBP = r.Get<std::optional<std::int64_t>>(13);
  e.Version = r.Get<std::int64_t>(14);
  e.CreatedAt = r.Get<Instant>(15);
  e.UpdatedAt = r.Get<Instant>(16);
  e.ShowOnMap = r.Get<bool>(17);
  e.MapLabel = r.Get<std::string>(18);
  return e;
}

// Gives the pack's columns under the alias of the caller's query, in the order ScanPack reads
// them, so that names such as id stay unambiguous in a join.
std::string PackColumns(std::string_view alias) { return QualifiedColumns(alias, kPackColumns); }
std::string ExtraColumns(std::string_view alias) { return QualifiedColumns(alias, kExtraColumns); }

namespace {

// The allowed pack ids become NULL when empty, while an empty channel list is still written as
// JSON.
Args ExtraArgs(const Extra& e) {
  return {e.ID,
          e.EstablishmentID,
          e.Code,
          JSONText(e.Name),
          JSONText(e.Description),
          e.ComponentCode,
          e.PricingUnit,
          e.MaxQuantity,
          e.AttachTo,
          ListOrNull(e.AllowedPackIDs),
          JSONText(e.Channels),
          e.SortOrder,
          e.Active,
          e.VATRateBP,
          e.Version,
          e.CreatedAt,
          e.UpdatedAt,
          e.ShowOnMap,
          e.MapLabel};
}

// The table, alias and column texts are pasted into the SQL, so they must be constants from this
// code and never input; only the id and the establishment are bound as parameters. An id that
// fails PlausibleID is answered as not found without a query.
template <class T, class Scan>
T GetScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
            std::string_view alias, std::string_view columns, std::string_view id, std::string_view op, Scan scan) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = fmt::format("SELECT {} FROM {} {} WHERE {}.id = $1 AND {}.establishment_id = $2",
                         QualifiedColumns(alias, columns), table, alias, alias, alias);
  return Read(op, [&] { return scan(q.QueryOne(ctx, sql, {id, scope.ID()})); });
}

// Refuses a row whose establishment differs from the scope's, where UpdateScoped replaces the
// value instead. The args must match the column list in number and order.
void InsertScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                  std::string_view columns, std::string_view establishment_id, const Args& args, std::string_view op) {
  scope.MustBeValid();
  if (establishment_id != scope.ID()) throw errors::Error(fmt::format("store: {}: establishment mismatch", op));
  // The placeholder count comes from the column list, so for packs it runs from $1 to $19 and
  // follows when a column is added.
  auto sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, Placeholders(1, ColumnCount(columns)));
  Write(op, [&] { q.Exec(ctx, sql, args); });
}

// Takes args by value because it changes them before passing them on. The id parameter serves only
// the plausibility check; UpdateIfVersion receives the row's id as the first of the args.
bool UpdateScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                  std::string_view columns, Args args, std::string_view id, std::int64_t expected,
                  std::string_view op) {
  scope.MustBeValid();
  // False rather than ErrNotFound, so callers of an update have one result to test for a row that
  // wasn't written.
  if (!PlausibleID(id)) return false;
  args[1] = scope.ID();  // the row is matched in the scope's establishment, never moved to another
  return UpdateIfVersion(ctx, q, op, table, columns, std::move(args), expected);
}

// Takes no expected version, so the row goes whatever version it has reached since the caller read
// it.
void DeleteScoped(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                  std::string_view id, std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = fmt::format("DELETE FROM {} WHERE id = $1 AND establishment_id = $2", table);
  // The affected row count tells a missing or foreign row from a deleted one. The throw stands
  // outside Write, so this ErrNotFound doesn't pass through its error handling.
  if (Write(op, [&] { return q.Exec(ctx, sql, {id, scope.ID()}); }) == 0) throw ErrNotFound;
}

// Loads the whole result into memory, without a limit. The order text is pasted into the SQL and
// must use the same alias as the one passed in.
template <class T, class Scan>
std::vector<T> ListAll(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                       std::string_view alias, std::string_view columns, std::string_view order, std::string_view op,
                       Scan scan) {
  scope.MustBeValid();
  auto sql = fmt::format("SELECT {} FROM {} {} WHERE {}.establishment_id = $1 ORDER BY {}", QualifiedColumns(alias, columns),
                         table, alias, alias, order);
  return errors::Prefixed(fmt::format("store: {}", op), [&] {
    std::vector<T> out;
    auto rows = q.Query(ctx, sql, {scope.ID()});
    while (auto r = rows.Next()) out.push_back(scan(*r));
    return out;
  });
}

// Builds the query only up to its WHERE conditions and leaves cursor, limit and the page itself to
// CatalogKeysetPage.
template <class T, class Scan>
Page<T> ListActiveFiltered(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                           std::string_view alias, std::string_view columns, std::optional<bool> active,
                           std::string_view cursor, int limit, std::string_view op, Scan scan) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto sql = fmt::format("SELECT {} FROM {} {} WHERE {}.establishment_id = $1", QualifiedColumns(alias, columns), table,
                         alias, alias);
  // No value means no filter, while false selects only the inactive rows. The $2 is right because
  // args holds just the establishment at this point; a condition added before this one would have
  // to renumber it.
  if (active) {
    args.emplace_back(*active);
    sql += fmt::format(" AND {}.active = $2", alias);
  }
  // The lambda hands over a row's id, and the alias lets further conditions name the same table.
  return CatalogKeysetPage<T>(ctx, q, std::move(sql), std::move(args), alias, cursor, limit, scan,
                              [](const T& t) { return t.ID; }, op);
}

// The look-ups name only the catalog's own tables; anything else never reaches SQL.
constexpr std::array<std::string_view, 6> kIDTables{"components", "extras", "packs", "pools", "spots", "zones"};

}  // namespace

Component GetComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetScoped<Component>(ctx, q, scope, "components", "cp", kComponentColumns, id, "get component",
                              ScanComponent);
}

Pack GetPack(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetScoped<Pack>(ctx, q, scope, "packs", "pa", kPackColumns, id, "get pack", ScanPack);
}

Extra GetExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetScoped<Extra>(ctx, q, scope, "extras", "ex", kExtraColumns, id, "get extra", ScanExtra);
}

// The row must already carry the scope's establishment, or the insert throws before any SQL runs.
void InsertComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Component& row) {
  InsertScoped(ctx, q, scope, "components", kComponentColumns, row.EstablishmentID, ComponentArgs(row),
               "insert component");
}

void InsertPack(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pack row) {
  InsertScoped(ctx, q, scope, "packs", kPackColumns, row.EstablishmentID, PackArgs(row), "insert pack");
}

void InsertExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, Extra row) {
  InsertScoped(ctx, q, scope, "extras", kExtraColumns, row.EstablishmentID, ExtraArgs(row), "insert extra");
}

// The row's own EstablishmentID has no effect here, since the scope's replaces it.
bool UpdateComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Component& row,
                     std::int64_t expected) {
  return UpdateScoped(ctx, q, scope, "components", kComponentColumns, ComponentArgs(row), row.ID, expected,
                      "update component");
}

bool UpdatePack(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pack row, std::int64_t expected) {
  return UpdateScoped(ctx, q, scope, "packs", kPackColumns, PackArgs(row), row.ID, expected, "update pack");
}

bool UpdateExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, Extra row, std::int64_t expected) {
  return UpdateScoped(ctx, q, scope, "extras", kExtraColumns, ExtraArgs(row), row.ID, expected, "update extra");
}

// Doesn't look for rows that still use the component. Pools refer to it by code, not by id, and
// CatalogPoolsUsingComponent counts them in a separate call.
void DeleteComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  DeleteScoped(ctx, q, scope, "components", id, "delete component");
}

void DeletePack(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  DeleteScoped(ctx, q, scope, "packs", id, "delete pack");
}

void DeleteExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  DeleteScoped(ctx, q, scope, "extras", id, "delete extra");
}

// Passes no active filter because components have no such column. Limit comes before cursor here,
// the reverse of ListPacks and ListExtras.
Page<Component> ListComponents(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               std::string_view cursor) {
  return ListActiveFiltered<Component>(ctx, q, scope, "components", "cp", kComponentColumns, std::nullopt, cursor,
                                       limit, "list components", ScanComponent);
}

Page<Pack> ListPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::optional<bool> active,
                     std::string_view cursor, int limit) {
  return ListActiveFiltered<Pack>(ctx, q, scope, "packs", "pa", kPackColumns, active, cursor, limit, "list packs",
                                  ScanPack);
}

Page<Extra> ListExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::optional<bool> active,
                       std::string_view cursor, int limit) {
  return ListActiveFiltered<Extra>(ctx, q, scope, "extras", "ex", kExtraColumns, active, cursor, limit,
                                   "list extras", ScanExtra);
}

std::vector<Component> ListAllComponents(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return ListAll<Component>(ctx, q, scope, "components", "cp", kComponentColumns, "cp.code ASC",
                            "list all components", ScanComponent);
}

// The code settles equal sort orders: packs b and a at 1 and z at 0 come out as z, a, b.
std::vector<Pack> ListAllPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return ListAll<Pack>(ctx, q, scope, "packs", "pa", kPackColumns, "pa.sort_order ASC, pa.code ASC",
                       "list all packs", ScanPack);
}

std::vector<Extra> ListAllExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return ListAll<Extra>(ctx, q, scope, "extras", "ex", kExtraColumns, "ex.sort_order ASC, ex.code ASC",
                        "list all extras", ScanExtra);
}

// Returns those of the given ids that exist in the establishment, each once and in no promised
// order. Missing, foreign and implausible ids are simply left out, so a caller finds them by
// comparing the result with its own list.
std::vector<std::string> CatalogExistingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view table, const std::vector<std::string>& ids,
                                            std::string_view op) {
  scope.MustBeValid();
  // The table name is pasted into the SQL, so it is checked against the fixed list first. A miss
  // is a programming error, hence logic_error and not a result.
  if (std::ranges::find(kIDTables, table) == kIDTables.end())
    throw std::logic_error(fmt::format("store: {}: unknown table {}", op, table));
  std::vector<std::string> plausible;
  // Removing duplicates up front matters across batches: the same id in two of them would be
  // returned twice. The search is linear, so the cost grows with the square of the number of
  // distinct ids.
  for (const auto& id : ids)
    if (PlausibleID(id) && std::ranges::find(plausible, id) == plausible.end()) plausible.push_back(id);
  std::vector<std::string> out;
  // Batches keep within both engines' parameter limits.
  constexpr std::size_t kBatch = 400;
  // With 900 ids the batches start at 0, 400 and 800 and hold 400, 400 and 100. An empty list runs
  // no query, so IN never gets an empty list.
  for (std::size_t at = 0; at < plausible.size(); at += kBatch) {
    auto n = std::min(kBatch, plausible.size() - at);
    Args args{scope.ID()};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(plausible[at + i]);
    // The ids start at $2 because $1 is the establishment; three ids give $2, $3 and $4.
    auto sql = fmt::format("SELECT t.id FROM \"{}\" AS t WHERE t.establishment_id = $1 AND t.id IN ({})", table,
                           Placeholders(2, n));
    errors::Prefixed(fmt::format("store: {}", op), [&] {
      auto rows = q.Query(ctx, sql, args);
      while (auto r = rows.Next()) out.push_back(r->Get<std::string>(0));
    });
  }
  return out;
}

std::int64_t CatalogPoolsUsingComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view component_code) {
  scope.MustBeValid();
  return errors::Prefixed("store: catalog pools using component", [&] {
    // COUNT without grouping yields exactly one row, so no pools means 0 and not a missing row.
    return q
        .QueryOne(ctx, "SELECT COUNT(*) FROM pools pl WHERE pl.establishment_id = $1 AND pl.component_code = $2",
                  {scope.ID(), component_code})
        .Get<std::int64_t>(0);
  });
}

// Gives one list per price rule of the target type, not merged and without saying which rule it
// came from. The same id can appear in several lists.
std::vector<std::vector<std::string>> CatalogPriceRuleTargets(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope,
                                                              std::string_view target_type) {
  scope.MustBeValid();
  std::vector<std::vector<std::string>> out;
  errors::Prefixed("store: catalog price rule targets", [&] {
    auto rows = q.Query(ctx,
                        "SELECT pr.id, pr.target_ids FROM price_rules pr WHERE pr.establishment_id = $1 AND "
                        "pr.target_type = $2 AND pr.target_ids IS NOT NULL",
                        {scope.ID(), target_type});
    while (auto r = rows.Next()) {
      auto ids = FromJSONColumn<std::vector<std::string>>(r->At(1));
      // The SQL drops NULL targets, but a stored empty array still passes it and is dropped here,
      // so callers see only rules that name at least one target.
      if (!ids.empty()) out.push_back(std::move(ids));
    }
  });
  return out;
}

// Asks only whether a price row exists, so it stops at the first one. An implausible id can't
// match and gives false without a query.
bool CatalogPackHasFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view pack_id) {
  scope.MustBeValid();
  if (!PlausibleID(pack_id)) return false;
  return errors::Prefixed("store: catalog pack fixed prices", [&] {
    return q
        .QueryRow(ctx,
                  "SELECT 1 FROM fixed_duration_prices fp WHERE fp.establishment_id = $1 AND fp.pack_id = $2 LIMIT 1",
                  {scope.ID(), pack_id})
        .has_value();
  });
}

// Returns the scopes as stored text, one per booking policy, and leaves parsing to the caller. A
// NULL scope becomes an empty JSON object, so the number of entries still equals the number of
// policies.
std::vector<std::string> CatalogPolicyScopes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::vector<std::string> out;
  errors::Prefixed("store: catalog policy scopes", [&] {
    auto rows =
        q.Query(ctx, "SELECT bp.id, bp.scope FROM booking_policies bp WHERE bp.establishment_id = $1", {scope.ID()});
    while (auto r = rows.Next()) out.push_back(r->At(1).IsNull() ? std::string("{}") : r->Get<std::string>(1));
  });
  return out;
}

}  // namespace velmora::store
