#pragma once
// The bookings area under /api/admin/v1: desk bookings, their verification, moves, payments and
// refunds, and their messages sent again; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/bookings_operations.h"

namespace velmora {
namespace booking { class Service; }
namespace payment { class Service; }
namespace gateway { class Service; }
namespace notify { class Service; }
namespace refund { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class BookingsHandlers : public HandlerSet, public api::BookingsOperations {
 public:
  // Desk bookings: required, as the catalog.
  std::shared_ptr<booking::Service> Bookings;
  // The payment ledger: required, as the catalog.
  std::shared_ptr<payment::Service> Payments;
  // Online payment gateway: reconciliation.
  std::shared_ptr<gateway::Service> Gateway;
  // Notifications: confirmation again, manage links; absent: "not_implemented".
  std::shared_ptr<notify::Service> Notify;
  // Guaranteed refund requests; absent: "not_implemented".
  std::shared_ptr<refund::Service> Refunds;

  // Desk bookings.
  void ListBookings(ResponseWriter& w, Request& r, std::string establishmentId, api::ListBookingsParams params) override;
  void CreateBooking(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateBookingParams params) override;
  void QuoteBooking(ResponseWriter& w, Request& r, std::string establishmentId, api::QuoteBookingParams params) override;
  void GetBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) override;
  void UpdateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::UpdateBookingParams params) override;
  void ConfirmBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::ConfirmBookingParams params) override;
  void CheckInBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::CheckInBookingParams params) override;
  void MarkBookingNoShow(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                         api::MarkBookingNoShowParams params) override;
  void ApproveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::ApproveBookingParams params) override;
  void RejectBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::RejectBookingParams params) override;
  void CancelBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::CancelBookingParams params) override;
  void AddBookingNote(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::AddBookingNoteParams params) override;
  // Requirement verification of a booking.
  void VerifyBookingRequirement(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                api::VerifyBookingRequirementParams params) override;
  // Booking moves, duplication and summaries.
  void MoveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                   api::MoveBookingParams params) override;
  void SwapBookings(ResponseWriter& w, Request& r, std::string establishmentId, api::SwapBookingsParams params) override;
  void MoveBookingGroup(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::MoveBookingGroupParams params) override;
  void GetLastMove(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UndoMove(ResponseWriter& w, Request& r, std::string establishmentId, std::string moveId,
                api::UndoMoveParams params) override;
  void DuplicateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                        api::DuplicateBookingParams params) override;
  void CreateBookingShareSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                                 std::string bookingId) override;
  void GetBookingSummaryPrint(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                              api::GetBookingSummaryPrintParams params) override;
  // A booking's payments and refunds.
  void ListBookingPayments(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) override;
  void RecordBookingPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                            api::RecordBookingPaymentParams params) override;
  void RecordBookingRefund(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                           api::RecordBookingRefundParams params) override;
  // The confirmation sent again and a new manage link.
  void ResendBookingConfirmation(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                 api::ResendBookingConfirmationParams params) override;
  void RegenerateMagicLink(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                           api::RegenerateMagicLinkParams params) override;
};

}  // namespace velmora::http::admin
