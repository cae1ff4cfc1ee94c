#pragma once
// For refund tests: the provider rows that hold a refund back, written straight to the store.
#include <optional>
#include <string>

#include "store/ids.h"
#include "store/payment_intents.h"
#include "store/refund_requests.h"

namespace velmora::payment::testing {

// A card-provider intent of the booking; refund_of names the intent it pays back.
inline store::PaymentIntent SeedIntent(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       const std::string& booking, std::string kind, std::string status,
                                       money::Cents amount, Instant at,
                                       std::optional<std::string> refund_of = std::nullopt) {
  store::PaymentIntent i;
  i.ID = store::NewID();
  i.EstablishmentID = scope.ID();
  i.BookingID = booking;
  i.RefundOfIntentID = std::move(refund_of);
  i.Provider = "stripe";
  i.Mode = "test";
  i.Kind = std::move(kind);
  i.ExternalID = "pending:" + i.ID;
  i.Status = std::move(status);
  i.Amount = amount;
  i.CreatedAt = i.UpdatedAt = at;
  store::InsertPaymentIntent(ctx, q, scope, i);
  return i;
}

// A guaranteed refund request of the booking in the status, over a succeeded online payment.
inline void SeedRefundRequest(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const std::string& booking, std::string status, Instant at) {
  auto paid = SeedIntent(ctx, q, scope, booking, "payment", "succeeded", 5000, at);
  store::RefundRequest r;
  r.ID = store::NewID();
  r.EstablishmentID = scope.ID();
  r.BookingID = booking;
  r.PaymentIntentID = paid.ID;
  r.Provider = "stripe";
  r.Amount = 5000;
  r.Reason = "panel_cancellation";
  r.Status = std::move(status);
  r.IdempotencyKey = "rr-" + r.ID;
  r.Version = 1;
  r.CreatedAt = r.UpdatedAt = at;
  if (r.Status == "succeeded" || r.Status == "cancelled") r.CompletedAt = at;
  store::InsertRefundRequest(ctx, q, scope, r);
}

}  // namespace velmora::payment::testing
