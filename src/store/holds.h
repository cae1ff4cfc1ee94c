#pragma once
// Holds: temporary reservations made at the desk, through the API or for a waitlist offer. The
// hold row carries what is held and when it ends; the half-days themselves are allocation rows
// of kind "hold" that name it. Plain statements in the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// One spot, or a quantity of a zone's places or a pool's units. JSON keys "spot_id", "zone_id",
// "pool_id" and "quantity", each left out when empty or zero.
struct HoldItem {
  std::string SpotID;
  std::string ZoneID;
  std::string PoolID;
  std::int64_t Quantity = 0;
  bool operator==(const HoldItem&) const = default;
};
void to_json(nlohmann::json& j, const HoldItem& i);
void from_json(const nlohmann::json& j, HoldItem& i);

struct Hold {
  std::string ID;
  std::string EstablishmentID;
  std::string Channel = "desk";  // "desk", "online" or "api"
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;  // "AM", "PM" or "FULL"
  std::vector<HoldItem> Items;
  std::string Note;
  Instant ExpiresAt{};
  std::optional<Instant> ReleasedAt;
  std::optional<std::string> ConvertedBookingID;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// An open hold whose expiry has passed, for the sweep; ExpiresAt and ID are its place in the
// sweep's order.
struct ExpiredHold {
  std::string ID;
  std::string EstablishmentID;
  Instant ExpiresAt{};
};

// Every column under the scope's establishment; a taken id is ErrConflict under "insert hold".
void InsertHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, Hold h);
// ErrNotFound itself when the establishment has no such hold.
Hold GetHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Closes an open hold: converted when converted_booking_id is not empty, else released at now.
// True exactly when this call closed it; a missing or already closed hold is false, no error.
bool CloseHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
               std::string_view converted_booking_id, Instant now);
// Open holds of every establishment whose expiry is at or before now, earliest expiry first, then
// id; at most limit of them (0 or less: none). Given after, the list resumes strictly behind that
// hold in this order, so the sweep pages past holds it could not close instead of meeting them
// again.
std::vector<ExpiredHold> ListExpiredOpenHolds(const Context& ctx, Querier& q, Instant now, int limit,
                                              const ExpiredHold* after = nullptr);

}  // namespace velmora::store
