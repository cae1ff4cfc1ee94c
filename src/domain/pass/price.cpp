// A hand-set total over the engine's price of a pass, and its removal. Both lock the pass's
// booking row first, as a payment does, so the paid amount they compare with cannot move under
// them.
#include <algorithm>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/pass/service.h"
#include "domain/policy/resolve.h"
#include "domain/policy/validate.h"
#include "domain/priceoverride/override.h"
#include "errors/prefixed.h"

namespace velmora::pass {

namespace {

// In cents: 100,000,000 is the 1,000,000 € named in the error message.
constexpr Cents kMaxOverride = 100'000'000;

priceoverride::BookingPrice pricesOf(const store::Booking& b) {
  return {b.PriceCurrent.Text(), b.PriceSnapshot.Text()};
}

// Shared by setting and clearing, so both are refused in the same booking states.
void checkOpen(const store::Booking& b) {
  if (!priceoverride::OverridableStatuses.contains(b.Status)) throw ErrOverrideClosed;
}

}  // namespace

// Works from the policy text stored on the booking and its current deposit, so it must run before
// the deposit is overwritten.
Cents depositFor(const store::Booking& b, Cents total) {
  return policy::SnapshotDeposit(total, b.PolicySnapshot.Text(), b.DepositDue);
}

// Writes the booking only if its stored version is still the one read. Otherwise it reloads the
// pass and throws a conflict carrying the version now stored.
void Service::save(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                   Instant at) const {
  b.UpdatedAt = at;
  const auto read = b.Version;
  const bool updated = errors::Prefixed("pass: price override",
                                        [&] { return store::UpdateBookingVersioned(ctx, q, scope, b, read); });
  if (!updated) throw configerr::VersionConflictError(loadPass(ctx, q, scope, b.ID).Booking.Version);
}

// Input is checked before the transaction, and the state of the pass under the row lock. The
// price, the audit record and the change event are written in the same transaction, so a failure
// in any of them leaves the old price.
Detail Service::SetPriceOverride(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, std::optional<std::int64_t> expected,
                                 std::string_view pass_id, Cents amount, std::string_view reason_in) const {
  auto scope = authorize(ctx, p, establishment, "establishment.configure");
  // Trimmed before measuring, so a reason made of spaces counts as empty; the trimmed text is also
  // what gets stored.
  const std::string reason(TrimSpace(reason_in));
  configerr::ValidationError v;
  if (amount < 0 || amount > kMaxOverride) v.Add("amount", "L'importo deve essere compreso tra 0 e 1.000.000 €.");
  // Counted in characters rather than bytes, so accented letters do not use up the limit faster.
  // The control character check runs only when the length is right, which leaves at most one
  // message for the reason.
  const auto length = RuneCount(reason);
  if (length < 3 || length > 500)
    v.Add("reason", "Il motivo è obbligatorio (da 3 a 500 caratteri).");
  else if (HasControlChars(reason))
    v.Add("reason", kControlCharsMessage);
  v.ThrowIfAny();

  Detail out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // Version, status and paid amount are read from the locked row; checking them before the lock
    // would let a payment slip in between.
    auto pass = lockPass(ctx, tx, scope, pass_id);
    auto& b = pass.Booking;
    configerr::CheckVersion(expected, b.Version);
    checkOpen(b);
    // A total equal to the paid amount is allowed. With 20,000 cents paid, 20,000 passes and
    // 19,999 is refused.
    if (amount < b.PaidAmount) throw ErrOverrideBelowPaid;
    const auto engine = errors::Prefixed("pass: price override", [&] { return priceoverride::EngineOf(pricesOf(b)); });
    // Kept before the fields change, because the audit entry below needs the old values.
    const auto previous_total = b.TotalAmount;
    const auto previous_override = b.PriceOverrideAmount;
    b.PriceCurrent = store::JSON(errors::Prefixed(
        "pass: price override", [&] { return priceoverride::Apply(engine.Previous, amount, engine.Engine); }));
    b.TotalAmount = amount;
    b.DepositDue = depositFor(b, amount);
    // Taken once, so the override time and the booking's update time are identical.
    const Instant at = deps_.Clock->Now();
    b.PriceOverrideAmount = amount;
    b.PriceOverrideEngineAmount = engine.Engine.Total;
    b.PriceOverrideReason = reason;
    b.PriceOverrideAt = at;
    b.PriceOverrideByUserID = userID(p);
    save(ctx, tx, scope, b, at);
    // Read again after the save, so the caller and the event get the pass as stored, not the copy
    // edited here.
    out = detail(ctx, tx, scope, pass_id);
    recordEntry e{scope, "season_pass.price_overridden", b.ID};
    // The previous override is null when there was none, which keeps it distinct from an override
    // of 0.
    e.Changes = {{"previous_total", previous_total},
                 {"new_total", amount},
                 {"engine_total", engine.Engine.Total},
                 {"previous_override", previous_override ? nlohmann::json(*previous_override) : nlohmann::json()},
                 {"reason", reason}};
    e.EventType = "booking.modified";
    e.EventData = bookingChange(out.Pass.Booking, out.Pass.SpotID);
    record(ctx, tx, p, ip, e);
  });
  return out;
}

// Puts the engine's price back. It uses the same lock, version check and single transaction as
// setting an override.
Detail Service::ClearPriceOverride(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, std::optional<std::int64_t> expected,
                                   std::string_view pass_id) const {
  auto scope = authorize(ctx, p, establishment, "establishment.configure");
  Detail out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto pass = lockPass(ctx, tx, scope, pass_id);
    auto& b = pass.Booking;
    configerr::CheckVersion(expected, b.Version);
    // Tested before the status, so a closed pass without an override reports the missing override.
    if (!b.PriceOverrideAmount) throw ErrNoOverride;
    checkOpen(b);
    const auto [previous, engine_total] =
        errors::Prefixed("pass: price override", [&] { return priceoverride::Restore(pricesOf(b)); });
    // Payments may have been taken against a higher override. With 40,000 cents paid and an engine
    // total of 30,000, clearing would leave the total below what was paid, so it is refused.
    if (engine_total < b.PaidAmount) throw ErrOverrideBelowPaid;
    const auto previous_total = b.TotalAmount;
    // Copied before the resets below erase it; the audit entry is where the old reason is kept.
    const auto previous_reason = b.PriceOverrideReason.value_or("");
    // Restore may yield no earlier price document; the field then goes back to empty.
    b.PriceCurrent = previous ? store::JSON(*previous) : store::JSON();
    b.TotalAmount = engine_total;
    b.DepositDue = depositFor(b, engine_total);
    // The five override fields are cleared together. The amount is the one tested above to tell
    // whether an override exists.
    b.PriceOverrideAmount.reset();
    b.PriceOverrideEngineAmount.reset();
    b.PriceOverrideReason.reset();
    b.PriceOverrideByUserID.reset();
    b.PriceOverrideAt.reset();
    save(ctx, tx, scope, b, deps_.Clock->Now());
    out = detail(ctx, tx, scope, pass_id);
    recordEntry e{scope, "season_pass.price_override_cleared", b.ID};
    e.Changes = {{"previous_total", previous_total}, {"new_total", engine_total}, {"previous_reason", previous_reason}};
    e.EventType = "booking.modified";
    e.EventData = bookingChange(out.Pass.Booking, out.Pass.SpotID);
    record(ctx, tx, p, ip, e);
  });
  return out;
}

}  // namespace velmora::pass
