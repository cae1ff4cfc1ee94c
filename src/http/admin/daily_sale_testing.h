#pragma once
// For the panel tests that sell at the desk: the day-sale service over the panel's customer,
// booking, payment and inventory services.
#include <memory>

#include "domain/dailysale/service.h"
#include "http/httpserver/httpserver.h"

namespace velmora::http::admin::paneltest {

inline std::shared_ptr<dailysale::Service> DailySaleOf(const httpserver::Deps& deps, store::DB& db,
                                                        std::shared_ptr<clock::Clock> clock,
                                                        std::shared_ptr<audit::Writer> audit) {
  auto inventory = std::shared_ptr<const inventory::Service>(deps.Inventory);
  dailysale::Deps d{&db, clock, audit, nullptr, dailysale::CustomerPort(deps.Customers)};
  d.Bookings = dailysale::BookingPort(deps.Bookings);
  d.Payments = std::make_shared<dailysale::PaymentRecorder>(deps.Payments);
  d.Tickets = dailysale::TicketPort(std::make_shared<ticketing::Service>(ticketing::Deps{&db, clock, audit}));
  d.AvailabilityIn = dailysale::AvailabilityOf(inventory);
  return std::make_shared<dailysale::Service>(std::move(d));
}

}  // namespace velmora::http::admin::paneltest
