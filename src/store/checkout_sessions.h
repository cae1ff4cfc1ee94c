#pragma once
// Checkout sessions of the public booking site and the accepted terms of a booking.
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct CheckoutSession {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string TokenHash;  // SHA-256 of the browser's token, 64 lower-case hex digits
  std::string State;      // "open", "paying", "completed", "expired" or "abandoned"
  Instant ExpiresAt{};
  int PaymentAttempts = 0;
  std::string Locale = "it";
  std::optional<std::string> EmbedOrigin;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// A token hash already used anywhere is ErrConflict under "insert checkout session".
void InsertCheckoutSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, CheckoutSession& row);
// The same row with the client's key (empty: none), sent with the transaction's next statement
// (Tx::ExecLater): a token hash in use fails that statement, and so the transaction.
void InsertCheckoutSessionLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope, CheckoutSession& row,
                                std::string_view client_key);
// Token hash and booking must both match; state and expiry are the caller's to judge.
CheckoutSession GetCheckoutSessionByToken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view booking_id, std::string_view token_hash);
// Writes state, expiry, attempts, locale and updated_at only.
void UpdateCheckoutSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, const CheckoutSession& row);
// The same write sent with the transaction's next statement, for a row the request has just
// read by its token: no answer to wait for, so a row gone meanwhile is not noticed.
void UpdateCheckoutSessionLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope,
                                const CheckoutSession& row);
// Writes the three terms columns (absent: NULL); version and updated_at stay.
void SetBookingOnlineTerms(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id,
                           const std::optional<std::string>& terms_version, std::optional<Instant> accepted_at,
                           const std::optional<std::string>& locale);

}  // namespace velmora::store
