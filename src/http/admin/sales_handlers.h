#pragma once
// The sales area under /api/admin/v1: day sales, entry ticket types, day tickets and their
// assignment; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/sales_operations.h"

namespace velmora {
namespace dailysale { class Service; struct Result; }
namespace ticketassign { class Service; }
namespace ticketing { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class SalesHandlers : public HandlerSet, public api::SalesOperations {
 public:
  // Ticket assignment.
  std::shared_ptr<ticketassign::Service> TicketAssign;
  // Day sales and their settings.
  std::shared_ptr<dailysale::Service> DailySale;
  // Day tickets: built by the server from its database, clock and booking service.
  std::shared_ptr<ticketing::Service> Tickets;

  // Ticket assignment.
  void ListUnassignedTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::ListUnassignedTicketsParams params) override;
  void AutoAssignTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::AutoAssignTicketsParams params) override;
  void AssignTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                    api::AssignTicketParams params) override;
  void MoveTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                  api::MoveTicketParams params) override;
  // Day sales and their settings.
  void GetDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::UpdateDailySaleSettingsParams params) override;
  void QuoteDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::QuoteDailySaleParams params) override;
  void CreateDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateDailySaleParams params) override;
  void QuoteEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::QuoteEntrySaleParams params) override;
  void CreateEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateEntrySaleParams params) override;
  // Entry ticket types.
  void ListEntryTicketTypes(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void CreateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateEntryTicketTypeParams params) override;
  void GetEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                          std::string entryTicketTypeId) override;
  void UpdateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string entryTicketTypeId, api::UpdateEntryTicketTypeParams params) override;
  void DeleteEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string entryTicketTypeId, api::DeleteEntryTicketTypeParams params) override;
  // Day tickets: the day list and its CSV, reads, printing, voiding, the entry gate.
  void ListTickets(ResponseWriter& w, Request& r, std::string establishmentId, api::ListTicketsParams params) override;
  void GetTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId) override;
  void GetTicketByCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingCode) override;
  void GetTicketPrint(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                      api::GetTicketPrintParams params) override;
  void ReprintTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                     api::ReprintTicketParams params) override;
  void VoidTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                  api::VoidTicketParams params) override;
  void CheckInEntryTicket(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::CheckInEntryTicketParams params) override;

 protected:
  // The 201 answer of a committed sale of those slots.
  void writeSaleResult(ResponseWriter& w, Request& r, const std::string& establishmentId, const std::string& slots,
                       const dailysale::Result& res) const;
};

}  // namespace velmora::http::admin
