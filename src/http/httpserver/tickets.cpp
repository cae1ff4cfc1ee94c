#include "http/httpserver/tickets.h"

#include "domain/booking/service.h"
#include "domain/ticketing/service.h"

namespace velmora::http::httpserver {

std::shared_ptr<ticketing::Service> NewTickets(const Deps& d, std::shared_ptr<audit::Writer> audit) {
  ticketing::Deps td;
  td.DB = d.DB;
  td.Clock = d.Clock;
  td.Audit = std::move(audit);
  td.Log = d.Log;
  if (d.Bookings) {
    td.Bookings = ticketing::BookingPort(*d.Bookings);
    td.BookingsIn = [bookings = d.Bookings](store::Querier* q) { return ticketing::BookingPort(bookings->WithDB(q)); };
  }
  return std::make_shared<ticketing::Service>(std::move(td));
}

}  // namespace velmora::http::httpserver
