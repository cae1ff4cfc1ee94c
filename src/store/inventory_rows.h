#pragma once
// Row types of the beach inventory that the booking reads return: the spot and pool allocations
// of the half days (spots are the map's rows).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/date.h"
#include "store/db.h"
#include "store/json.h"
#include "store/mapping.h"

namespace velmora::store {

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
std::string SpotAllocationColumns(std::string_view alias);
std::string PoolAllocationColumns(std::string_view alias);
SpotAllocation ScanSpotAllocation(const Row& r);
PoolAllocation ScanPoolAllocation(const Row& r);

}  // namespace velmora::store
