/*
 * Fills the dependency records of two services and returns each service as a shared pointer. Both
 * reach bookings through ports made from the same booking service, and get no port when that
 * pointer is null.
 */
#include "http/httpserver/tickets.h"

#include "domain/booking/service.h"
#include "domain/ticketassign/service.h"
#include "domain/ticketing/service.h"
#include "store/db.h"

namespace velmora::http::httpserver {

std::shared_ptr<ticketing::Service> NewTickets(store::DB* db, std::shared_ptr<clock::Clock> clock,
                                               std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
                                               const std::shared_ptr<booking::Service>& bookings) {
  ticketing::Deps td;
  td.DB = db;
  td.Clock = std::move(clock);
  td.Audit = std::move(audit);
  td.Log = std::move(log);
  if (bookings) {
    td.Bookings = ticketing::BookingPort(*bookings);
    // The lambda holds its own shared_ptr, so the booking service lives as long as this maker of
    // ports. Each call binds a port to the querier it is given.
    td.BookingsIn = [bookings](store::Querier* q) { return ticketing::BookingPort(bookings->WithDB(q)); };
  }
  return std::make_shared<ticketing::Service>(std::move(td));
}

std::shared_ptr<ticketassign::Service> NewTicketAssign(store::DB* db, std::shared_ptr<clock::Clock> clock,
                                                       const std::shared_ptr<booking::Service>& bookings) {
  return std::make_shared<ticketassign::Service>(
      ticketassign::Deps{db, std::move(clock), bookings ? ticketassign::BookingPort(*bookings) : nullptr});
}

}  // namespace velmora::http::httpserver
