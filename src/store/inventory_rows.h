#pragma once
// Row types of the beach inventory that the booking reads return: spots and the spot and pool
// allocations of the half days.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/date.h"
#include "store/db.h"
#include "store/json.h"

namespace velmora::store {

struct Spot {
  std::string ID;
  std::string EstablishmentID;
  std::string MapID;
  std::string ZoneID;
  std::string Label;
  std::string RowLabel;
  std::int64_t Number = 0;
  std::string Kind;
  std::optional<std::string> Asset;
  double X = 0;
  double Y = 0;
  double Rotation = 0;
  JSON Shape;
  JSON Capacity;
  JSON MaxExtra;
  std::optional<std::string> PriceCategoryOverride;
  std::vector<std::string> Attributes;
  bool Active = true;
  bool OnlineExcluded = false;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct SpotAllocation {
  std::string ID;
  std::string EstablishmentID;
  std::string SpotID;
  calendar::Date Date;
  std::string Slot;  // "AM" or "PM"
  std::string Kind;  // "booking", "hold", "block" or "season"
  std::optional<std::string> BookingID;
  std::optional<std::string> BookingLineID;
  std::optional<std::string> HoldID;
  std::optional<std::string> BlockID;
  std::optional<Instant> ExpiresAt;
  Instant CreatedAt{};
};

struct PoolAllocation {
  std::string ID;
  std::string EstablishmentID;
  std::string PoolID;
  calendar::Date Date;
  std::string Slot;
  std::string Kind;     // "booking" or "hold"
  std::string Channel;  // "desk", "online" or "api"
  std::int64_t Quantity = 0;
  std::optional<std::string> BookingID;
  std::optional<std::string> BookingLineID;
  std::optional<std::string> HoldID;
  std::optional<Instant> ExpiresAt;
  Instant CreatedAt{};
};

// Every column of the table under the given alias, in the order the scans read them.
std::string SpotColumns(std::string_view alias);
std::string SpotAllocationColumns(std::string_view alias);
std::string PoolAllocationColumns(std::string_view alias);
Spot ScanSpot(const Row& r);
SpotAllocation ScanSpotAllocation(const Row& r);
PoolAllocation ScanPoolAllocation(const Row& r);

}  // namespace velmora::store
