// Exchanging the spots of two booking lines over the days their bookings share.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/authorize.h"
#include "domain/booking/moves.h"
#include "domain/booking/reassign.h"
#include "domain/booking/service.h"
#include "domain/booking/split.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/spot_allocations.h"

namespace velmora::booking {
namespace {

// Collects each field error before throwing, so the caller gets them all at once. The comparison
// of the two line ids is skipped while A's is empty: two blank ids give just the two
// required-field messages, not also a complaint that they are equal.
void validateSwap(const SwapInput& in) {
  configerr::ValidationError v;
  for (const auto& [side, name] : {std::pair{&in.A, "a"}, std::pair{&in.B, "b"}}) {
    if (side->BookingID.empty()) v.Add(fmt::format("{}.booking_id", name), "Campo obbligatorio.");
    if (side->LineID.empty()) v.Add(fmt::format("{}.line_id", name), "Campo obbligatorio.");
  }
  if (in.From.IsZero()) v.Add("from", "Campo obbligatorio.");
  if (!in.A.LineID.empty() && in.A.LineID == in.B.LineID) v.Add("b.line_id", "Scegli due righe diverse.");
  v.ThrowIfAny();
}

[[noreturn]] void notPossible(std::string_view detail) { throw errors::WithDetail(ErrSwapNotPossible, detail); }

}  // namespace

// Walks one day at a time from first to booking_last: up to last a day takes the other line's
// spot, after it the line's own. Days before first are not in the result. With first on the 5th,
// last on the 10th and booking_last on the 20th, a line on A2 swapped with one on A1 becomes A1
// 5..10 and A2 11..20.
std::vector<SegmentInput> swapSegments(const std::vector<SegmentInput>& line, const std::vector<SegmentInput>& other,
                                       Date first, Date last, Date booking_last) {
  std::vector<SegmentInput> out;
  for (Date day = first; !day.After(booking_last); day = day.AddDays(1)) {
    auto spot = day.After(last) ? spotOn(line, day) : spotOn(other, day);
    // A day on the same spot as the day before extends the last run, so a new segment starts only
    // where the spot changes.
    if (!out.empty() && out.back().SpotID == spot) {
      out.back().EndsOn = day;
    } else {
      out.push_back({std::move(spot), day, day});
    }
  }
  return out;
}

bool sameSegments(const std::vector<SegmentInput>& a, const std::vector<SegmentInput>& b) { return a == b; }

SwapResult Service::Swap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         SwapInput in) const {
  validateSwap(in);
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  SwapResult res;
  res.From = in.From;
  res.Conflicts = runChange(ctx, in.DryRun, [&](store::Tx& tx) { swapInTx(ctx, tx, p, res, scope, in); });
  res.Applied = !in.DryRun;
  // Empty ids mean swapInTx stopped before filling in its results, as when a dry run meets a taken
  // spot. The answer then shows the bookings as stored.
  if (res.A.Detail.Booking.ID.empty() || res.B.Detail.Booking.ID.empty()) fillSwapDetails(ctx, scope, in, res);
  // swapInTx records an undo in a dry run too, but that move is not kept, so its id must not reach
  // the caller.
  if (!res.Applied) res.Undo.reset();
  return res;
}

// Reads through the database, not the change's transaction. Both totals are set to the stored one
// and both spots emptied, so the answer shows neither a price difference nor a move.
void Service::fillSwapDetails(const Context& ctx, const store::EstablishmentScope& scope, const SwapInput& in,
                              SwapResult& res) const {
  for (auto [side, out] : {std::pair{&in.A, &res.A}, std::pair{&in.B, &res.B}}) {
    out->Detail = DetailInTx(ctx, *deps_.DB, scope, side->BookingID);
    out->PreviousTotal = out->NewTotal = out->Detail.Booking.TotalAmount;
    out->FromSpotID.clear();
    out->ToSpotID.clear();
  }
}

void Service::swapInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p, SwapResult& res,
                       const store::EstablishmentScope& scope, const SwapInput& in) const {
  // Both bookings are locked before either is read, so the dates and segments below are still true
  // when the change is written.
  store::LockBookings(ctx, tx, scope, {in.A.BookingID, in.B.BookingID});
  const auto a = getBooking(ctx, tx, scope, in.A.BookingID);
  const auto b = getBooking(ctx, tx, scope, in.B.BookingID);
  const auto segs_a = allocSegments(ctx, tx, scope, a);
  const auto segs_b = a.ID == b.ID ? segs_a : allocSegments(ctx, tx, scope, b);

  const Date now_day = today(ctx, tx, scope);
  // Tests the date asked for, not the start worked out below: a past date is refused even when the
  // common days begin later.
  if (in.From.Before(now_day)) throw configerr::Invalid("from", "La data non può essere nel passato.");
  const Date start = std::max({a.StartsOn, b.StartsOn, in.From});
  const Date end = std::min(a.EndsOn, b.EndsOn);
  res.From = start;
  res.To = end;
  if (end.Before(start)) notPossible(fmt::format("nessun giorno in comune dal {}", in.From.String()));

  // A line of another booking is not there, rather than without a spot.
  const auto lines = store::ListBookingLines(ctx, tx, scope, {a.ID, b.ID});
  // The line must belong to the booking named on its own side; finding it in the other booking is
  // not enough.
  for (const auto* side : {&in.A, &in.B}) {
    if (std::none_of(lines.begin(), lines.end(), [&](const store::BookingLine& l) {
          return l.ID == side->LineID && l.BookingID == side->BookingID;
        })) {
      throw ErrLineNotFound;
    }
  }
  const auto ia = segs_a.find(in.A.LineID);
  const auto ib = segs_b.find(in.B.LineID);
  if (ia == segs_a.end() || ia->second.empty() || ib == segs_b.end() || ib->second.empty()) {
    notPossible("riga senza postazione");
  }
  const auto& line_a = ia->second;
  const auto& line_b = ib->second;
  auto new_a = swapSegments(line_a, line_b, start, end, a.EndsOn);
  auto new_b = swapSegments(line_b, line_a, start, end, b.EndsOn);
  // Checking A is enough: if it would come out unchanged, both lines hold the same spot on each
  // shared day and B would not change either.
  if (sameSegments(new_a, clipFrom(line_a, start))) notPossible("le due righe sono sulla stessa postazione");

  reassignSpec spec;
  expectVersion(spec.Expected, a.ID, in.A.ExpectedVersion);
  expectVersion(spec.Expected, b.ID, in.B.ExpectedVersion);
  // Both changes travel in one spec because each line takes what the other gives up. Moved one by
  // one, the first would land on a spot still held.
  spec.Changes = {lineChange{a.ID, in.A.LineID, start, std::move(new_a)},
                  lineChange{b.ID, in.B.LineID, start, std::move(new_b)}};
  spec.Action = "booking.swapped";
  spec.Diff = {{"swap",
                {{"a_booking_id", a.ID}, {"b_booking_id", b.ID}, {"from", start.String()}, {"to", end.String()}}}};
  // Joins the cause to the error instead of replacing it, so a caller can test for either.
  spec.Validate = [](std::exception_ptr cause) {
    return std::make_exception_ptr(errors::Join({std::make_exception_ptr(ErrSwapNotPossible), cause},
                                                fmt::format("{}: {}", ErrSwapNotPossible.Text(), errors::Text(cause))));
  };
  auto done = reassignInTx(ctx, tx, p, scope, spec);

  const auto& ra = done.Results.at(a.ID);
  const auto& rb = done.Results.at(b.ID);
  // The spots are those of the first swapped day; a line that changes spot later in the period
  // does not show it here.
  res.A = SwapOutcome{ra.Detail, spotOn(line_a, start), spotOn(line_b, start), ra.PreviousTotal, ra.NewTotal};
  res.B = SwapOutcome{rb.Detail, spotOn(line_b, start), spotOn(line_a, start), rb.PreviousTotal, rb.NewTotal};
  if (a.ID == b.ID) {
    res.B.PreviousTotal = res.A.PreviousTotal;
    res.B.NewTotal = res.A.NewTotal;
  }
  // Written in the same transaction as the swap, so neither is stored without the other.
  res.Undo = recordUndo(ctx, tx, p, "swap", done.Versions, scope, done.Lines);
}

}  // namespace velmora::booking
