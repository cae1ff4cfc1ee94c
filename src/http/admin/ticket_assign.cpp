// Ticket assignment: the day's tickets waiting for a spot, placing one, moving one, and the
// automatic assignment of a whole day.
#include "domain/ticketassign/service.h"
#include "http/admin/sales_handlers.h"
#include "http/admin/tickets.h"
#include "http/api/contract/sales_types.h"

namespace velmora::http::admin {

namespace {

using PlaceFn = ticketing::View (ticketassign::Service::*)(const Context&, const auth::Principal*, std::string_view,
                                                           std::string_view, const ticketassign::Input&) const;

// The braces fill the API structs by position, so spot ID, spot label, ticket ID and ticket number
// must stay in the order the contract declares them; the unassigned entries start with the reason
// instead.
api::TicketAutoAssignResult autoResultToAPI(const ticketassign::AutoResult& r) {
  api::TicketAutoAssignResult out;
  out.applied = r.Applied;
  out.assigned.reserve(r.Assigned.size());
  for (const auto& a : r.Assigned) out.assigned.push_back({a.SpotID, a.SpotLabel, a.TicketID, a.TicketNumber});
  out.unassigned.reserve(r.Unassigned.size());
  for (const auto& u : r.Unassigned) {
    out.unassigned.push_back({api::TicketAutoUnassignedReason(u.Reason), u.TicketID, u.TicketNumber});
  }
  return out;
}

// Assign and Move differ only in the service operation.
void placeTicket(ResponseWriter& w, Request& r, const Logger* log, const ticketassign::Service* svc,
                 const std::string& establishment, const std::string& ticket_id, const std::string& if_match,
                 PlaceFn op) {
  // A null service is answered before Run starts, so inside the lambda svc can be dereferenced
  // without another check.
  if (svc == nullptr) return notImplemented(w, r);
  Run(w, r, log, [&] {
    // The header, never the body's version, names the version the desk saw.
    const auto expected = bkRequireIfMatch(if_match, false);
    api::TicketAssignRequest body;
    // decode has already written the error answer when it returns false, so the lambda must leave
    // without writing again.
    if (!decode(w, r, body)) return;
    // op is a pointer to a const member function of the service, which is why Assign and Move must
    // keep the exact signature in PlaceFn.
    auto v = (svc->*op)(r.ctx, principalOf(r).get(), establishment, ticket_id, ticketassign::Input{body.spot_id, expected});
    // Answers with the ticket's version after the change, so the desk can send it as If-Match next
    // time: a ticket assigned at version 1 comes back with ETag "2".
    writeVersioned(w, 200, v.Ticket.Version, TicketToAPI(v));
  });
}

}  // namespace

void SalesHandlers::ListUnassignedTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::ListUnassignedTicketsParams params) {
  if (!TicketAssign) return notImplemented(w, r);
  run(w, r, [&] {
    // An absent zone is passed as an empty string, which asks for the waiting tickets of the whole
    // day.
    auto views = TicketAssign->ListUnassigned(r.ctx, principalOf(r).get(), establishmentId, params.Date,
                                              params.ZoneId.value_or(""));
    api::UnassignedTicketList out;
    out.items.reserve(views.size());
    for (const auto& v : views) out.items.push_back(TicketToAPI(v));
    writeJSON(w, 200, out);
  });
}

void SalesHandlers::AutoAssignTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::AutoAssignTicketsParams) {
  if (!TicketAssign) return notImplemented(w, r);
  run(w, r, [&] {
    api::TicketAutoAssignRequest body;
    if (!decode(w, r, body)) return;
    // A missing dry_run counts as false, so a body with just a date really places the tickets.
    // There is no If-Match here because the run touches many tickets, and the answer carries no
    // ETag for the same reason.
    auto res = TicketAssign->AutoAssign(
        r.ctx, principalOf(r).get(), establishmentId,
        ticketassign::AutoInput{body.date, body.zone_id.value_or(""), body.dry_run.value_or(false)});
    writeJSON(w, 200, autoResultToAPI(res));
  });
}

void SalesHandlers::AssignTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                                 api::AssignTicketParams params) {
  // The get() calls hand over plain pointers; the handler object keeps owning the log and the
  // service while the request runs.
  placeTicket(w, r, Log.get(), TicketAssign.get(), establishmentId, ticketId, params.IfMatch, &ticketassign::Service::Assign);
}

void SalesHandlers::MoveTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                               api::MoveTicketParams params) {
  placeTicket(w, r, Log.get(), TicketAssign.get(), establishmentId, ticketId, params.IfMatch, &ticketassign::Service::Move);
}

}  // namespace velmora::http::admin
