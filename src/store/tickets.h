#pragma once
// Entry and walk-in sale tickets: one per booking, numbered per day, admitted at the gate by an
// unguessable token.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct Ticket {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  calendar::Date TicketDate;
  std::int64_t TicketNumber = 0;
  std::string Kind;            // "sale" or "entry"
  std::string Status = "valid";  // "valid" or "voided"
  std::string ZoneID;
  bool NeedsAssignment = false;  // a zone-first sale still waiting for its spot
  std::optional<std::string> ProvisionalSpotID;
  std::string HolderName;
  money::Cents TotalAmount = 0;
  std::string PaymentMethod;  // "cash" or "card"
  std::optional<std::string> PaymentID;
  std::optional<std::string> CashSessionID;
  int PrintCount = 0;
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> VoidedAt;
  std::optional<std::string> VoidedByUserID;
  std::string VoidReason;
  std::optional<std::string> RefundPaymentID;
  std::optional<Instant> EnteredAt;
  std::optional<std::string> EnteredByUserID;
  std::string GateToken;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Every ticket column under the given alias, in the order ScanTicket reads them.
std::string TicketColumns(std::string_view alias);
Ticket ScanTicket(const Row& r);

// Sets the record's establishment from the scope. A number of the day, booking or gate token
// already taken is ErrConflict and still a unique violation (IsUniqueViolation).
void InsertTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, Ticket& row);

// The day's next number, taken by upsert on the day's counter row inside the caller's
// transaction: a rolled-back sale gives its number back, and on PostgreSQL a second sale of the
// day waits on the counter row until the first ends.
std::int64_t NextTicketNumber(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                              Instant now);

// Reads by key: ErrNotFound itself when the establishment has no such ticket.
Ticket GetTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Row-locks the ticket for the rest of the transaction, then reads it.
Ticket LockTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Ticket GetTicketByGateToken(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view token);
Ticket GetTicketByNumber(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                         std::int64_t number);
Ticket GetTicketByBookingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code);

// A whole day by ascending number; empty kind or zone: any. only_unassigned keeps valid tickets
// still waiting for their spot.
std::vector<Ticket> ListDayTickets(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                                   std::string_view kind, std::string_view zone_id, bool only_unassigned);

// Writes the changeable columns (status, assignment, holder, prints, void and entry fields);
// false for a stale version or a missing row, the record's version then left at expected.
bool UpdateTicketVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Ticket& row,
                           std::int64_t expected);

// True only for the call that admitted a valid, not yet entered ticket: two gates racing on one
// ticket get one true.
bool MarkTicketEntered(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                       const std::optional<std::string>& user_id, Instant now);

// Adds one print whatever the status and answers the new count.
int IncrementTicketPrints(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                          Instant now);

// Bulk reads for the ticket views; an empty list runs no statement.
std::vector<Booking> BookingsByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::vector<std::string>& ids);
// By creation time, then id.
std::vector<BookingLineExtra> BookingLineExtrasOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const std::vector<std::string>& booking_ids);

// The entry ticket types as the views name their items: pack id -> the type using it.
struct EntryTypeName {
  std::string ID;
  I18nText Name;
};
std::map<std::string, EntryTypeName> EntryTypeNamesByPack(const Context& ctx, Querier& q,
                                                          const EstablishmentScope& scope);

// The day-sale settings' walk-in customer, when settings exist and name one.
std::optional<std::string> WalkInCustomerID(const Context& ctx, Querier& q, const EstablishmentScope& scope);

}  // namespace velmora::store
