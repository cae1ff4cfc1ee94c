// The steps the public checkout takes on a booking it holds for a customer: the hold itself, the
// customer's details and terms, the start of a card payment, a confirmation with nothing to pay
// online, and giving up.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/groups.h"
#include "domain/booking/online.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/checkout_sessions.h"
#include "store/errors.h"
#include "store/pricing_rules.h"

namespace velmora::booking {

namespace {

// Counted in characters by RuneCount, not in bytes, so an accented letter such as "è" takes one of
// the thousand.
constexpr std::size_t kMaxCustomerNotes = 1000;
// Measured from each start of a payment, so a retry gets a fresh half hour rather than what is
// left of the first.
constexpr Duration kMaxPaymentHold = std::chrono::minutes(30);

// Trims before it measures: 1000 characters with a blank on either side pass, 1001 fail. Both
// failures name the field "notes". Blank input gives an empty string, which AttachCustomer stores
// over the earlier note.
std::string checkedNotes(std::string_view notes) {
  std::string out(TrimSpace(notes));
  if (HasControlChars(out, true)) throw configerr::Invalid("notes", kControlCharsMessage);
  if (RuneCount(out) > kMaxCustomerNotes) {
    throw configerr::Invalid("notes", fmt::format("Al massimo {} caratteri.", kMaxCustomerNotes));
  }
  return out;
}

// Text with nothing left after trimming becomes nullopt, so a locale of two spaces is stored as no
// locale, not as an empty string.
std::optional<std::string> absentIfEmpty(std::string_view s) {
  auto t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A hold still running at the instant; a lapsed one counts as expired even before the job runs.
bool holdRunning(const store::Booking& b, Instant at) { return b.HoldExpiresAt && *b.HoldExpiresAt > at; }

}  // namespace

// The cast looks for the second interface on the same adapter object. A null deps_.Customers also
// casts to null and fails the same way. The reference is borrowed; deps_.Customers keeps the
// ownership.
const OnlineCustomers& Service::onlineCustomers() const {
  const auto* online = dynamic_cast<const OnlineCustomers*>(deps_.Customers.get());
  if (online == nullptr) throw ErrNoOnlineCustomers;
  return *online;
}

// Works on its own copy of the input: restricts the channel, overwrites the staff fields, then
// validates and creates what is left under the placeholder customer. The hold therefore needs no
// personal details; AttachCustomer brings them later.
Detail Service::CreateOnline(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                             const store::EstablishmentScope& scope, CreateInput in) const {
  if (in.Channel.empty()) in.Channel = "online";
  if (in.Channel != "online" && in.Channel != "api") {
    throw configerr::Invalid("channel", "Canale non ammesso per la prenotazione online.");
  }
  // What only staff may set never comes from the public site.
  in.Status = Status::kHeld;
  in.Force = false;
  in.HoldID.clear();
  in.CustomerID.clear();
  in.Customer.reset();
  in.NotesInternal.clear();
  in.AgreementID.clear();
  in.SeasonID.clear();
  in.RenewalOfBookingID.clear();
  in.AllocationKind.clear();
  in.IsSeasonPass = false;
  in.RequirementVerified = false;
  in.Group = GroupInput{};

  // Must follow the clearing above, which would otherwise wipe what this step puts into the input
  // for an agreement code. It comes before validateCreate so that the result is validated too.
  applyOnlineAgreementCode(ctx, tx, scope, in, deps_.Clock->Now());
  validateCreate(in);
  in.NotesCustomer = checkedNotes(in.NotesCustomer);
  auto placeholder = onlineCustomers().OnlinePlaceholder(ctx, tx, scope);
  return createWith(ctx, tx, std::nullopt, placeholder, actor, scope, in);
}

// One mutateInTx step checks the hold, resolves the customer, applies a promo code, reprices if
// needed and stores the terms. It may be called again while the hold runs: notes, terms and locale
// are overwritten, and ResolveOnline gets the current customer id so that it can update that
// customer instead of making another.
Detail Service::AttachCustomer(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id,
                               OnlineCustomerInput in) const {
  // This lookup and the note check come before mutateInTx, so a missing port or a bad note fails
  // before the booking is touched.
  const auto& online = onlineCustomers();
  const std::string notes = checkedNotes(in.NotesCustomer);
  return mutateInTx(
      ctx, tx, scope, actor, booking_id, std::nullopt,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        const Instant at = deps_.Clock->Now();
        // A lapsed hold is told apart from a wrong status: held but past its end gives
        // ErrHoldExpired, while a confirmed booking gives a TransitionError from confirmed to
        // held. The lapsed booking is not marked expired here.
        if (b.Status == Status::kExpired || (b.Status == Status::kHeld && !holdRunning(b, at))) {
          throw availability::ErrHoldExpired;
        }
        if (b.Status != Status::kHeld) throw TransitionError(b.Status, Status::kHeld);

        const bool consent = in.Customer.MarketingConsent.has_value();
        auto c = online.ResolveOnline(ctx, tx, actor, scope, b.ID, b.CustomerID, in.Customer);
        nlohmann::json diff = {{"customer_attached", true},
                               {"terms_version", in.TermsVersion},
                               {"marketing_consent", consent},
                               {"notes", !notes.empty()}};
        // Must be set before the promo step, which loads the customer by b.CustomerID and prices
        // with their tags; otherwise the placeholder's tags would decide.
        b.CustomerID = c.ID;
        b.NotesCustomer = notes;

        bool promo = false;
        if (in.PromoCode) {
          promo = applyOnlinePromo(ctx, tx, scope, b, TrimSpace(*in.PromoCode), in, at);
          if (promo) diff["promo_code_applied"] = true;
        }
        outcome o{"booking.customer_attached", "booking.modified", {}, std::nullopt, {}};
        // Only new extras or a newly applied code call for a new price; a plain attach keeps the
        // total and leaves the totals out of the diff. ExtrasSet travels along because an empty
        // list with the flag set removes the extras, which is not the same as sending none.
        if (in.ExtrasSet || promo) {
          PatchInput patch;
          patch.Extras = in.Extras;
          patch.ExtrasSet = in.ExtrasSet;
          ChangeResult res;
          auto changed = modifyLocked(ctx, tx, nullptr, b, res, scope, patch);
          o.alloc = std::move(changed.alloc);
          diff["previous_total"] = res.PreviousTotal;
          diff["new_total"] = res.NewTotal;
        }

        // A blank version or locale replaces an earlier value with none, while the acceptance time
        // is set on each attach.
        b.TermsVersion = absentIfEmpty(in.TermsVersion);
        b.Locale = absentIfEmpty(in.Locale);
        b.TermsAcceptedAt = at;
        errors::Prefixed("booking", [&] {
          store::SetBookingOnlineTerms(ctx, tx, scope, b.ID, b.TermsVersion, b.TermsAcceptedAt, b.Locale);
        });
        o.diff = std::move(diff);
        return o;
      });
}

// Returns true only when a new code was consumed. The caller must then reprice, since the price
// worked out here is thrown away.
bool Service::applyOnlinePromo(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               store::Booking& b, std::string_view code, const OnlineCustomerInput& in,
                               Instant at) const {
  std::string existing;
  if (b.PromoCodeID) {
    try {
      existing = store::GetPromoCode(ctx, tx, scope, *b.PromoCodeID).Code;
    } catch (...) {
      // An unreadable code counts as none.
      existing.clear();
    }
  }
  // Case is ignored for ASCII letters, so "Estate" on a booking that has "ESTATE" is a repeat and
  // costs no second use.
  if (code.empty() || (!existing.empty() && ToLowerASCII(code) == ToLowerASCII(existing))) return false;
  if (!existing.empty()) {
    throw establishment::ConflictError("la prenotazione ha già un codice promozionale");
  }

  // Priced with the code first: a code the booking cannot take fails before its use is counted.
  auto cur = currentLines(ctx, tx, scope, b);
  auto [line_inputs, extras] = linesToInput(cur.lines, cur.extras);
  // The trial price must use the extras the booking is about to have, because the caller applies
  // them only after this returns.
  if (in.ExtrasSet) extras = in.Extras;
  auto cat = loadCatalog(ctx, tx, scope, line_inputs, extras);
  auto lines = cat.resolve(line_inputs, "lines");
  store::Customer customer =
      errors::Prefixed("booking: customer", [&] { return store::GetCustomer(ctx, tx, scope, b.CustomerID); });
  (void)price(ctx, tx, scope,
              priceRequest{.StartsOn = b.StartsOn,
                           .EndsOn = b.EndsOn,
                           .Slots = b.Slots,
                           .Formula = b.Formula,
                           .Channel = b.Channel,
                           .Lines = std::move(lines),
                           .Extras = extras,
                           .CustomerTags = customer.Tags,
                           .PromoCode = std::string(code),
                           .Catalog = &cat});

  // Reached only when pricing did not throw. The use is counted in the caller's transaction, so it
  // is undone if that rolls back.
  consumePromo(ctx, tx, scope, b, code, at);
  return true;
}

// Moves a held booking to pending_payment and gives its hold a new end. A second call while the
// booking waits for payment is allowed and counts as a retry, which changes no status and so skips
// the transition check.
Detail Service::StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                             const store::EstablishmentScope& scope, std::string_view booking_id,
                             Instant until) const {
  return mutateInTx(
      ctx, tx, scope, actor, booking_id, std::nullopt,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        const Instant at = deps_.Clock->Now();
        const bool retry = b.Status == Status::kPendingPayment;
        if (!retry) {
          if (b.Status == Status::kExpired) throw availability::ErrHoldExpired;
          checkTransition(b.Status, Status::kPendingPayment);
        }
        // Applies to retries too. It also guarantees that HoldExpiresAt is set, which the
        // dereference below relies on.
        if (!holdRunning(b, at)) throw availability::ErrHoldExpired;
        // Never beyond half an hour, never shorter than the hold already is.
        Instant expires = std::min(until, at + kMaxPaymentHold);
        // With ten minutes of hold left, an until one minute away keeps the ten, and one two hours
        // away gives thirty. The maximum comes last so that a hold with more than half an hour
        // left is not cut to the cap.
        expires = std::max(expires, *b.HoldExpiresAt);
        // The places and the booking get the same end, or one could lapse while the other still
        // counts as held.
        deps_.Inventory->ExtendHold(ctx, tx, scope, b.ID, expires);
        b.Status = std::string(Status::kPendingPayment);
        b.HoldExpiresAt = expires;
        return outcome{"booking.payment_started",
                       "booking.modified",
                       {{"hold_expires_at", FormatRFC3339(expires)}, {"retry", retry}},
                       std::nullopt,
                       {}};
      });
}

// Ends the plain hold in one of two ways: confirmed at once, or awaiting_approval when
// needsApproval says so. Only a held booking qualifies, so one already in pending_payment is
// refused.
Detail Service::ConfirmWithoutPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                      const store::EstablishmentScope& scope, std::string_view booking_id) const {
  return mutateInTx(
      ctx, tx, scope, actor, booking_id, std::nullopt,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        const Instant at = deps_.Clock->Now();
        if (b.Status == Status::kExpired) throw availability::ErrHoldExpired;
        if (b.Status != Status::kHeld) throw TransitionError(b.Status, Status::kConfirmed);
        if (!holdRunning(b, at)) throw availability::ErrHoldExpired;

        const std::string channel = b.Channel;
        if (needsApproval(ctx, tx, scope, b)) {
          checkTransition(b.Status, Status::kAwaitingApproval);
          // Counted from now, not from the old end of the hold, so the places stay taken for the
          // full approval time.
          const Instant expires = at + deps_.ApprovalTTL;
          deps_.Inventory->ExtendHold(ctx, tx, scope, b.ID, expires);
          b.Status = std::string(Status::kAwaitingApproval);
          b.HoldExpiresAt = expires;
          return outcome{std::string(EventBookingApprovalRequested),
                         "",
                         {{"channel", channel}, {"settlement", "manual"}},
                         std::nullopt,
                         {}};
        }
        // Lines waiting in a zone get their spots there, as for any booking not made at the desk.
        outcome o = confirmLocked(ctx, tx, scope, b, "", false);
        // Setting a string key on a JSON array or plain value throws, so anything but an object is
        // replaced first.
        if (!o.diff.is_object()) o.diff = nlohmann::json::object();
        o.diff["channel"] = channel;
        o.diff["settlement"] = "manual";
        return o;
      });
}

// Abandoning an expired booking again returns quietly; statuses other than held and
// pending_payment throw. The end of the hold is not checked, so a lapsed hold the expiry job has
// not reached is expired here.
void Service::Abandon(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                      const store::EstablishmentScope& scope, std::string_view booking_id) const {
  // Locked before the status is read, so the expiry job and an abandon never both expire it.
  if (lockBooking(ctx, tx, scope, booking_id).Status == Status::kExpired) return;
  mutateInTx(ctx, tx, scope, actor, booking_id, std::nullopt,
             [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
               if (b.Status != Status::kHeld && b.Status != Status::kPendingPayment) {
                 throw TransitionError(b.Status, Status::kExpired);
               }
               return expireLocked(ctx, tx, scope, b, {{"reason", "abandoned"}});
             });
}

}  // namespace velmora::booking
