#pragma once
// The inventory's read views as the API describes them.
#include "http/api/contract/beachmap_types.h"
#include "http/api/contract/operations_types.h"

namespace velmora::inventory {
struct AvailabilityResult;
struct PoolAvailability;
struct OperationsDay;
struct Planning;
struct SpotCalendar;
struct Lifeguard;
}  // namespace velmora::inventory

namespace velmora::http::admin {

// The large views move their texts into the record rather than copy them.
api::AvailabilityResult AvailabilityToAPI(inventory::AvailabilityResult&& r);
api::PoolAvailability PoolAvailabilityToAPI(const inventory::PoolAvailability& p);
api::OperationsDay OperationsDayToAPI(inventory::OperationsDay&& d);
api::Planning PlanningToAPI(inventory::Planning&& p);
api::SpotCalendar SpotCalendarToAPI(const inventory::SpotCalendar& c);
api::LifeguardList LifeguardToAPI(const inventory::Lifeguard& l);

}  // namespace velmora::http::admin
