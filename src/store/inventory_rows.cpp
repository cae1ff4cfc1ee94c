/*
 * Builds the select lists for spot and pool allocations and turns result rows back into structs. A
 * list and its scan meet by position alone: index n in the scan is the nth name in the list, and
 * the braces fill the struct in field order. Adding or moving a column therefore means changing
 * list, scan and struct together, or values land in the wrong field.
 */
#include "store/inventory_rows.h"

#include <fmt/format.h>

#include "store/date.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// Qualified("sa", {"id", "date"}) gives "sa.id, sa.date"; an empty list gives an empty string.
std::string Qualified(std::string_view alias, std::initializer_list<std::string_view> columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, c);
  }
  return out;
}

}  // namespace

std::string SpotAllocationColumns(std::string_view alias) {
  return Qualified(alias, {"id", "establishment_id", "spot_id", "date", "slot", "kind", "booking_id",
                           "booking_line_id", "hold_id", "block_id", "expires_at", "created_at"});
}

std::string PoolAllocationColumns(std::string_view alias) {
  return Qualified(alias, {"id", "establishment_id", "pool_id", "date", "slot", "kind", "channel", "quantity",
                           "booking_id", "booking_line_id", "hold_id", "expires_at", "created_at"});
}

// Indexes 6 to 10 are nullable and read as optionals, so NULL becomes no value instead of a failed
// read.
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

// Channel and quantity take indexes 6 and 7, which moves the nullable ids to 8 to 10, and there is
// no block id here.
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
