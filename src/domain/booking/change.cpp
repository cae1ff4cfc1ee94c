// Changing a booking: the dry-run frame every change of one booking runs in, and the body of
// Update (stay, lines, extras, customer, notes, agreement and group fields).
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/authorize.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/change.h"
#include "domain/booking/groups.h"
#include "domain/booking/service.h"
#include "domain/booking/split.h"
#include "domain/booking/transitions.h"
#include "domain/configerr/configerr.h"
#include "domain/policy/validate.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/season_releases.h"
#include "store/ticket_assignments.h"
#include "core/text.h"

namespace velmora::booking {
namespace {

// A draft can be edited although it holds no inventory. Beyond it, a status must occupy resources.
bool modifiable(std::string_view status) {
  const Status st(status);
  return st == Status::kDraft || st.OccupiesResources();
}

// The hold test comes first, so a season pass still on hold is allocated as a hold, with an
// expiry, and not as a season.
std::string allocationKind(const store::Booking& b) {
  if (Status(b.Status).IsHold()) return std::string(AllocationHold);
  return std::string(b.IsSeasonPass ? AllocationSeason : AllocationBooking);
}

nlohmann::json stayJSON(Date first, Date last, const calendar::Slots& slots, const std::string& formula) {
  return {{"starts_on", first.String()}, {"ends_on", last.String()}, {"slots", slots.String()}, {"formula", formula}};
}

// The spots a priced line will hold over the stay, as far as the request names them.
std::vector<SegmentInput> heldSegments(const PricedLine& l, Date first, Date last) {
  // A split line already says which spot it holds on which days. An unsplit one becomes a single
  // segment over the whole stay, and one without a spot gives an empty list.
  if (!l.Segments.empty()) return l.Segments;
  if (l.SpotID.empty()) return {};
  return {SegmentInput{l.SpotID, first, last}};
}

}  // namespace

// Update calls this before modifyLocked, so a booking owned by a ticket is refused before its stay
// or lines are touched.
void Service::refuseTicketOwned(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const store::Booking& b) {
  if (store::TicketOwnsBooking(ctx, q, scope, b.ID)) throw ErrTicketOwned;
}

// Drops the pending lines whose booking a ticket owns, keeping the order of the rest. Several
// lines can share a booking, so the ids are made unique first and looked up in one query.
std::vector<store::PendingLine> Service::withoutTicketLines(const Context& ctx, store::Querier& q,
                                                            const store::EstablishmentScope& scope,
                                                            std::vector<store::PendingLine> lines) {
  if (lines.empty()) return lines;
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    if (std::find(ids.begin(), ids.end(), l.BookingID) == ids.end()) ids.push_back(l.BookingID);
  }
  const auto owned = store::TicketOwnedBookingIDs(ctx, q, scope, ids);
  if (owned.empty()) return lines;
  std::erase_if(lines, [&](const store::PendingLine& l) { return owned.contains(l.BookingID); });
  return lines;
}

ChangeResult Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view booking_id, std::optional<std::int64_t> expected, PatchInput in) const {
  return changeInTx(ctx, p, establishment, booking_id, expected, in.DryRun,
                    [&](const Context& c, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                        ChangeResult& res) {
                      refuseTicketOwned(c, tx, scope, b);
                      return modifyLocked(c, tx, p, b, res, scope, in);
                    });
}

// Authorizes the principal and then hands over to changeAs, which takes an actor and a scope
// already settled. Authorization runs on the plain database handle, before the change's
// transaction.
ChangeResult Service::changeInTx(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view booking_id, std::optional<std::int64_t> expected, bool dry_run,
                                 const changeStep& step) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  return changeAs(ctx, actorOf(ctx, p), scope, booking_id, expected, dry_run, step);
}

// Runs step on one booking and gathers the answer: runChange supplies the transaction and returns
// the conflicts, mutateInTx supplies the booking and returns the detail, and step fills in the
// totals on res. The step therefore runs in a dry run too, and must write through the transaction
// it is given.
ChangeResult Service::changeAs(const Context& ctx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                               std::string_view booking_id, std::optional<std::int64_t> expected, bool dry_run,
                               const changeStep& step) const {
  ChangeResult res;
  // Stays false when the body is left before mutateInTx returns. That separates a simulated detail
  // from one that has to be read from the store.
  bool have_detail = false;
  std::int64_t stored_version = 0;
  res.Conflicts = runChange(ctx, dry_run, [&](store::Tx& tx) {
    res.Detail = mutateInTx(ctx, tx, scope, actor, booking_id, expected,
                            [&](const Context& c, store::Tx& t, const store::EstablishmentScope& s,
                                store::Booking& b) {
                              // Taken before step runs, since the version in the returned detail
                              // may already have moved on.
                              stored_version = b.Version;
                              return step(c, t, s, b, res);
                            });
    have_detail = true;
  });
  // The inventory refused: the booking as stored, beside the conflicts.
  if (dry_run && !have_detail) res.Detail = DetailInTx(ctx, *deps_.DB, scope, booking_id);
  // A dry run wrote nothing: its version stays the stored one, so the ETag it answers with is the
  // one the real change must send.
  if (dry_run && have_detail) res.Detail.Booking.Version = stored_version;
  res.Applied = !dry_run;
  return res;
}

// Finds the lines whose resold season half-days still fit what the line will hold, so that
// releaseForChange leaves their links alone. line_ids and segments run in parallel, segments[i]
// being the future spots of line_ids[i]. Lines that resell nothing are not in the result, and
// without the releases service it is empty.
std::set<std::string> Service::resalesKept(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope,
                                           const std::vector<std::string>& line_ids,
                                           const std::vector<std::vector<SegmentInput>>& segments, Date first,
                                           Date last, const calendar::Slots& slots) const {
  std::set<std::string> kept;
  if (!deps_.Releases) return kept;
  for (std::size_t i = 0; i < line_ids.size() && i < segments.size(); ++i) {
    auto resold = store::SeasonReleasesResoldBy(ctx, q, scope, line_ids[i]);
    if (!resold.empty() && resaleHolds(resold, first, last, slots, segments[i])) kept.insert(line_ids[i]);
  }
  return kept;
}

// Gives back the booking's inventory, then undoes the resale links of its lines except those in
// keep_resale. The line ids are read from the store, so this must run before the rows are
// rewritten, or the links of replaced lines would be missed.
std::optional<Allocation> Service::releaseForChange(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope, const store::Booking& b,
                                                    const std::set<std::string>& keep_resale) const {
  auto released = deps_.Inventory->Release(ctx, q, scope, ReleaseRequest{b.ID, {}, std::nullopt});
  if (deps_.Releases) {
    std::vector<std::string> ids;
    for (const auto& l : store::ListBookingLines(ctx, q, scope, {b.ID})) {
      if (!keep_resale.contains(l.ID)) ids.push_back(l.ID);
    }
    unmarkResold(ctx, q, scope, ids);
  }
  return released;
}

// The order matters: validate, load the catalog, resolve, price, check policy and approval, and
// only then release, rewrite the rows and allocate. b is edited in place, and later steps read it,
// so the old stay and total must be taken from it before they are overwritten.
outcome Service::modifyLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                              ChangeResult& res, const store::EstablishmentScope& scope, const PatchInput& in) const {
  if (!modifiable(b.Status)) throw ErrNotModifiable;
  // A draft has no inventory, so the release, the allocation and the kept segments all depend on
  // this flag.
  const bool holds_resources = b.Status != Status::kDraft;

  // Fields the patch leaves out keep their stored value. A season pass stays on its own season;
  // for other bookings the season is empty, which lets the pricing configuration choose.
  changeStay st{in.StartsOn.value_or(b.StartsOn),
                in.EndsOn.value_or(b.EndsOn),
                in.Slots.value_or(b.Slots),
                in.Formula.value_or(b.Formula),
                b.Channel,
                b.IsSeasonPass && b.SeasonID ? *b.SeasonID : std::string()};
  {
    // The merged stay is checked, not the patch: when just the start is sent, validateStay gets it
    // beside the stored end. Faults are collected and thrown together, before b is changed.
    configerr::ValidationError v;
    validateStay(v, st.StartsOn, st.EndsOn);
    if (!st.Slots.Valid()) v.Add("slots", "Usa AM, PM o FULL.");
    if (st.Formula.empty()) v.Add("formula", "Campo obbligatorio.");
    // Leaving the lines out keeps the stored ones, while sending an empty list is an error.
    if (in.LinesSet && in.Lines.empty()) v.Add("lines", "Almeno una riga.");
    validateNotes(v, in.NotesCustomer, in.NotesInternal);
    v.ThrowIfAny();
  }

  nlohmann::json diff = nlohmann::json::object();
  applyPatchAffiliation(ctx, tx, scope, b, in, diff);

  // Sending the customer the booking already has does nothing. The new one is set before pricing,
  // so repriceAs is given the booking with its new customer.
  if (in.CustomerID && *in.CustomerID != b.CustomerID) {
    auto c = deps_.Customers->Resolve(ctx, tx, p, scope, *in.CustomerID, std::nullopt);
    b.CustomerID = c.ID;
    diff["customer_changed"] = true;
  }

  // The catalog is loaded once below, for the lines of the change.
  struct {
    std::vector<store::BookingLine> lines;
    std::vector<store::BookingLineExtra> extras;
  } current{store::ListBookingLines(ctx, tx, scope, {b.ID}), store::ListBookingLineExtras(ctx, tx, scope, b.ID)};
  // Stored lines are turned back into request form, so kept and replaced lines go through the same
  // resolving and pricing.
  auto [current_inputs, current_extras] = linesToInput(current.lines, current.extras);
  const bool replace = in.LinesSet;
  std::vector<LineInput> lines = replace ? in.Lines : current_inputs;
  if (replace) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].Segments.empty()) continue;
      // An empty message means the segments cover the new stay. The first line that fails is
      // thrown by itself.
      auto msg = coverError(lines[i].Segments, st.StartsOn, st.EndsOn);
      if (!msg.empty()) {
        configerr::ValidationError v;
        v.Add(fmt::format("lines[{}].segments", i), msg);
        throw v;
      }
    }
  }
  const std::vector<ExtraInput> extras = in.ExtrasSet ? in.Extras : current_extras;

  // A split stay the patch does not replace keeps its segments, fitted to the new stay.
  const bool keep_segments = !replace && holds_resources;
  std::map<std::string, std::vector<SegmentInput>> kept;
  // A copy that also gets one entry per kept segment, so that loadCatalog reads those spots and
  // their zones. The additions have no pack and would fail resolve, which is why resolve is given
  // lines and not this list.
  std::vector<LineInput> catalog_lines = lines;
  if (keep_segments) {
    const auto segments = allocSegments(ctx, tx, scope, b);
    for (const auto& line : current.lines) {
      auto it = segments.find(line.ID);
      if (it == segments.end()) continue;
      auto fitted = fitSegments(it->second, st.StartsOn, st.EndsOn);
      // Nothing is left of the old segments within the new stay, so the line goes on as an unsplit
      // one.
      if (fitted.empty()) continue;
      for (const auto& s : fitted) catalog_lines.push_back(LineInput{.SpotID = s.SpotID});
      kept[line.ID] = std::move(fitted);
    }
  }
  const auto cat = loadCatalog(ctx, tx, scope, catalog_lines, extras);
  auto priced_lines = cat.resolve(lines, "lines");
  if (keep_segments) {
    // Pairing by index works because the lines came from current.lines in order and resolve keeps
    // that order.
    for (std::size_t i = 0; i < priced_lines.size() && i < current.lines.size(); ++i) {
      auto& pl = priced_lines[i];
      auto it = kept.find(current.lines[i].ID);
      // A single remaining segment still counts as a split when its spot is not the line's own.
      // Take a line stored on spot A that moves to B on day 6: if the new stay starts on day 6
      // only B is left, and dropping the segment would send the line back to A.
      const bool split = it != kept.end() &&
                         (it->second.size() >= 2 || (it->second.size() == 1 && it->second[0].SpotID != pl.SpotID));
      if (split) {
        pl.Segments = it->second;
      } else {
        pl.Segments.clear();
      }
    }
  }

  auto pr = repriceAs(ctx, tx, scope, b, st, priced_lines, extras, cat);
  // Policy violations stop the change unless it is forced, and then they are recorded in the diff.
  if (!pr.res.Violations.empty()) {
    if (!in.Force) throw policy::ViolationError(pr.res.Violations);
    diff["forced"] = true;
    diff["violations"] = pr.res.Violations;
  }
  checkModifyApproval(ctx, tx, p, b, pr.approval, in.Force, scope, &diff);
  // Read before applyTotals replaces the total on b.
  res.PreviousTotal = b.TotalAmount;
  res.NewTotal = pr.res.Breakdown.Total;

  std::optional<Allocation> released;
  if (holds_resources) {
    // Resales the line keeps stay linked: giving them back and marking them again would take
    // the holder's credit back (only up to what is left of it) and grant it once more.
    std::vector<std::string> surviving;
    std::vector<std::vector<SegmentInput>> will_hold;
    // Replaced lines have no surviving rows, so both lists stay empty and every resale link of the
    // booking is undone.
    if (!replace && current.lines.size() == priced_lines.size()) {
      for (std::size_t i = 0; i < current.lines.size(); ++i) {
        surviving.push_back(current.lines[i].ID);
        will_hold.push_back(heldSegments(priced_lines[i], st.StartsOn, st.EndsOn));
      }
    }
    const auto keep = resalesKept(ctx, tx, scope, surviving, will_hold, st.StartsOn, st.EndsOn, st.Slots);
    // The old allocation goes before the new one is asked for; otherwise the booking would compete
    // with itself for spots it keeps.
    released = releaseForChange(ctx, tx, scope, b, keep);
  }

  // Compared while b still has the old stay. After the assignments below, "from" and "to" would be
  // equal.
  if (diffDates(b, st.StartsOn, st.EndsOn, st.Slots, st.Formula)) {
    diff["from"] = stayJSON(b.StartsOn, b.EndsOn, b.Slots, b.Formula);
    diff["to"] = stayJSON(st.StartsOn, st.EndsOn, st.Slots, st.Formula);
  }
  b.StartsOn = st.StartsOn;
  b.EndsOn = st.EndsOn;
  b.Slots = st.Slots;
  b.Formula = st.Formula;

  // One moment serves the rows, a new hold expiry, the allocation and the totals.
  const Instant at = deps_.Clock->Now();
  auto new_lines = rewriteRows(ctx, tx, scope, b, current.lines, pr, cat, at, replace);
  if (replace) diff["lines_replaced"] = new_lines.size();
  if (in.ExtrasSet) diff["extras_replaced"] = extras.size();

  std::optional<Allocation> allocated;
  if (holds_resources) {
    const auto kind = allocationKind(b);
    std::optional<Instant> expires;
    if (kind == AllocationHold) {
      // A hold that already has an expiry keeps it, so editing does not prolong it. One without
      // gets the full HoldTTL from now.
      if (!b.HoldExpiresAt) b.HoldExpiresAt = at + deps_.HoldTTL;
      expires = b.HoldExpiresAt;
    }
    // Read again after rewriteRows, so the allocation counts the extras as now stored and not
    // those loaded at the start.
    const auto line_extras = store::ListBookingLineExtras(ctx, tx, scope, b.ID);
    // A missing principal, or one that is not a user, does not count as the desk.
    const bool by_desk = p != nullptr && p->Kind == auth::KindUser;
    // One request for the plain lines, one per segment of a split line; a season pass leaves
    // its released half-days out.
    allocated = allocateSplit(ctx, tx, scope, b, kind, expires, new_lines, line_extras, cat, priced_lines, at, by_desk);
  }

  applyTotals(b, pr, at, &diff);
  // Replaces the figure taken from the breakdown with the total now on the booking, so the answer
  // and the diff agree with the row.
  res.NewTotal = b.TotalAmount;
  // The partner share can stop fitting from either side, so it is checked when the patch sets it
  // and also when just the total moved.
  if (in.Group.PartnerShare || res.NewTotal != res.PreviousTotal) checkPartnerShare(b);
  if (in.NotesCustomer) {
    b.NotesCustomer = std::string(TrimSpace(*in.NotesCustomer));
    diff["notes_customer_changed"] = true;
  }
  if (in.NotesInternal) {
    b.NotesInternal = std::string(TrimSpace(*in.NotesInternal));
    diff["notes_internal_changed"] = true;
  }
  diff["previous_total"] = res.PreviousTotal;
  diff["new_total"] = res.NewTotal;
  diff["price_difference"] = res.NewTotal - res.PreviousTotal;
  // The full breakdown goes into the diff only once the booking has been confirmed.
  if (b.ConfirmedAt) diff["new_breakdown"] = pr.res.Breakdown;

  outcome out;
  out.action = "booking.modified";
  out.event = "booking.modified";
  out.diff = std::move(diff);
  // What was given back and what was taken are reported as one allocation. For a draft both are
  // empty.
  out.alloc = mergeAlloc(released, allocated);
  return out;
}

}  // namespace velmora::booking
