// Refund requests as the panel shows them.
#include "http/admin/refund_requests.h"

namespace velmora::http::admin {

// The booking code comes from the caller, since not every caller has one at hand: the list passes
// it, a retry passes none.
api::RefundRequest RefundRequestToAPI(const store::RefundRequest& row, const std::optional<std::string>& booking_code) {
  api::RefundRequest out;
  out.id = row.ID;
  out.booking_id = row.BookingID;
  out.booking_code = booking_code;
  out.payment_intent_id = row.PaymentIntentID;
  out.refund_intent_id = row.RefundIntentID;
  out.payment_id = row.PaymentID;
  out.provider = row.Provider;
  out.amount = row.Amount;
  out.reason = api::RefundRequestReason(row.Reason);
  out.status = api::RefundRequestStatus(row.Status);
  out.attempts = row.Attempts;
  out.next_attempt_at = row.NextAttemptAt;
  out.last_error = row.LastError;
  out.completed_at = row.CompletedAt;
  out.created_at = row.CreatedAt;
  out.updated_at = row.UpdatedAt;
  // Set only when true, so an ordinary request leaves the field at its default.
  if (row.Test) out.test = true;
  return out;
}

// Keeps the order of the rows. They must all belong to one booking: the same code goes on each,
// and BookingID isn't compared.
std::vector<api::RefundRequest> refundRequestsToAPI(const std::vector<store::RefundRequest>& rows,
                                                    const std::string& booking_code) {
  std::vector<api::RefundRequest> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(RefundRequestToAPI(row, booking_code));
  return out;
}

}  // namespace velmora::http::admin
