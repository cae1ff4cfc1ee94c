#include "store/tickets.h"

#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

constexpr std::string_view kTicketColumns =
    "id, establishment_id, booking_id, ticket_date, ticket_number, kind, status, zone_id, needs_assignment, "
    "provisional_spot_id, holder_name, total_amount, payment_method, payment_id, cash_session_id, print_count, "
    "created_by_user_id, voided_at, voided_by_user_id, void_reason, refund_payment_id, entered_at, "
    "entered_by_user_id, gate_token, version, created_at, updated_at";

using OptText = std::optional<std::string>;

}  // namespace

std::string TicketColumns(std::string_view alias) { return QualifiedColumns(alias, kTicketColumns); }

Ticket ScanTicket(const Row& r) {
  Ticket t;
  t.ID = r.Get<std::string>(0);
  t.EstablishmentID = r.Get<std::string>(1);
  t.BookingID = r.Get<std::string>(2);
  t.TicketDate = r.Get<calendar::Date>(3);
  t.TicketNumber = r.Get<std::int64_t>(4);
  t.Kind = r.Get<std::string>(5);
  t.Status = r.Get<std::string>(6);
  t.ZoneID = r.Get<std::string>(7);
  t.NeedsAssignment = r.Get<bool>(8);
  t.ProvisionalSpotID = r.Get<OptText>(9);
  t.HolderName = r.Get<std::string>(10);
  t.TotalAmount = r.Get<money::Cents>(11);
  t.PaymentMethod = r.Get<std::string>(12);
  t.PaymentID = r.Get<OptText>(13);
  t.CashSessionID = r.Get<OptText>(14);
  t.PrintCount = r.Get<int>(15);
  t.CreatedByUserID = r.Get<OptText>(16);
  t.VoidedAt = r.Get<std::optional<Instant>>(17);
  t.VoidedByUserID = r.Get<OptText>(18);
  t.VoidReason = r.Get<std::string>(19);
  t.RefundPaymentID = r.Get<OptText>(20);
  t.EnteredAt = r.Get<std::optional<Instant>>(21);
  t.EnteredByUserID = r.Get<OptText>(22);
  t.GateToken = r.Get<std::string>(23);
  t.Version = r.Get<std::int64_t>(24);
  t.CreatedAt = r.Get<Instant>(25);
  t.UpdatedAt = r.Get<Instant>(26);
  return t;
}

void InsertTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, Ticket& row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Args args{row.ID,
            row.EstablishmentID,
            row.BookingID,
            row.TicketDate,
            row.TicketNumber,
            row.Kind,
            row.Status,
            row.ZoneID,
            row.NeedsAssignment,
            row.ProvisionalSpotID,
            row.HolderName,
            row.TotalAmount,
            row.PaymentMethod,
            row.PaymentID,
            row.CashSessionID,
            row.PrintCount,
            row.CreatedByUserID,
            row.VoidedAt ? Value(*row.VoidedAt) : Value(),
            row.VoidedByUserID,
            row.VoidReason,
            row.RefundPaymentID,
            row.EnteredAt ? Value(*row.EnteredAt) : Value(),
            row.EnteredByUserID,
            row.GateToken,
            row.Version,
            row.CreatedAt,
            row.UpdatedAt};
  try {
    q.Exec(ctx, "INSERT INTO tickets (" + std::string(kTicketColumns) + ") VALUES (" + Placeholders(1, args.size()) + ")",
           args);
  } catch (...) {
    auto cause = std::current_exception();
    // The callers test for both the conflict and the unique violation, so both stay reachable.
    if (IsUniqueViolation(cause))
      throw errors::Join({std::make_exception_ptr(ErrConflict), cause},
                         "store: insert ticket: store: conflict: " + errors::Text(cause));
    std::rethrow_exception(WrapWrite("insert ticket", cause));
  }
}

}  // namespace velmora::store
