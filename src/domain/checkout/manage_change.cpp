// The customer's changes from the manage area: a new stay, and season-pass days given back.
#include <fmt/format.h>

#include "calendar/zone.h"
#include "domain/checkout/manage_internal.h"
#include "domain/checkout/selection.h"
#include "domain/policy/validate.h"

namespace velmora::checkout {

namespace {

// Limits the days listed one by one; the length of a range is not counted here. The error text in
// ManageRelease spells out 120, so change both together.
constexpr std::size_t kMaxReleaseDays = 120;
constexpr std::string_view kOneSlot = "Usa la stessa fascia per tutti i giorni della richiesta.";

}  // namespace

// Resolves the link, checks the selection against the online catalogue, then hands a patch to the
// booking service, which decides and writes. A dry run takes the same path with DryRun set in the
// patch.
ModifyOutcome Service::ManageModify(const Context& ctx, std::string_view slug, std::string_view token,
                                    std::optional<std::int64_t> expected, const ModifyInput& in) const {
  ManageLink l = link(ctx, slug, token);
  const PublicEstablishment& pe = l.Establishment;
  const store::Booking& b = l.Booking.Booking;
  Selection sel = in.Selection;
  // Runs before the validation, which then sees the completed selection.
  fillFormula(sel);
  validateSelection(loadCatalog(ctx, *deps_.DB, pe.Scope, spotIDs(sel)), today(pe.Establishment), sel, pe.Flow);

  ModifyOutcome out;
  const auto zone = calendar::LoadZone(pe.Establishment.Timezone);
  const auto [allowed, fee] = policy::ModificationAllowed(b.StartsOn, deps_.Clock->Now(),
                                                          zone ? *zone : calendar::Zone::UTC(), internal::RulesOf(b));
  // The fee is reported to the customer here. It is zero when the rules refuse the change, and a
  // negative fee is raised to zero.
  out.Fee = allowed ? std::max<Cents>(fee, 0) : 0;

  // Only the stay and what is on it: codes and customer stay as booked.
  booking::PatchInput patch;
  // An empty date or formula stays out of the patch. Lines and extras are marked as set even when
  // empty, so an empty list is passed on as a given value.
  if (!sel.StartsOn.IsZero()) patch.StartsOn = sel.StartsOn;
  if (!sel.EndsOn.IsZero()) patch.EndsOn = sel.EndsOn;
  patch.Slots = calendar::Slots(sel.Slots);
  if (!sel.Formula.empty()) patch.Formula = sel.Formula;
  patch.Lines = sel.Lines;
  patch.LinesSet = true;
  patch.Extras = sel.Extras;
  patch.ExtrasSet = true;
  patch.DryRun = in.DryRun;
  try {
    out.Result = deps_.Bookings->ModifyAsCustomer(ctx, internal::CustomerActor(ctx, l.Link), pe.Scope, b.ID, expected,
                                              patch);
  } catch (...) {
    const auto* v = errors::As<policy::ViolationError>(std::current_exception());
    // Only a dry run turns a policy violation into a result. A real change, or another kind of
    // error, passes on to the caller.
    if (!in.DryRun || !v) throw;
    out.Violations = v->Violations();
    // The booking as it stands, with both totals equal, gives the quote below something to work
    // from.
    out.Result.Detail = l.Booking;
    out.Result.PreviousTotal = out.Result.NewTotal = b.TotalAmount;
  }
  if (out.Result.Applied) {
    // Read again from the database, because l.Booking dates from before the change.
    out.Managed = managed(ctx, pe, l.Link, deps_.Bookings->DetailIn(ctx, *deps_.DB, pe.Scope, b.ID));
  }
  if (!out.Result.Detail.Booking.ID.empty()) out.Quote = quoteOf(ctx, *deps_.DB, pe, out.Result.Detail);
  return out;
}

ReleaseOutcome Service::ManageRelease(const Context& ctx, std::string_view slug, std::string_view token,
                                      const checkout::ReleaseInput& in) const {
  ManageLink l = link(ctx, slug, token);
  const store::Booking& b = l.Booking.Booking;
  if (!b.IsSeasonPass || !deps_.Passes) throw pass::ErrCustomerReleaseNotAllowed;
  if ((in.Days.empty() && !in.Range) || in.Days.size() > kMaxReleaseDays) {
    throw configerr::Invalid("days", "Indica da 1 a 120 giorni.");
  }
  pass::ReleaseInput pi;
  if (!in.Days.empty()) {
    pi.Slots = in.Days.front().Slots;
    // A range without slots of its own takes those of the first listed day; if it names some, they
    // must match.
    if (in.Range && !in.RangeSlots.empty() && in.RangeSlots != pi.Slots) {
      throw configerr::Invalid("range.slots", std::string(kOneSlot));
    }
    for (std::size_t i = 0; i < in.Days.size(); ++i) {
      // Stops at the first day that differs from day 0: AM, PM, FULL reports days[1].slots.
      if (in.Days[i].Slots != pi.Slots) throw configerr::Invalid(fmt::format("days[{}].slots", i), std::string(kOneSlot));
      pi.Dates.push_back(in.Days[i].Day);
    }
  } else {
    pi.Slots = in.RangeSlots;
  }
  pi.Range = in.Range;

  const audit::Actor actor = internal::CustomerActor(ctx, l.Link);
  const auto& scope = l.Establishment.Scope;
  ReleaseOutcome out;
  out.Applied = !in.DryRun;
  out.Released = in.DryRun ? deps_.Passes->PreviewReleaseAsCustomer(ctx, actor, scope, b.ID, pi)
                           : deps_.Passes->ReleaseAsCustomer(ctx, actor, scope, b.ID, pi);
  if (out.Applied) out.Managed = managed(ctx, l.Establishment, l.Link, deps_.Bookings->DetailIn(ctx, *deps_.DB, scope, b.ID));
  return out;
}

}  // namespace velmora::checkout
