#pragma once
// Refund requests: the durable promise to pay an online payment back through its provider, and
// the panel notice that a refund keeps failing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "money/money.h"
#include "store/admin_notices.h"
#include "store/db.h"
#include "store/payment_intents.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct RefundRequest {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string PaymentIntentID;  // the provider payment paid back
  std::optional<std::string> RefundIntentID;
  std::optional<std::string> PaymentID;  // the ledger refund row, once the provider confirmed
  std::string Provider;
  money::Cents Amount = 0;
  std::string Currency = "EUR";
  std::string Reason;  // "customer_cancellation", "panel_cancellation" or "expired_hold"
  std::string Status;  // "pending", "processing", "succeeded", "failed" or "cancelled"
  std::string IdempotencyKey;
  int Attempts = 0;
  std::optional<Instant> NextAttemptAt;
  std::optional<std::string> LastError;
  bool Test = false;
  std::optional<std::string> CreatedByUserID;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::optional<Instant> CompletedAt;
};

struct RefundRequestWithBooking : RefundRequest {
  std::optional<std::string> BookingCode;
};

struct RefundRequestFilter {
  std::string Status;     // empty: any
  std::string BookingID;  // empty: any
  std::string Cursor;     // the last row id of the previous page, already decoded
  int Limit = 0;          // below 1 or above 200: 50
};

// Every column as the caller set it. A second live request for the booking and payment intent,
// or a reused idempotency key, is ErrConflict.
void InsertRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, const RefundRequest& row);
RefundRequest GetRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Writes updated_at, version (expected + 1) and the named columns where the stored version is
// expected. A stale version is ErrConflict and a missing request ErrNotFound; either way the
// row keeps the expected version.
void UpdateRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope, RefundRequest& row,
                         std::int64_t expected, const std::vector<std::string>& columns);
// Every request of the booking, oldest first.
std::vector<RefundRequest> ListBookingRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::string_view booking_id);
// Newest first, keyset on the id.
Page<RefundRequestWithBooking> ListRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const RefundRequestFilter& filter);
// Across establishments: pending and processing requests due at now, longest waiting first.
std::vector<IntentRef> ListDueRefundRequests(const Context& ctx, Querier& q, Instant now, int limit);
// The open (pending, processing, failed) amount of the payment intent when one is given, else
// of the booking.
money::Cents SumOpenRefundRequests(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view booking_id, std::string_view payment_intent_id);
bool HasOpenRefundRequest(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id);
// False when the establishment already has a notice with the dedupe key (left untouched).
bool InsertRefundFailedNotification(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    AdminNotification row);

}  // namespace velmora::store
