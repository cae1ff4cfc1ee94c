/*
 * Stores and loads maps, spots, decorations, zones and pools, with each statement tied to the
 * establishment of the scope. A column list per table drives its selects and inserts, and the
 * matching scan and argument code follows that list by position. Public calls check the scope
 * first and then the ids, before any SQL runs. Maps, zones and pools carry a version that their
 * versioned updates compare and raise; spots and decorations have none. No transaction is opened
 * here, so calls that belong together, such as LockZones and the writes after it, need one from
 * the caller.
 */
#include "store/mapping.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/seasons.h"

namespace velmora::store {

// nlohmann finds these conversion pairs by argument-dependent lookup, so they must stay in the
// namespace of their types and outside the anonymous one.
void to_json(nlohmann::json& j, const Shape& s) { j = nlohmann::json{{"type", s.Type}, {"w", s.W}, {"h", s.H}}; }
void from_json(const nlohmann::json& j, Shape& s) {
  // A missing member falls back to its default, so {"type":"x"} reads as width 0 and height 0. A
  // member of the wrong type still throws.
  s.Type = j.value("type", "");
  s.W = j.value("w", 0.0);
  s.H = j.value("h", 0.0);
}

void to_json(nlohmann::json& j, const OnlineQuota& q) { j = nlohmann::json{{"type", q.Type}, {"value", q.Value}}; }
void from_json(const nlohmann::json& j, OnlineQuota& q) {
  q.Type = j.value("type", "");
  // The typed zero makes value() return 64 bits; a plain 0 would make it read the member as int.
  q.Value = j.value("value", std::int64_t{0});
}

void to_json(nlohmann::json& j, const CapacityOverride& o) {
  j = nlohmann::json{{"from", o.From.String()}, {"to", o.To.String()}, {"capacity", o.Capacity}};
}
void from_json(const nlohmann::json& j, CapacityOverride& o) {
  // at() throws on a missing member, unlike the lenient reads above: a date range or capacity has
  // no sensible default.
  o.From = calendar::Date::Parse(j.at("from").get<std::string>());
  o.To = calendar::Date::Parse(j.at("to").get<std::string>());
  o.Capacity = j.at("capacity").get<std::int64_t>();
}

namespace {

constexpr std::string_view kMapColumns =
    "id, establishment_id, name, width, height, grid_size, background, sea_side, sort_order, version, created_at, "
    "updated_at";
// The order is a contract with ScanSpot and SpotArgs. online_excluded comes last, behind the
// timestamps, and must sit at index 20 in both.
constexpr std::string_view kSpotColumns =
    "id, establishment_id, map_id, zone_id, label, row_label, number, kind, asset, x, y, rotation, shape, capacity, "
    "max_extra, price_category_override, attributes, active, created_at, updated_at, online_excluded";
// asset and variant follow the timestamps, so ScanDecoration reads them at 11 and 12.
constexpr std::string_view kDecorationColumns =
    "id, establishment_id, map_id, kind, x, y, rotation, shape, label, created_at, updated_at, asset, variant";

// Databases cap the parameters of one statement. A full spot insert binds 200 x 21 = 4200, a full
// spot update 2 + 200 x 18 = 3602 and a full decoration insert 300 x 13 = 3900; recompute these
// when a column is added.
constexpr std::size_t kSpotBatch = 200;
constexpr std::size_t kDecorationBatch = 300;

// The name is parsed here, while the background stays raw JSON text for the caller to interpret.
Map ScanMap(const Row& r) {
  return Map{r.Get<std::string>(0), r.Get<std::string>(1), FromJSONColumn<I18nText>(r.At(2)),
             r.Get<int>(3),         r.Get<int>(4),         r.Get<int>(5),
             r.Get<JSON>(6),        r.Get<std::string>(7), r.Get<int>(8),
             r.Get<std::int64_t>(9), r.Get<Instant>(10),   r.Get<Instant>(11)};
}

}  // namespace

// Reads from index 0, so a query that joins other tables has to put SpotColumns first in its
// select list.
Spot ScanSpot(const Row& r) {
  Spot s;
  s.ID = r.Get<std::string>(0);
  s.EstablishmentID = r.Get<std::string>(1);
  s.MapID = r.Get<std::string>(2);
  s.ZoneID = r.Get<std::string>(3);
  s.Label = r.Get<std::string>(4);
  s.RowLabel = r.Get<std::string>(5);
  s.Number = r.Get<int>(6);
  s.Kind = r.Get<std::string>(7);
  s.Asset = r.Get<std::optional<std::string>>(8);
  s.X = r.Get<double>(9);
  s.Y = r.Get<double>(10);
  s.Rotation = r.Get<double>(11);
  // Shape, capacity, extras and attributes are JSON documents in the table and are parsed as the
  // row is read.
  s.Shape = FromJSONColumn<Shape>(r.At(12));
  s.Capacity = FromJSONColumn<std::map<std::string, std::int64_t>>(r.At(13));
  s.MaxExtra = FromJSONColumn<std::map<std::string, std::int64_t>>(r.At(14));
  s.PriceCategoryOverride = r.Get<std::optional<std::string>>(15);
  s.Attributes = FromJSONColumn<std::vector<std::string>>(r.At(16));
  s.Active = r.Get<bool>(17);
  s.CreatedAt = r.Get<Instant>(18);
  s.UpdatedAt = r.Get<Instant>(19);
  s.OnlineExcluded = r.Get<bool>(20);
  return s;
}

std::string SpotColumns(std::string_view alias) { return QualifiedColumns(alias, kSpotColumns); }

namespace {

// Appends to out instead of replacing it, because InsertBatches collects many rows in one argument
// list. It must add exactly as many values as kSpotColumns has names, in the same order.
void SpotArgs(const Spot& s, Args& out) {
  out.insert(out.end(), {s.ID, s.EstablishmentID, s.MapID, s.ZoneID, s.Label, s.RowLabel, s.Number, s.Kind, s.Asset,
                         s.X, s.Y, s.Rotation, JSONText(s.Shape), JSONText(s.Capacity), JSONText(s.MaxExtra),
                         s.PriceCategoryOverride, JSONText(s.Attributes), s.Active, s.CreatedAt, s.UpdatedAt,
                         s.OnlineExcluded});
}

MapDecoration ScanDecoration(const Row& r) {
  MapDecoration d;
  d.ID = r.Get<std::string>(0);
  d.EstablishmentID = r.Get<std::string>(1);
  d.MapID = r.Get<std::string>(2);
  d.Kind = r.Get<std::string>(3);
  d.X = r.Get<double>(4);
  d.Y = r.Get<double>(5);
  d.Rotation = r.Get<double>(6);
  d.Shape = FromJSONColumn<Shape>(r.At(7));
  // A NULL label stays an optional without a value, distinct from a label that has no texts.
  // LabelValue does the reverse when writing.
  if (!r.At(8).IsNull()) d.Label = FromJSONColumn<I18nText>(r.At(8));
  d.CreatedAt = r.Get<Instant>(9);
  d.UpdatedAt = r.Get<Instant>(10);
  d.Asset = r.Get<std::optional<std::string>>(11);
  d.Variant = r.Get<std::optional<std::string>>(12);
  return d;
}

Value LabelValue(const std::optional<I18nText>& label) { return label ? JSONText(*label) : Value(); }

void DecorationArgs(const MapDecoration& d, Args& out) {
  out.insert(out.end(), {d.ID, d.EstablishmentID, d.MapID, d.Kind, d.X, d.Y, d.Rotation, JSONText(d.Shape),
                         LabelValue(d.Label), d.CreatedAt, d.UpdatedAt, d.Asset, d.Variant});
}

template <class T, class Scan>
std::vector<T> ReadList(const Context& ctx, Querier& q, std::string_view sql, const Args& args,
                        std::string_view what, Scan scan) {
  // The whole result is held in memory, and no rows give an empty vector, not an error. A failure
  // carries the prefix "store: " plus what.
  return errors::Prefixed(fmt::format("store: {}", what), [&] {
    std::vector<T> out;
    auto rows = q.Query(ctx, sql, args);
    while (auto r = rows.Next()) out.push_back(scan(*r));
    return out;
  });
}

// Rows of one insert statement each, batch rows at a time.
template <class T, class ArgsOf>
void InsertBatches(const Context& ctx, Querier& q, std::string_view table, std::string_view columns,
                   const std::vector<T>& rows, std::size_t batch, std::string_view op, ArgsOf args_of) {
  auto width = ColumnCount(columns);
  // 450 spots with a batch of 200 become statements of 200, 200 and 50 rows; an empty vector runs
  // no statement. A later batch that fails does not undo earlier ones by itself.
  for (std::size_t at = 0; at < rows.size(); at += batch) {
    auto n = std::min(batch, rows.size() - at);
    // A fresh list per batch, since the placeholder numbers start again at $1 in each statement.
    Args args;
    args.reserve(n * width);
    std::string values;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) values += ", ";
      // Row i owns the numbers from i * width + 1. With 21 columns the first row uses $1 to $21
      // and the second $22 to $42, which matches the order in which args_of appends.
      values += "(" + Placeholders(i * width + 1, width) + ")";
      args_of(rows[at + i], args);
    }
    auto sql = fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, values);
    Write(op, [&] { q.Exec(ctx, sql, args); });
  }
}

// Drops ids that fail PlausibleID as well as repeats, keeping first-seen order: {a, b, a} becomes
// {a, b}. The search is linear per id, so the cost grows with the square of the list length.
std::vector<std::string> Plausible(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (PlausibleID(id) && std::ranges::find(out, id) == out.end()) out.push_back(id);
  return out;
}

// One id-ordered page of select ("... WHERE alias.establishment_id = $1"), narrowed to rows whose
// column equals filter when one is given.
template <class T, class Scan>
Page<T> FilteredPage(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string select,
                     std::string_view alias, std::string_view column, const std::optional<std::string>& filter,
                     std::string_view cursor, int limit, std::string_view op, Scan scan) {
  DecodeCursor(cursor);  // a bad cursor is refused before anything else
  // An implausible filter gives an empty page. Ignoring it instead would return the unfiltered
  // list.
  if (filter && !PlausibleID(*filter)) return {};
  Args args{scope.ID()};
  if (filter) {
    // The filter becomes $2 because the scope id is already $1. Alias and column are pasted into
    // the SQL as text, so they have to be constants from the code.
    args.emplace_back(*filter);
    select += fmt::format(" AND {}.{} = $2", alias, column);
  }
  // Rows are paged by id, hence the lambda that returns the id as the key of a row.
  return IDKeysetPage<T>(ctx, q, std::move(select), std::move(args), alias, cursor, MappingPageLimit(limit), scan,
                         [](const T& t) { return t.ID; }, op);
}

// The rows of select ("... WHERE alias.establishment_id = $1") whose column is one of ids; no
// statement for no ids.
template <class T, class Scan>
std::vector<T> ListIn(const Context& ctx, Querier& q, const EstablishmentScope& scope, const std::string& select,
                      std::string_view alias, std::string_view column, const std::vector<std::string>& ids,
                      std::string_view order, std::string_view what, Scan scan) {
  auto plausible = Plausible(ids);
  // Returning here also avoids an empty "IN ()", which PostgreSQL rejects as a syntax error.
  if (plausible.empty()) return {};
  Args args{scope.ID()};
  args.insert(args.end(), plausible.begin(), plausible.end());
  return ReadList<T>(ctx, q,
                     select + fmt::format(" AND {}.{} IN ({}) ORDER BY {}", alias, column,
                                          Placeholders(2, plausible.size()), order),
                     args, what, scan);
}

// Counts the spots per value of column in one grouped query. A key without matching spots has no
// entry in the result, so callers must read a missing key as zero.
std::map<std::string, std::int64_t> CountGrouped(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 bool active_only, std::string_view column,
                                                 const std::vector<std::string>& keys) {
  scope.MustBeValid();
  std::map<std::string, std::int64_t> out;
  auto ids = Plausible(keys);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  args.insert(args.end(), ids.begin(), ids.end());
  // With three ids the list takes $2 to $4 and the active flag $5, which is ids.size() + 2.
  auto sql = fmt::format("SELECT sp.{0} AS k, COUNT(*) AS n FROM spots sp WHERE sp.establishment_id = $1 AND sp.{0} "
                         "IN ({1}){2} GROUP BY sp.{0}",
                         column, Placeholders(2, ids.size()), active_only ? " AND sp.active = $" + std::to_string(ids.size() + 2) : "");
  // Pushed after the ids so that its position agrees with the number computed above.
  if (active_only) args.emplace_back(true);
  errors::Prefixed(fmt::format("store: count spots by {}", column), [&] {
    auto rows = q.Query(ctx, sql, args);
    while (auto r = rows.Next()) out[r->Get<std::string>(0)] = r->Get<std::int64_t>(1);
  });
  return out;
}

// Overwrites whatever the caller put there, so a spot cannot be inserted into an establishment
// other than the scope's.
void NormalizeSpot(const EstablishmentScope& scope, Spot& s) { s.EstablishmentID = scope.ID(); }

}  // namespace

// Takes the row by value: the establishment and the starting version set here do not reach the
// caller's copy.
void InsertMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, Map row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // Zero means that no version was chosen. UpdateMapVersioned later needs the stored number, so
  // the caller should expect 1.
  if (row.Version == 0) row.Version = 1;
  Write("insert map", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO maps ({}) VALUES ({})", kMapColumns, Placeholders(1, ColumnCount(kMapColumns))),
           {row.ID, row.EstablishmentID, JSONText(row.Name), row.Width, row.Height, row.GridSize, row.Background,
            row.SeaSide, row.SortOrder, row.Version, row.CreatedAt, row.UpdatedAt});
  });
}

Map GetMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  // The establishment is part of the condition, so an id that belongs to another one matches no
  // row.
  auto sql = fmt::format("SELECT {} FROM maps m WHERE m.id = $1 AND m.establishment_id = $2",
                         QualifiedColumns("m", kMapColumns));
  return Read("get map", [&] { return ScanMap(q.QueryOne(ctx, sql, {id, scope.ID()})); });
}

Page<Map> ListMaps(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                   std::string_view cursor) {
  scope.MustBeValid();
  return IDKeysetPage<Map>(ctx, q,
                           fmt::format("SELECT {} FROM maps m WHERE m.establishment_id = $1",
                                       QualifiedColumns("m", kMapColumns)),
                           {scope.ID()}, "m", cursor, MappingPageLimit(limit), ScanMap,
                           [](const Map& m) { return m.ID; }, "list maps");
}

// Optimistic update: the row is written if the stored version still equals expected. With expected
// 4 it stores 5 where the version is 4; a second writer that also read 4 now matches nothing and
// gets false. False also covers an unknown id, so the caller cannot tell the two apart from the
// result.
bool UpdateMapVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Map& row,
                        std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // row is the caller's object and is changed before the statement runs. After a false result it
  // holds expected + 1 although nothing was stored.
  row.Version = expected + 1;
  if (!PlausibleID(row.ID)) return false;
  return Write("update map", [&] {
    // The comparison and the write are one statement, which leaves no gap for another writer
    // between them. created_at is not among the columns set.
    return q.Exec(ctx,
                  "UPDATE maps SET name = $1, width = $2, height = $3, grid_size = $4, background = $5, sea_side = $6, "
                  "sort_order = $7, version = $8, updated_at = $9 WHERE id = $10 AND establishment_id = $11 AND "
                  "version = $12",
                  {JSONText(row.Name), row.Width, row.Height, row.GridSize, row.Background, row.SeaSide, row.SortOrder,
                   row.Version, row.UpdatedAt, row.ID, scope.ID(), expected}) == 1;
  });
}

void DeleteMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // A malformed id and an id that matches nothing end in the same error, so callers handle one
  // case.
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("delete map", [&] {
    return q.Exec(ctx, "DELETE FROM maps WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// Inactive spots are included; maps without spots are missing from the result.
std::map<std::string, std::int64_t> MappingSpotCountsByMap(const Context& ctx, Querier& q,
                                                           const EstablishmentScope& scope,
                                                           const std::vector<std::string>& map_ids) {
  return CountGrouped(ctx, q, scope, false, "map_id", map_ids);
}

std::map<std::string, std::int64_t> MappingSpotCountsByZone(const Context& ctx, Querier& q,
                                                            const EstablishmentScope& scope,
                                                            const std::vector<std::string>& zone_ids) {
  return CountGrouped(ctx, q, scope, false, "zone_id", zone_ids);
}

// The same count as MappingSpotCountsByZone, restricted to spots whose active flag is true.
std::map<std::string, std::int64_t> MappingActiveSpotCountsByZone(const Context& ctx, Querier& q,
                                                                  const EstablishmentScope& scope,
                                                                  const std::vector<std::string>& zone_ids) {
  return CountGrouped(ctx, q, scope, true, "zone_id", zone_ids);
}

std::vector<Spot> ListMapSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view map_id) {
  scope.MustBeValid();
  // An implausible map id gives an empty list here, whereas the updates and deletes of single rows
  // throw ErrNotFound.
  if (!PlausibleID(map_id)) return {};
  return ReadList<Spot>(ctx, q,
                        fmt::format("SELECT {} FROM spots sp WHERE sp.establishment_id = $1 AND sp.map_id = $2 ORDER BY "
                                    "sp.row_label ASC, sp.number ASC, sp.label ASC, sp.id ASC",
                                    SpotColumns("sp")),
                        {scope.ID(), map_id}, "list spots", ScanSpot);
}

void InsertSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<Spot> rows) {
  scope.MustBeValid();
  // rows is a private copy, so setting the establishment leaves the caller's spots as they were.
  for (auto& s : rows) NormalizeSpot(scope, s);
  InsertBatches(ctx, q, "spots", kSpotColumns, rows, kSpotBatch, "insert spots", SpotArgs);
}

// The row's own MapID serves as the map condition, so this cannot move a spot: a changed MapID
// matches no stored row and ends in ErrNotFound.
void UpdateSpot(const Context& ctx, Querier& q, const EstablishmentScope& scope, Spot row) {
  UpdateSpots(ctx, q, scope, row.MapID, {row});
}

// Updates many spots of one map by joining the table to a list of new values, which takes one
// statement per 200 rows instead of one per spot. Ids and map are checked for the whole input
// before the first statement, so a bad row in the last batch is refused before anything is
// written.
void UpdateSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                 const std::vector<Spot>& rows) {
  scope.MustBeValid();
  if (rows.empty()) return;
  if (!PlausibleID(map_id)) throw ErrNotFound;
  for (const auto& r : rows)
    if (!PlausibleID(r.ID) || r.MapID != map_id) throw ErrNotFound;
  // PostgreSQL reads untyped text in a VALUES list as text: ids and documents need their types.
  const bool pg = q.IsPostgres();
  // typed(3, "uuid") gives "$3::uuid" on PostgreSQL and plain "$3" elsewhere.
  auto typed = [&](std::size_t n, std::string_view type) {
    return pg ? fmt::format("${}::{}", n, type) : fmt::format("${}", n);
  };
  // Must equal the number of columns of v, of placeholders in a tuple and of values appended per
  // row. It sizes the reservation, while the numbering follows the actual size of args.
  constexpr std::size_t kWidth = 18;
  for (std::size_t at = 0; at < rows.size(); at += kSpotBatch) {
    const auto n = std::min(kSpotBatch, rows.size() - at);
    Args args{scope.ID(), map_id};
    args.reserve(2 + n * kWidth);
    std::string values;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = rows[at + i];
      // The count of values bound so far is the base for this row's numbers. It is 2 for the first
      // row, giving $3 to $20, and 20 for the second, giving $21 to $38. It has to be read before
      // the row's values are appended.
      const auto b = args.size();
      if (i > 0) values += ", ";
      values += fmt::format("({}, {}, ${}, ${}, ${}, ${}, ${}, ${}, ${}, ${}, {}, {}, {}, ${}, {}, ${}, ${}, ${})",
                            typed(b + 1, "uuid"), typed(b + 2, "uuid"), b + 3, b + 4, b + 5, b + 6, b + 7, b + 8,
                            b + 9, b + 10, typed(b + 11, "jsonb"), typed(b + 12, "jsonb"), typed(b + 13, "jsonb"),
                            b + 14, typed(b + 15, "jsonb"), b + 16, b + 17, b + 18);
      // Follows the column order of v, which differs from kSpotColumns: establishment, map and
      // created_at are left out, and online_excluded comes before updated_at.
      args.insert(args.end(), {r.ID, r.ZoneID, r.Label, r.RowLabel, r.Number, r.Kind, r.Asset, r.X, r.Y,
                               r.Rotation, JSONText(r.Shape), JSONText(r.Capacity), JSONText(r.MaxExtra),
                               r.PriceCategoryOverride, JSONText(r.Attributes), r.Active, r.OnlineExcluded,
                               r.UpdatedAt});
    }
    // The scope id and the map id are bound once as $1 and $2 and shared by the whole batch. v.id
    // is used for matching and is not written.
    auto sql = fmt::format(
        "WITH v (id, zone_id, label, row_label, number, kind, asset, x, y, rotation, shape, capacity, max_extra, "
        "price_category_override, attributes, active, online_excluded, updated_at) AS (VALUES {}) "
        "UPDATE spots SET zone_id = v.zone_id, label = v.label, row_label = v.row_label, number = v.number, "
        "kind = v.kind, asset = v.asset, x = v.x, y = v.y, rotation = v.rotation, shape = v.shape, "
        "capacity = v.capacity, max_extra = v.max_extra, price_category_override = v.price_category_override, "
        "attributes = v.attributes, active = v.active, online_excluded = v.online_excluded, "
        "updated_at = v.updated_at FROM v WHERE spots.id = v.id AND spots.establishment_id = $1 AND "
        "spots.map_id = $2",
        values);
    auto changed = Write("update spots", [&] { return q.Exec(ctx, sql, args); });
    // Fewer changed rows than sent means that a spot is missing, lies on another map or appears
    // twice in the batch, since a row matched twice is updated once. Batches already executed are
    // undone only if the caller rolls back its transaction.
    if (changed != static_cast<std::int64_t>(n)) throw ErrNotFound;
  }
}

// Gives spots a temporary label made from their id. Ids differ, so parked labels do not collide
// with one another, and two spots can then exchange labels: park A1 and A2 together, then set the
// final labels one by one.
void ParkSpotLabels(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                    const std::vector<std::string>& ids, Instant at) {
  scope.MustBeValid();
  auto plausible = Plausible(ids);
  if (plausible.empty() || !PlausibleID(map_id)) return;
  Args args{scope.ID(), map_id, at};
  // The ids start at $4, behind scope, map and time, and must be appended in that order.
  auto in = Placeholders(4, plausible.size());
  args.insert(args.end(), plausible.begin(), plausible.end());
  Write("park spot labels", [&] {
    q.Exec(ctx,
           fmt::format("UPDATE spots SET label = '~' || id, updated_at = $3 WHERE establishment_id = $1 AND "
                       "map_id = $2 AND id IN ({})",
                       in),
           args);
  });
}

// Does nothing when an id is implausible and reports nothing when no row matches. A caller that
// needs to know whether the spot exists has to check that itself.
void SetSpotLabel(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                  std::string_view spot_id, std::string_view label, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(map_id) || !PlausibleID(spot_id)) return;
  Write("set spot label", [&] {
    q.Exec(ctx,
           "UPDATE spots SET label = $1, updated_at = $2 WHERE id = $3 AND map_id = $4 AND establishment_id = $5",
           {label, at, spot_id, map_id, scope.ID()});
  });
}

// Ids that do not exist or lie on another map are skipped without an error, so repeating the same
// delete is harmless.
void DeleteSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                 const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto plausible = Plausible(ids);
  if (plausible.empty() || !PlausibleID(map_id)) return;
  Args args{scope.ID(), map_id};
  args.insert(args.end(), plausible.begin(), plausible.end());
  Write("delete spots", [&] {
    q.Exec(ctx,
           fmt::format("DELETE FROM spots WHERE establishment_id = $1 AND map_id = $2 AND id IN ({})",
                       Placeholders(3, plausible.size())),
           args);
  });
}

// Decorations come in id order, which gives repeated reads the same sequence.
std::vector<MapDecoration> ListMapDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view map_id) {
  scope.MustBeValid();
  if (!PlausibleID(map_id)) return {};
  return ReadList<MapDecoration>(
      ctx, q,
      fmt::format("SELECT {} FROM map_decorations md WHERE md.establishment_id = $1 AND md.map_id = $2 ORDER BY md.id "
                  "ASC",
                  QualifiedColumns("md", kDecorationColumns)),
      {scope.ID(), map_id}, "list decorations", ScanDecoration);
}

// Uses the batching of InsertSpots with 13 columns, so the second row of a statement starts at
// $14.
void InsertDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                       std::vector<MapDecoration> rows) {
  scope.MustBeValid();
  for (auto& d : rows) d.EstablishmentID = scope.ID();
  InsertBatches(ctx, q, "map_decorations", kDecorationColumns, rows, kDecorationBatch, "insert decorations",
                DecorationArgs);
}

void UpdateDecoration(const Context& ctx, Querier& q, const EstablishmentScope& scope, MapDecoration row) {
  scope.MustBeValid();
  // The map id is checked as well because it is part of the condition: a decoration can be changed
  // on its own map but not moved to another.
  if (!PlausibleID(row.ID) || !PlausibleID(row.MapID)) throw ErrNotFound;
  auto n = Write("update decoration", [&] {
    return q.Exec(ctx,
                  "UPDATE map_decorations SET kind = $1, asset = $2, variant = $3, x = $4, y = $5, rotation = $6, "
                  "shape = $7, label = $8, updated_at = $9 WHERE id = $10 AND establishment_id = $11 AND map_id = $12",
                  {row.Kind, row.Asset, row.Variant, row.X, row.Y, row.Rotation, JSONText(row.Shape),
                   LabelValue(row.Label), row.UpdatedAt, row.ID, scope.ID(), row.MapID});
  });
  // The count is of matched rows, so writing values equal to the stored ones still succeeds.
  if (n == 0) throw ErrNotFound;
}

// Works like DeleteSpots: unknown ids are passed over, and an empty or implausible list runs no
// statement.
void DeleteDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                       const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto plausible = Plausible(ids);
  if (plausible.empty() || !PlausibleID(map_id)) return;
  Args args{scope.ID(), map_id};
  args.insert(args.end(), plausible.begin(), plausible.end());
  Write("delete decorations", [&] {
    q.Exec(ctx,
           fmt::format("DELETE FROM map_decorations WHERE establishment_id = $1 AND map_id = $2 AND id IN ({})",
                       Placeholders(3, plausible.size())),
           args);
  });
}

// ---- zones ----

namespace {

// ScanZone and the values in InsertZone follow this order; the fourteen names have to match the
// fourteen values there.
constexpr std::string_view kZoneColumns =
    "id, establishment_id, map_id, code, name, assignment_mode, online_visible, online_quota, price_category, "
    "auto_assign, sort_order, version, created_at, updated_at";

}  // namespace

// Reads from index 0 in the order of ZoneColumns. The map id is optional, so a zone can exist
// without a map.
Zone ScanZone(const Row& r) {
  Zone z;
  z.ID = r.Get<std::string>(0);
  z.EstablishmentID = r.Get<std::string>(1);
  z.MapID = r.Get<std::optional<std::string>>(2);
  z.Code = r.Get<std::string>(3);
  z.Name = FromJSONColumn<I18nText>(r.At(4));
  z.AssignmentMode = r.Get<std::string>(5);
  z.OnlineVisible = r.Get<bool>(6);
  // No quota is stored as NULL and stays without a value, which differs from a quota whose value
  // is 0.
  if (!r.At(7).IsNull()) z.OnlineQuota = FromJSONColumn<OnlineQuota>(r.At(7));
  z.PriceCategory = r.Get<std::string>(8);
  z.AutoAssign = r.Get<bool>(9);
  z.SortOrder = r.Get<int>(10);
  z.Version = r.Get<std::int64_t>(11);
  z.CreatedAt = r.Get<Instant>(12);
  z.UpdatedAt = r.Get<Instant>(13);
  return z;
}

std::string ZoneColumns(std::string_view alias) { return QualifiedColumns(alias, kZoneColumns); }

namespace {

// The writing side of the NULL test in ScanZone: no quota becomes NULL and not a JSON document.
Value QuotaValue(const std::optional<OnlineQuota>& q) { return q ? JSONText(*q) : Value(); }

std::string ZoneSelect() { return fmt::format("SELECT {} FROM zones z", QualifiedColumns("z", kZoneColumns)); }

}  // namespace

void InsertZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, Zone row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // Gives a new zone the first version that UpdateZoneVersioned can compare with.
  if (row.Version == 0) row.Version = 1;
  Write("insert zone", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO zones ({}) VALUES ({})", kZoneColumns, Placeholders(1, ColumnCount(kZoneColumns))),
           {row.ID, row.EstablishmentID, row.MapID, row.Code, JSONText(row.Name), row.AssignmentMode,
            row.OnlineVisible, QuotaValue(row.OnlineQuota), row.PriceCategory, row.AutoAssign, row.SortOrder,
            row.Version, row.CreatedAt, row.UpdatedAt});
  });
}

Zone GetZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = ZoneSelect() + " WHERE z.id = $1 AND z.establishment_id = $2";
  return Read("get zone", [&] { return ScanZone(q.QueryOne(ctx, sql, {id, scope.ID()})); });
}

// Without a map id the page covers the zones of the whole establishment, including those that have
// no map.
Page<Zone> ListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     std::optional<std::string> map_id, std::string_view cursor, int limit) {
  scope.MustBeValid();
  return FilteredPage<Zone>(ctx, q, scope, ZoneSelect() + " WHERE z.establishment_id = $1", "z", "map_id", map_id,
                            cursor, limit, "list zones", ScanZone);
}

// Results come in id order, not in the order of the input. Repeated ids give one row and unknown
// ids give none, so match them by id and not by position.
std::vector<Zone> ListZonesByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::vector<std::string>& ids) {
  scope.MustBeValid();
  return ListIn<Zone>(ctx, q, scope, ZoneSelect() + " WHERE z.establishment_id = $1", "z", "id", ids, "z.id ASC",
                      "list zones by id", ScanZone);
}

// Returns the zones of a map in one list without paging.
std::vector<Zone> ListMapZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view map_id) {
  scope.MustBeValid();
  if (!PlausibleID(map_id)) return {};
  return ReadList<Zone>(ctx, q, ZoneSelect() + " WHERE z.establishment_id = $1 AND z.map_id = $2 ORDER BY z.id ASC",
                        {scope.ID(), map_id}, "list map zones", ScanZone);
}

// Follows the same version rule as UpdateMapVersioned, including the change to row when the result
// is false. Since map_id is among the columns set, this can also attach a zone to another map or,
// with no value, detach it.
bool UpdateZoneVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Zone& row,
                         std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  row.Version = expected + 1;
  if (!PlausibleID(row.ID)) return false;
  return Write("update zone", [&] {
    return q.Exec(ctx,
                  "UPDATE zones SET map_id = $1, code = $2, name = $3, assignment_mode = $4, online_visible = $5, "
                  "online_quota = $6, price_category = $7, auto_assign = $8, sort_order = $9, version = $10, "
                  "updated_at = $11 WHERE id = $12 AND establishment_id = $13 AND version = $14",
                  {row.MapID, row.Code, JSONText(row.Name), row.AssignmentMode, row.OnlineVisible,
                   QuotaValue(row.OnlineQuota), row.PriceCategory, row.AutoAssign, row.SortOrder, row.Version,
                   row.UpdatedAt, row.ID, scope.ID(), expected}) == 1;
  });
}

// An implausible id and a delete that matches nothing both throw ErrNotFound.
void DeleteZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("delete zone", [&] {
    return q.Exec(ctx, "DELETE FROM zones WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// Takes write locks on the zones through an update that changes nothing. On PostgreSQL the row
// locks last until the transaction ends, so the call is useful inside one, before the reads it
// should protect. The version keeps its value, so a version read earlier stays valid for
// UpdateZoneVersioned.
void LockZones(const Context& ctx, Querier& q, const EstablishmentScope& scope, const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto plausible = Plausible(ids);
  if (plausible.empty()) return;
  Args args{scope.ID()};
  args.insert(args.end(), plausible.begin(), plausible.end());
  Write("lock zones", [&] {
    q.Exec(ctx,
           fmt::format("UPDATE zones SET version = version WHERE establishment_id = $1 AND id IN ({})",
                       Placeholders(2, plausible.size())),
           args);
  });
}

// Collects the documents of five tables that can mention zones, as raw text for the caller to
// search. It runs one query per table, so rows changed between two of them can show up in one list
// and not in another, depending on the transaction.
ZoneReferenceDocs ListZoneReferenceDocs(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  ZoneReferenceDocs docs;
  struct Source {
    std::string_view alias, table, label, document;
    std::vector<ZoneReferenceRow>* into;
  };
  // Each entry names the columns for one query and the list it fills. The first becomes "SELECT
  // pr.id, pr.name, pr.conditions FROM price_rules pr". The names go into the SQL as text, so they
  // must remain literals.
  const Source sources[] = {{"pr", "price_rules", "name", "conditions", &docs.PriceRules},
                            {"pc", "promo_codes", "code", "conditions", &docs.PromoCodes},
                            {"ag", "agreements", "name", "conditions", &docs.Agreements},
                            {"pa", "packs", "code", "allowed_zone_ids", &docs.Packs},
                            {"bp", "booking_policies", "name", "scope", &docs.Policies}};
  for (const auto& s : sources) {
    auto sql = fmt::format("SELECT {0}.id, {0}.{1}, {0}.{2} FROM {3} {0} WHERE {0}.establishment_id = $1 ORDER BY "
                           "{0}.id ASC",
                           s.alias, s.label, s.document, s.table);
    *s.into = ReadList<ZoneReferenceRow>(
        ctx, q, sql, {scope.ID()}, fmt::format("list zone references ({})", s.alias), [](const Row& r) {
          // A NULL document becomes an empty string, because reading it directly as a string has
          // no value to return.
          return ZoneReferenceRow{r.Get<std::string>(0), r.Get<std::string>(1),
                                  r.At(2).IsNull() ? std::string() : r.Get<std::string>(2)};
        });
  }
  return docs;
}

// ---- pools ----

namespace {

// Eleven names in the order that ScanPool and InsertPool use.
constexpr std::string_view kPoolColumns =
    "id, establishment_id, zone_id, component_code, name, capacity, capacity_overrides, system_managed, version, "
    "created_at, updated_at";

}  // namespace

std::string PoolColumns(std::string_view alias) { return QualifiedColumns(alias, kPoolColumns); }

// The zone id is optional. Capacity overrides are parsed through from_json, so one entry without a
// date or capacity makes the read of the whole pool fail.
Pool ScanPool(const Row& r) {
  return Pool{r.Get<std::string>(0),
              r.Get<std::string>(1),
              r.Get<std::optional<std::string>>(2),
              r.Get<std::string>(3),
              FromJSONColumn<I18nText>(r.At(4)),
              r.Get<std::int64_t>(5),
              FromJSONColumn<std::vector<CapacityOverride>>(r.At(6)),
              r.Get<bool>(7),
              r.Get<std::int64_t>(8),
              r.Get<Instant>(9),
              r.Get<Instant>(10)};
}

namespace {

std::string PoolSelect() { return fmt::format("SELECT {} FROM pools pl", QualifiedColumns("pl", kPoolColumns)); }

// "[]" for no overrides, never null.
Value OverridesValue(const std::vector<CapacityOverride>& o) {
  return o.empty() ? Value("[]") : JSONText(o);
}

}  // namespace

// system_managed is set here and by no other write in this code: UpdatePoolVersioned leaves it
// out, and MappingSyncSystemPool uses it as a condition.
void InsertPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pool row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (row.Version == 0) row.Version = 1;
  Write("insert pool", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO pools ({}) VALUES ({})", kPoolColumns, Placeholders(1, ColumnCount(kPoolColumns))),
           {row.ID, row.EstablishmentID, row.ZoneID, row.ComponentCode, JSONText(row.Name), row.Capacity,
            OverridesValue(row.CapacityOverrides), row.SystemManaged, row.Version, row.CreatedAt, row.UpdatedAt});
  });
}

Pool GetPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto sql = PoolSelect() + " WHERE pl.id = $1 AND pl.establishment_id = $2";
  return Read("get pool", [&] { return ScanPool(q.QueryOne(ctx, sql, {id, scope.ID()})); });
}

// Without a zone id the page covers every pool of the establishment, including those without a
// zone.
Page<Pool> ListPools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     std::optional<std::string> zone_id, std::string_view cursor, int limit) {
  scope.MustBeValid();
  return FilteredPage<Pool>(ctx, q, scope, PoolSelect() + " WHERE pl.establishment_id = $1", "pl", "zone_id", zone_id,
                            cursor, limit, "list pools", ScanPool);
}

std::vector<Pool> ListZonePools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& zone_ids) {
  scope.MustBeValid();
  // DESC puts system-managed pools first, as true sorts after false. Pools of different zones are
  // mixed in one list, so callers group them by zone id.
  return ListIn<Pool>(ctx, q, scope, PoolSelect() + " WHERE pl.establishment_id = $1", "pl", "zone_id", zone_ids,
                      "pl.system_managed DESC, pl.id ASC", "list zone pools", ScanPool);
}

// Follows the version rule of UpdateMapVersioned. A sync of the same pool in between raises the
// version, so an edit based on the older number returns false and has to be read again.
bool UpdatePoolVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pool& row,
                         std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  row.Version = expected + 1;
  if (!PlausibleID(row.ID)) return false;
  return Write("update pool", [&] {
    return q.Exec(ctx,
                  "UPDATE pools SET zone_id = $1, component_code = $2, name = $3, capacity = $4, "
                  "capacity_overrides = $5, version = $6, updated_at = $7 WHERE id = $8 AND establishment_id = $9 AND "
                  "version = $10",
                  {row.ZoneID, row.ComponentCode, JSONText(row.Name), row.Capacity,
                   OverridesValue(row.CapacityOverrides), row.Version, row.UpdatedAt, row.ID, scope.ID(),
                   expected}) == 1;
  });
}

// Removes system-managed pools too; a caller that wants to keep them has to check the flag
// beforehand.
void DeletePool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("delete pool", [&] {
    return q.Exec(ctx, "DELETE FROM pools WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// Writes a computed capacity and name into a system-managed pool without comparing versions, so it
// overrides the stored values whatever version they have. It still raises the version by one,
// which makes a concurrent UpdatePoolVersioned notice the change.
void MappingSyncSystemPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                           std::int64_t capacity, const I18nText& name, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("sync system pool", [&] {
    return q.Exec(ctx,
                  "UPDATE pools SET capacity = $1, name = $2, version = version + 1, updated_at = $3 WHERE id = $4 "
                  "AND establishment_id = $5 AND system_managed = $6",
                  {capacity, JSONText(name), at, id, scope.ID(), true});
  });
  // An existing pool that is not system-managed also ends here, because the flag is part of the
  // condition.
  if (n == 0) throw ErrNotFound;
}

// Sorted by sort_order, with the code deciding between equal values, in contrast to the id order
// of the other zone lists.
std::vector<Zone> CatalogListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return ReadList<Zone>(ctx, q, ZoneSelect() + " WHERE z.establishment_id = $1 ORDER BY z.sort_order ASC, z.code ASC",
                        {scope.ID()}, "catalog list zones", ScanZone);
}

// Returns the spots of the whole establishment across its maps, inactive and online-excluded ones
// included, so filtering is left to the caller.
std::vector<Spot> CatalogListSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return ReadList<Spot>(
      ctx, q, fmt::format("SELECT {} FROM spots sp WHERE sp.establishment_id = $1 ORDER BY sp.id ASC", SpotColumns("sp")),
      {scope.ID()}, "catalog list spots", ScanSpot);
}

}  // namespace velmora::store
