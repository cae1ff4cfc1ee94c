#pragma once
// The beach map's rows: maps, spots, decorations, zones and pools. Plain statements inside the
// caller's transaction; the map's rules (labels, modes, system pools) belong to the map service.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct Map {
  std::string ID;
  std::string EstablishmentID;
  I18nText Name;
  int Width = 0;
  int Height = 0;
  int GridSize = 1;
  JSON Background;  // empty: NULL
  std::string SeaSide;
  int SortOrder = 0;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The drawn outline; JSON {"type", "w", "h"}.
struct Shape {
  std::string Type;
  double W = 0;
  double H = 0;
  bool operator==(const Shape&) const = default;
};
void to_json(nlohmann::json& j, const Shape& s);
void from_json(const nlohmann::json& j, Shape& s);

struct Spot {
  std::string ID;
  std::string EstablishmentID;
  std::string MapID;
  std::string ZoneID;
  std::string Label;
  std::string RowLabel;
  int Number = 0;
  std::string Kind;
  std::optional<std::string> Asset;
  double X = 0;
  double Y = 0;
  double Rotation = 0;
  store::Shape Shape;
  std::map<std::string, std::int64_t> Capacity;
  std::map<std::string, std::int64_t> MaxExtra;
  std::optional<std::string> PriceCategoryOverride;
  std::vector<std::string> Attributes;
  bool Active = true;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  bool OnlineExcluded = false;  // not sold online
};

struct MapDecoration {
  std::string ID;
  std::string EstablishmentID;
  std::string MapID;
  std::string Kind;
  double X = 0;
  double Y = 0;
  double Rotation = 0;
  store::Shape Shape;
  std::optional<I18nText> Label;  // absent: NULL
  std::optional<std::string> Asset;
  std::optional<std::string> Variant;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// {"type": "percent" | "count", "value": n}
struct OnlineQuota {
  std::string Type;
  std::int64_t Value = 0;
  bool operator==(const OnlineQuota&) const = default;
};
void to_json(nlohmann::json& j, const OnlineQuota& q);
void from_json(const nlohmann::json& j, OnlineQuota& q);

struct Zone {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> MapID;
  std::string Code;
  I18nText Name;
  std::string AssignmentMode;  // "seat", "zone" or "quantity"
  bool OnlineVisible = true;
  std::optional<store::OnlineQuota> OnlineQuota;
  std::string PriceCategory;
  bool AutoAssign = false;
  int SortOrder = 0;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// A capacity for the dates From..To (both included); JSON {"from", "to", "capacity"}.
struct CapacityOverride {
  calendar::Date From;
  calendar::Date To;
  std::int64_t Capacity = 0;
  bool operator==(const CapacityOverride&) const = default;
};
void to_json(nlohmann::json& j, const CapacityOverride& o);
void from_json(const nlohmann::json& j, CapacityOverride& o);

struct Pool {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> ZoneID;
  std::string ComponentCode;
  I18nText Name;
  std::int64_t Capacity = 0;
  std::vector<CapacityOverride> CapacityOverrides;
  bool SystemManaged = false;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Maps. A version of 0 is stored as 1; the establishment is the scope's.
void InsertMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, Map row);
Map GetMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Page<Map> ListMaps(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                   std::string_view cursor);
// Sets row.Version to expected + 1 and writes the map's own columns where the stored version is
// expected; false (no error) for a stale version or a missing map.
bool UpdateMapVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Map& row,
                        std::int64_t expected);
// The map's spots and decorations go with it; its zones stay, without a map. A spot still named
// by an allocation, release or proposal makes it fail with the database's error.
void DeleteMap(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// Spot counts per map or zone id, in one grouped statement; keys without spots are absent.
std::map<std::string, std::int64_t> MappingSpotCountsByMap(const Context& ctx, Querier& q,
                                                           const EstablishmentScope& scope,
                                                           const std::vector<std::string>& map_ids);
std::map<std::string, std::int64_t> MappingSpotCountsByZone(const Context& ctx, Querier& q,
                                                            const EstablishmentScope& scope,
                                                            const std::vector<std::string>& zone_ids);
std::map<std::string, std::int64_t> MappingActiveSpotCountsByZone(const Context& ctx, Querier& q,
                                                                  const EstablishmentScope& scope,
                                                                  const std::vector<std::string>& zone_ids);

// Every spot column under the given alias, in the order ScanSpot reads them.
std::string SpotColumns(std::string_view alias);
Spot ScanSpot(const Row& r);

// Spots of a map, inactive ones included, by row label, number, label and id.
std::vector<Spot> ListMapSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view map_id);
// Multi-row inserts of at most 200 spots each; a label used twice on one map is ErrConflict.
void InsertSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<Spot> rows);
// Matched on id and map (a spot never changes map); ErrNotFound when nothing matched.
void UpdateSpot(const Context& ctx, Querier& q, const EstablishmentScope& scope, Spot row);
// Every column of each row, in statements of at most 200 rows; all rows are of map_id.
// ErrNotFound when some row matched no spot of the map.
void UpdateSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                 const std::vector<Spot>& rows);
// Gives each spot the temporary label "~" + its id, which no document label can be, in one statement.
void ParkSpotLabels(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                    const std::vector<std::string>& ids, Instant at);
// Parks or sets one spot's label; no matching spot is no error.
void SetSpotLabel(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                  std::string_view spot_id, std::string_view label, Instant at);
void DeleteSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                 const std::vector<std::string>& ids);

// Decorations of a map by id.
std::vector<MapDecoration> ListMapDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view map_id);
// Multi-row inserts of at most 300 decorations each.
void InsertDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                       std::vector<MapDecoration> rows);
void UpdateDecoration(const Context& ctx, Querier& q, const EstablishmentScope& scope, MapDecoration row);
void DeleteDecorations(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                       const std::vector<std::string>& ids);

// Every zone column under the given alias, in the order ScanZone reads them.
std::string ZoneColumns(std::string_view alias);
Zone ScanZone(const Row& r);

// Zones. A code already used in the establishment is ErrConflict.
void InsertZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, Zone row);
Zone GetZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// By id; with a map id only that map's zones, without one every zone (also those of no map).
Page<Zone> ListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     std::optional<std::string> map_id, std::string_view cursor, int limit);
std::vector<Zone> ListZonesByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::vector<std::string>& ids);
std::vector<Zone> ListMapZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view map_id);
bool UpdateZoneVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Zone& row,
                         std::int64_t expected);
void DeleteZone(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Takes the row locks of the zones for the rest of the transaction without changing them; pass
// the ids sorted so that two transactions lock in one order.
void LockZones(const Context& ctx, Querier& q, const EstablishmentScope& scope, const std::vector<std::string>& ids);

// A configuration row whose content may name a zone: its id, its label for people and the JSON
// document (conditions, allowed zone ids or scope) the map service decodes.
struct ZoneReferenceRow {
  std::string ID;
  std::string Label;
  std::string Document;  // raw JSON; empty when the column is NULL
};
struct ZoneReferenceDocs {
  std::vector<ZoneReferenceRow> PriceRules;  // name, conditions
  std::vector<ZoneReferenceRow> PromoCodes;  // code, conditions
  std::vector<ZoneReferenceRow> Agreements;  // name, conditions
  std::vector<ZoneReferenceRow> Packs;       // code, allowed_zone_ids
  std::vector<ZoneReferenceRow> Policies;    // name, scope
};
ZoneReferenceDocs ListZoneReferenceDocs(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// Pools. A second system-managed pool of one zone is ErrConflict.
void InsertPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pool row);
Pool GetPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Page<Pool> ListPools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     std::optional<std::string> zone_id, std::string_view cursor, int limit);
// System-managed pools first, then the others, each by id.
std::vector<Pool> ListZonePools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& zone_ids);
// Never changes system_managed or created_at.
bool UpdatePoolVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pool& row,
                         std::int64_t expected);
void DeletePool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Rewrites a system-managed pool's capacity and name and raises its version; ErrNotFound for a
// missing pool or one the system does not manage.
void MappingSyncSystemPool(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                           std::int64_t capacity, const I18nText& name, Instant at);

// Every zone of the establishment by sort order, then code; every spot by id.
std::vector<Zone> CatalogListZones(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Spot> CatalogListSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope);

}  // namespace velmora::store
