/*
 * Stores, finds and updates checkout sessions, and records the accepted terms on a booking. Every
 * function checks the scope first and binds its establishment id into the statement. Inserts and
 * updates come in two forms, one run through a Querier and one handed to a transaction's
 * ExecLater, and both forms build their arguments with the same helpers. The direct updates turn a
 * row count other than one into ErrNotFound.
 */
#include "store/checkout_sessions.h"

#include <fmt/format.h>

#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order here is a contract: ScanSession reads by position and InsertArgs binds in the same
// sequence. A new column has to be added to all three, and the placeholder counts of 11 and 12 in
// the inserts must grow with it.
constexpr std::string_view kSessionColumns =
    "id, establishment_id, booking_id, token_hash, state, expires_at, payment_attempts, locale, embed_origin, "
    "created_at, updated_at";

CheckoutSession ScanSession(const Row& r) {
  return CheckoutSession{r.Get<std::string>(0), r.Get<std::string>(1),  r.Get<std::string>(2),
                         r.Get<std::string>(3), r.Get<std::string>(4),  r.Get<Instant>(5),
                         r.Get<int>(6),         r.Get<std::string>(7),  r.Get<std::optional<std::string>>(8),
                         r.Get<Instant>(9),     r.Get<Instant>(10)};
}

Args InsertArgs(const CheckoutSession& row) {
  return {row.ID,     row.EstablishmentID, row.BookingID, row.TokenHash, row.State, row.ExpiresAt, row.PaymentAttempts,
          row.Locale, row.EmbedOrigin,     row.CreatedAt, row.UpdatedAt};
}

// Booking, token hash, embed origin and creation time are left out, so changes to them in the
// record are not stored.
constexpr std::string_view kUpdateSession =
    "UPDATE checkout_sessions SET state = $1, expires_at = $2, payment_attempts = $3, locale = $4, "
    "updated_at = $5 WHERE id = $6 AND establishment_id = $7";

// The establishment comes from the scope and not from the record, so a record with a foreign id
// cannot widen the update.
Args UpdateArgs(const CheckoutSession& row, const EstablishmentScope& scope) {
  return {row.State, row.ExpiresAt, row.PaymentAttempts, row.Locale, row.UpdatedAt, row.ID, scope.ID()};
}

}  // namespace

void InsertCheckoutSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, CheckoutSession& row) {
  scope.MustBeValid();
  // The row is taken by reference, so the caller's copy receives the establishment id too.
  row.EstablishmentID = scope.ID();
  Write("insert checkout session", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO checkout_sessions ({}) VALUES ({})", kSessionColumns, Placeholders(1, 11)),
           InsertArgs(row));
  });
}

void InsertCheckoutSessionLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope, CheckoutSession& row,
                                std::string_view client_key) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  auto args = InsertArgs(row);
  // The key goes last to match client_key as the twelfth column. An empty key is bound as an empty
  // Value, not as an empty string.
  args.push_back(client_key.empty() ? Value() : Value(client_key));
  Write("insert checkout session", [&] {
    tx.ExecLater(ctx,
                 fmt::format("INSERT INTO checkout_sessions ({}, client_key) VALUES ({})", kSessionColumns,
                             Placeholders(1, 12)),
                 args);
  });
}

CheckoutSession GetCheckoutSessionByToken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view booking_id, std::string_view token_hash) {
  scope.MustBeValid();
  // An id that cannot be valid ends like a missing row, without a statement being sent.
  if (!PlausibleID(booking_id)) throw ErrNotFound;
  // Token hash, establishment and booking must all match, so a token presented with another
  // booking's id finds nothing.
  return Read("get checkout session", [&] {
    return ScanSession(q.QueryOne(ctx,
                                  fmt::format("SELECT {} FROM checkout_sessions AS cks WHERE cks.token_hash = $1 AND "
                                              "cks.establishment_id = $2 AND cks.booking_id = $3",
                                              kSessionColumns),
                                  {token_hash, scope.ID(), booking_id}));
  });
}

void UpdateCheckoutSession(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           const CheckoutSession& row) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  auto n = Write("update checkout session", [&] { return q.Exec(ctx, kUpdateSession, UpdateArgs(row, scope)); });
  if (n != 1) throw ErrNotFound;
}

void UpdateCheckoutSessionLater(const Context& ctx, Tx& tx, const EstablishmentScope& scope,
                                const CheckoutSession& row) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  // No row count is read here, unlike in UpdateCheckoutSession, so a session that matches nothing
  // raises no ErrNotFound at this point.
  Write("update checkout session", [&] { tx.ExecLater(ctx, kUpdateSession, UpdateArgs(row, scope)); });
}

void SetBookingOnlineTerms(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id,
                           const std::optional<std::string>& terms_version, std::optional<Instant> accepted_at,
                           const std::optional<std::string>& locale) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) throw ErrNotFound;
  // All three columns are written on each call, so a caller that wants to keep one of them must
  // pass its present value.
  auto n = Write("set booking terms", [&] {
    return q.Exec(ctx,
                  "UPDATE bookings SET terms_version = $1, terms_accepted_at = $2, locale = $3 WHERE id = $4 AND "
                  "establishment_id = $5",
                  {terms_version, accepted_at, locale, booking_id, scope.ID()});
  });
  if (n != 1) throw ErrNotFound;
}

}  // namespace velmora::store
