#include "store/inventory_rows.h"

#include <fmt/format.h>

#include "store/date.h"
#include "store/types.h"

namespace velmora::store {
namespace {

std::string Qualified(std::string_view alias, std::initializer_list<std::string_view> columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, c);
  }
  return out;
}

}  // namespace

std::string SpotColumns(std::string_view alias) {
  return Qualified(alias, {"id", "establishment_id", "map_id", "zone_id", "label", "row_label", "number", "kind",
                           "asset", "x", "y", "rotation", "shape", "capacity", "max_extra",
                           "price_category_override", "attributes", "active", "online_excluded", "created_at",
                           "updated_at"});
}

std::string SpotAllocationColumns(std::string_view alias) {
  return Qualified(alias, {"id", "establishment_id", "spot_id", "date", "slot", "kind", "booking_id",
                           "booking_line_id", "hold_id", "block_id", "expires_at", "created_at"});
}

std::string PoolAllocationColumns(std::string_view alias) {
  return Qualified(alias, {"id", "establishment_id", "pool_id", "date", "slot", "kind", "channel", "quantity",
                           "booking_id", "booking_line_id", "hold_id", "expires_at", "created_at"});
}

Spot ScanSpot(const Row& r) {
  Spot s;
  s.ID = r.Get<std::string>(0);
  s.EstablishmentID = r.Get<std::string>(1);
  s.MapID = r.Get<std::string>(2);
  s.ZoneID = r.Get<std::string>(3);
  s.Label = r.Get<std::string>(4);
  s.RowLabel = r.Get<std::string>(5);
  s.Number = r.Get<std::int64_t>(6);
  s.Kind = r.Get<std::string>(7);
  s.Asset = r.Get<std::optional<std::string>>(8);
  if (s.Asset && s.Asset->empty()) s.Asset.reset();
  s.X = r.Get<double>(9);
  s.Y = r.Get<double>(10);
  s.Rotation = r.Get<double>(11);
  s.Shape = r.Get<JSON>(12);
  s.Capacity = r.Get<JSON>(13);
  s.MaxExtra = r.Get<JSON>(14);
  s.PriceCategoryOverride = r.Get<std::optional<std::string>>(15);
  s.Attributes = FromJSONColumn<std::vector<std::string>>(r.At(16));
  s.Active = r.Get<bool>(17);
  s.OnlineExcluded = r.Get<bool>(18);
  s.CreatedAt = r.Get<Instant>(19);
  s.UpdatedAt = r.Get<Instant>(20);
  return s;
}

SpotAllocation ScanSpotAllocation(const Row& r) {
  return SpotAllocation{r.Get<std::string>(0),
                        r.Get<std::string>(1),
                        r.Get<std::string>(2),
                        r.Get<calendar::Date>(3),
                        r.Get<std::string>(4),
                        r.Get<std::string>(5),
                        r.Get<std::optional<std::string>>(6),
                        r.Get<std::optional<std::string>>(7),
                        r.Get<std::optional<std::string>>(8),
                        r.Get<std::optional<std::string>>(9),
                        r.Get<std::optional<Instant>>(10),
                        r.Get<Instant>(11)};
}

PoolAllocation ScanPoolAllocation(const Row& r) {
  return PoolAllocation{r.Get<std::string>(0),
                        r.Get<std::string>(1),
                        r.Get<std::string>(2),
                        r.Get<calendar::Date>(3),
                        r.Get<std::string>(4),
                        r.Get<std::string>(5),
                        r.Get<std::string>(6),
                        r.Get<std::int64_t>(7),
                        r.Get<std::optional<std::string>>(8),
                        r.Get<std::optional<std::string>>(9),
                        r.Get<std::optional<std::string>>(10),
                        r.Get<std::optional<Instant>>(11),
                        r.Get<Instant>(12)};
}

}  // namespace velmora::store
