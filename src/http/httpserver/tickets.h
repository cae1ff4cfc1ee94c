#pragma once
// The day-ticket and ticket-placement services over the booking service, as the application's
// assembly builds them. Both keep a copy of the booking service: build them once its last port
// is set.
#include <memory>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/audit/audit.h"

namespace velmora::store {
class DB;
}
namespace velmora::booking {
class Service;
}
namespace velmora::ticketing {
class Service;
}
namespace velmora::ticketassign {
class Service;
}

namespace velmora::http::httpserver {

// Voiding cancels through the booking service on the void's transaction; without one it
// answers not_implemented.
std::shared_ptr<ticketing::Service> NewTickets(store::DB* db, std::shared_ptr<clock::Clock> clock,
                                               std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
                                               const std::shared_ptr<booking::Service>& bookings);

// Placements over the database; without a booking service they answer not_implemented.
std::shared_ptr<ticketassign::Service> NewTicketAssign(store::DB* db, std::shared_ptr<clock::Clock> clock,
                                                       const std::shared_ptr<booking::Service>& bookings);

}  // namespace velmora::http::httpserver
