// Copying a booking onto new dates: the same customer, lines, extras, agreement and group, made
// through the desk creation (or only quoted).
#include "domain/auth/authorize.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/service.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::booking {

// Picks the formula for a copy when the request gives none. A one-day stay depends only on the
// slots, and a fixed formula survives only if the new stay is as long as the old. A week from 1 to
// 7 July spans 6 days: 1 to 7 August keeps "week", while 1 to 8 August spans 7 and becomes
// "multi_day".
std::string duplicateFormula(const store::Booking& src, Date first, Date last, const calendar::Slots& slots) {
  if (first == last) return slots.String() == calendar::Slots::kFull ? "day" : "half_day";
  const bool fixed = src.Formula == "week" || src.Formula == "fortnight" || src.Formula == "month";
  if (fixed && first.DaysUntil(last) == src.StartsOn.DaysUntil(src.EndsOn)) return src.Formula;
  return "multi_day";
}

// An empty name or origin leaves the input's field untouched instead of setting it to an empty
// string. The partner and party sizes are carried over as they are.
void copyGroup(const store::Booking& src, CreateInput& in) {
  auto& g = in.Group;
  g.PartnerID = src.PartnerID;
  if (!src.GroupName.empty()) g.GroupName = src.GroupName;
  if (!src.GroupOrigin.empty()) g.GroupOrigin = src.GroupOrigin;
  g.PartyAdults = src.PartyAdults;
  g.PartyChildren = src.PartyChildren;
}

// Turns the stored booking and the requested changes into an ordinary creation request, without
// touching the store. Input errors are collected and thrown together, before the dates are used to
// derive a formula.
CreateInput Service::duplicateInput(const store::Booking& src, const std::vector<store::BookingLine>& lines,
                                    const std::vector<store::BookingLineExtra>& extras,
                                    const DuplicateInput& in) const {
  configerr::ValidationError v;
  if (in.StartsOn.IsZero()) v.Add("starts_on", "Campo obbligatorio.");
  // The order is compared only when a start was given, so a missing start is not also reported as
  // a wrong end.
  if (in.EndsOn.IsZero() || (!in.StartsOn.IsZero() && in.EndsOn < in.StartsOn)) {
    v.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
  }
  // The default is confirmed whatever the source's status, so copying a draft without a status
  // asks for a confirmed booking.
  const std::string status = in.Status.value_or(std::string(Status::kConfirmed));
  if (status != Status::kDraft && status != Status::kHeld && status != Status::kConfirmed) {
    v.Add("status", "Usa draft, held o confirmed.");
  }
  v.ThrowIfAny();

  CreateInput out;
  out.CustomerID = src.CustomerID;
  out.StartsOn = in.StartsOn;
  out.EndsOn = in.EndsOn;
  out.Slots = in.Slots.value_or(src.Slots);
  out.Formula = in.Formula.value_or("");
  // Needs out.Slots settled first, since a one-day stay is "day" or "half_day" by its slots. A
  // formula given by the caller is not checked here.
  if (out.Formula.empty()) out.Formula = duplicateFormula(src, in.StartsOn, in.EndsOn, out.Slots);
  // Segments are not copied: each line asks for its own spot for the whole new stay.
  std::tie(out.Lines, out.Extras) = linesToInput(lines, extras);
  for (auto& l : out.Lines) {
    // A line without a spot keeps its zone, the only placement it still has.
    if (!l.SpotID.empty()) l.ZoneID.clear();  // the spot names its zone
  }
  out.Status = status;
  out.AgreementID = src.AgreementID.value_or("");
  copyGroup(src, out);
  return out;
}

// Write permission is required even for a dry run. Season passes are refused before any line is
// read.
DuplicateResult Service::Duplicate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::string_view booking_id, const DuplicateInput& in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  auto& q = *deps_.DB;
  store::Booking src =
      store::NotFoundAs(ErrBookingNotFound, [&] { return store::GetBooking(ctx, q, scope, booking_id); });
  if (src.IsSeasonPass) throw configerr::Invalid("booking_id", "Un abbonamento si rinnova, non si duplica.");
  auto lines = store::ListBookingLines(ctx, q, scope, {src.ID});
  auto extras = store::ListBookingLineExtras(ctx, q, scope, src.ID);
  auto req = duplicateInput(src, lines, extras, in);

  DuplicateResult out;
  // Conflicts are returned as data here, while Create throws them. Applied stays false and Detail
  // unset.
  if (in.DryRun) {
    auto quote = Quote(ctx, p, establishment, std::move(req));
    // The total is read before quote.Result is moved into Price.
    out.Total = quote.Result.Breakdown.Total;
    out.Conflicts = std::move(quote.Conflicts);
    out.Price = std::move(quote.Result);
    return out;
  }
  // Never forced: a policy violation refuses the copy.
  auto made = Create(ctx, p, establishment, std::move(req));
  out.Applied = true;
  out.Total = made.Booking.TotalAmount;
  out.Detail = std::move(made);
  return out;
}

}  // namespace velmora::booking
