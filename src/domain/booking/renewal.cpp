// The booking behind a renewal proposal, driven by the renewal service in its own transaction:
// its hold stretched, confirmed, ended, and the terms the customer accepted.
#include "core/text.h"
#include "domain/booking/online.h"
#include "domain/booking/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/checkout_sessions.h"

namespace velmora::booking {

namespace {

// Renewal steps start from a held booking or one awaiting payment. The target status does not
// affect the check; it only goes into the error, beside the current status.
void requireRenewalHold(const store::Booking& b, const Status& to) {
  if (b.Status != Status::kHeld && b.Status != Status::kPendingPayment) throw TransitionError(b.Status, to);
}

}  // namespace

// Moves the end of the hold in the inventory and on the booking together, inside the caller's
// transaction. The status is not assigned, so a booking awaiting payment goes on awaiting it.
void Service::ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                         const store::EstablishmentScope& scope, std::string_view booking_id,
                         Instant expires_at) const {
  mutateInTx(ctx, tx, scope, actor, booking_id, std::nullopt,
             [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
               requireRenewalHold(b, Status::kHeld);
               // A hold that ends exactly now has already lapsed, and so has one with no end at
               // all; neither can be brought back by extending it.
               if (!b.HoldExpiresAt || *b.HoldExpiresAt <= deps_.Clock->Now()) throw availability::ErrHoldExpired;
               // Copied before the field is overwritten below, because the diff reports both the
               // old and the new end.
               const Instant previous = *b.HoldExpiresAt;
               // The inventory refuses an end that is not in the future; an earlier one is fine.
               deps_.Inventory->ExtendHold(ctx, tx, scope, b.ID, expires_at);
               // Set only after the inventory has taken the new end; if that call throws, the
               // booking still carries the old one.
               b.HoldExpiresAt = expires_at;
               return outcome{"booking.hold_extended",
                              "booking.modified",
                              {{"hold_expires_at", FormatRFC3339(expires_at)},
                               {"previous_hold_expires_at", FormatRFC3339(previous)},
                               {"renewal", true}},
                              std::nullopt,
                              {}};
             });
}

// Confirms the held renewal, or sends it to wait for approval where needsApproval says so. Both
// ways mark the diff as a renewal.
Detail Service::ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id,
                               std::string_view note) const {
  return mutateInTx(
      ctx, tx, scope, actor, booking_id, std::nullopt,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        // Tested before the general status check so that an expired booking reports a lapsed hold
        // instead of a forbidden transition.
        if (b.Status == Status::kExpired) throw availability::ErrHoldExpired;
        requireRenewalHold(b, Status::kConfirmed);
        if (!b.HoldExpiresAt || *b.HoldExpiresAt <= deps_.Clock->Now()) throw availability::ErrHoldExpired;
        // The note goes along only with a direct confirmation; the approval path receives the
        // fixed text "renewal" instead.
        outcome o = needsApproval(ctx, tx, scope, b) ? awaitApprovalLocked(ctx, tx, scope, b, "renewal")
                                                     : confirmLocked(ctx, tx, scope, b, note, false);
        // Setting a key on a JSON array or scalar throws, so a diff that is not an object is
        // replaced by an empty one first.
        if (!o.diff.is_object()) o.diff = nlohmann::json::object();
        o.diff["renewal"] = true;
        return o;
      });
}

// Ends a renewal that was declined or ran out. Repeating the call is harmless: a booking already
// expired or cancelled comes back as it is, with no second release or settlement.
Detail Service::EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                           const store::EstablishmentScope& scope, std::string_view booking_id, bool declined,
                           std::string_view reason) const {
  auto locked = lockBooking(ctx, tx, scope, booking_id);
  // This has to come before mutateInTx, whose callback would throw for these two statuses. A
  // confirmed booking passes here and is then refused by requireRenewalHold.
  if (locked.Status == Status::kExpired || locked.Status == Status::kCancelled) {
    return loadDetail(ctx, tx, scope, locked);
  }
  const std::string why(TrimSpace(reason));
  return mutateInTx(
      ctx, tx, scope, actor, booking_id, std::nullopt,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        requireRenewalHold(b, Status::kExpired);
        // Only a declined booking that is still held is cancelled below. One declined while
        // awaiting payment takes the expiry path too, with the reason renewal_declined, and the
        // caller's own reason text is not used there.
        if (!declined || b.Status != Status::kHeld) {
          // Money may already be with the provider: the expiry refunds it.
          return expireLocked(ctx, tx, scope, b, {{"reason", declined ? "renewal_declined" : "renewal_expired"}});
        }
        // releaseAll runs while this outcome is being built, so it still sees the booking as held,
        // before the status and the hold's end change below.
        outcome o{"booking.cancelled",
                  "",
                  {{"renewal", "declined"}, {"refund_amount", 0}, {"settlement", SettlementNone}},
                  releaseAll(ctx, tx, scope, b),
                  {}};
        b.Status = std::string(Status::kCancelled);
        b.CancelledAt = deps_.Clock->Now();
        b.HoldExpiresAt.reset();
        // A reason of nothing but spaces was trimmed to empty and leaves CancelReason as it was.
        if (!why.empty()) b.CancelReason = why;
        // Called last because it is handed both the booking, which by now reads cancelled, and the
        // finished outcome.
        settleUnsold(ctx, tx, nullptr, scope, b, "renewal declined: paid amount kept as credit", o);
        return o;
      });
}

// Records which terms the customer accepted and when, without changing the booking's status or its
// hold.
void Service::AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                 std::string_view terms_version) const {
  const std::string version(TrimSpace(terms_version));
  mutateInTx(ctx, tx, scope, actor, booking_id, std::nullopt,
             [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
               requireRenewalHold(b, Status::kPendingPayment);
               // Read once, so the stored row and the booking in memory carry the same instant.
               const Instant at = deps_.Clock->Now();
               // A blank version is stored as absent, though the time of acceptance is still set;
               // the diff then shows an empty string.
               std::optional<std::string> stored;
               if (!version.empty()) stored = version;
               errors::Prefixed("booking",
                                [&] { store::SetBookingOnlineTerms(ctx, tx, scope, b.ID, stored, at, b.Locale); });
               // The statement above wrote the row directly; these fields repeat its values so
               // that the booking in memory agrees with it.
               b.TermsVersion = stored;
               b.TermsAcceptedAt = at;
               return outcome{"booking.terms_accepted", std::string(kNoEvent),
                              {{"terms_version", version}, {"renewal", true}}, std::nullopt, {}};
             });
}

}  // namespace velmora::booking
