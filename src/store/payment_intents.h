#pragma once
// Operations at an online payment provider (payments and refunds) until their outcome, and the
// provider notifications already handled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "money/money.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct PaymentIntent {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> BookingID;
  std::optional<std::string> PaymentID;
  std::optional<std::string> RefundOfIntentID;
  std::string Provider;
  std::string Mode;
  std::string Kind;
  std::string ExternalID;
  std::optional<std::string> ExternalRef;
  std::string Status;
  money::Cents Amount = 0;
  std::string Currency = "EUR";
  int Attempt = 1;
  std::optional<std::string> IdempotencyKey;
  std::vector<std::string> RawEventIDs;
  std::optional<std::string> FailureReason;
  std::optional<Instant> ExpiresAt;
  std::optional<Instant> LastCheckedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct PaymentIntentWithBooking {
  PaymentIntent Intent;
  std::optional<std::string> BookingCode;
  std::optional<money::Cents> LedgerAmount;
  std::optional<std::string> LedgerStatus;
  std::optional<std::string> LedgerPayment;
};

// A row found by a sweep over every establishment.
struct IntentRef {
  std::string ID;
  std::string EstablishmentID;
  bool operator==(const IntentRef&) const = default;
};

struct WebhookEvent {
  std::string ID;
  std::string EstablishmentID;
  std::string Provider;
  std::string EventID;
  std::string EventType;
  std::optional<std::string> PaymentIntentID;
  std::string Status;
  std::optional<std::string> Error;
  Instant ReceivedAt{};
  std::optional<Instant> ProcessedAt;
};

// A unique violation (the provider's external id anywhere, the key in the establishment) is
// ErrConflict under "insert payment intent".
void InsertPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, PaymentIntent row);
// Writes updated_at and the named columns from row; an unknown name is refused before any
// statement. ErrNotFound when the establishment has no such intent.
void UpdatePaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PaymentIntent& row,
                         const std::vector<std::string>& columns);
// Holds the row's write lock for the rest of the transaction, then reads it.
PaymentIntent LockPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// ErrNotFound itself when nothing matches.
PaymentIntent GetPaymentIntent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
PaymentIntent GetPaymentIntentByIdempotencyKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view key);
PaymentIntent GetPaymentIntentByPaymentID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view payment_id);
// The payment-kind intent of the highest attempt, any status.
PaymentIntent LatestPaymentIntentForBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view booking_id);
// By external id of either kind, else by the secondary reference of the newest payment intent.
PaymentIntent FindPaymentIntentByRef(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view provider, std::string_view ref);

// 0 when the booking has no payment-kind intent.
int MaxPaymentAttempt(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id);
std::vector<PaymentIntent> ListOpenPaymentIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view booking_id);

// One online payment of a booking: a succeeded payment a provider took for one of the booking's
// succeeded payment intents, with what came back of it.
struct OnlinePayment {
  PaymentIntent Intent;
  std::string PaymentID;
  money::Cents Amount = 0;
  money::Cents Refunded = 0;   // by its succeeded refunds, however they were paid back
  money::Cents Refunding = 0;  // by the open refund intents of its intent
  bool Test = false;
  // What the provider still holds of it, and what is left once the refunds under way are through.
  money::Cents Held() const { return Amount - Refunded; }
  money::Cents Left() const { return Amount - Refunded - Refunding; }
};
// The booking's online money, oldest first: what the provider can give back, so what an ending
// refunds through it and never credits. A provider payment that no intent took is money paid
// otherwise.
std::vector<OnlinePayment> ListOnlinePayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view booking_id);
std::vector<PaymentIntent> ListRefundIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view payment_intent_id, bool open_only);
// Open refunds of the payment intent when it is given, else of the booking.
money::Cents SumOpenRefundIntents(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view payment_intent_id, std::string_view booking_id);
// Created in [start, end), newest first, at most limit rows.
std::vector<PaymentIntentWithBooking> ListPaymentIntents(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, int limit, Instant start,
                                                         Instant end);

// The same provider and event id already stored for the establishment (a replay) is ErrConflict
// under "insert webhook event"; an open transaction stays usable after it.
void InsertWebhookEvent(const Context& ctx, Querier& q, const EstablishmentScope& scope, WebhookEvent row);
bool WebhookEventExists(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view provider,
                        std::string_view event_id);

// Open intents created before cutoff, compared longest ago first; of one establishment when
// establishment_id is given. No scope: for the background sweep.
std::vector<IntentRef> ListReconcilableIntents(const Context& ctx, Querier& q, std::string_view establishment_id,
                                               Instant cutoff, int limit);

}  // namespace velmora::store
