#pragma once
// Entry and walk-in sale tickets: one per booking, numbered per day, admitted at the gate by an
// unguessable token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/scope.h"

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

}  // namespace velmora::store
