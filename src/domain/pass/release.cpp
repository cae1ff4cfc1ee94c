// Half-days of a pass given back by the desk or the holder, and their revocation.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/freetext.h"
#include "domain/pass/plan.h"
#include "domain/pass/service.h"
#include "domain/pass/resale.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::pass {
namespace {

constexpr std::size_t kMaxCustomerNote = 500;

// A pass whose holder has already checked in can still give days back; any other status, such as
// pending_payment, cannot.
bool canRelease(const store::Booking& b) { return b.Status == "confirmed" || b.Status == "checked_in"; }

// The line and the spot are required as well as the status, because removal and the release rows
// are keyed by the line.
void checkActive(const store::SeasonPassView& pass) {
  if (!canRelease(pass.Booking) || pass.LineID.empty() || pass.SpotID.empty()) throw ErrPassNotActive;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  // A blank note becomes empty here; going on with npos would make substr throw. Past this point a
  // last non-space character exists: "  ferie \n" has b = 2 and its last at 6, so 5 characters are
  // kept.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "è" count
// once. It does not check that the text is valid UTF-8.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A full day appears in the plan as AM and PM but is wanted once in the query. Dates keep the
// order in which the plan first names them.
std::vector<Date> uniqueDates(const Plan& plan) {
  std::vector<Date> out;
  std::set<Date> seen;
  for (const auto& h : plan) {
    if (seen.insert(h.Date).second) out.push_back(h.Date);
  }
  return out;
}

// Matches on date and slot together. The rows were fetched by date alone, so a released PM may be
// among them when just the AM is planned, and that is no overlap.
Plan overlapping(const Plan& plan, const std::vector<store::SeasonRelease>& rows) {
  std::set<std::pair<Date, std::string>> taken;
  for (const auto& r : rows) taken.emplace(r.Date, r.Slot);
  Plan out;
  for (const auto& h : plan) {
    if (taken.contains({h.Date, std::string(calendar::SlotText(h.Slot))})) out.push_back(h);
  }
  return out;
}

std::vector<Date> sortedDates(const Plan& plan) {
  std::set<Date> days;
  for (const auto& h : plan) days.insert(h.Date);
  return {days.begin(), days.end()};
}

std::vector<std::string> dateStrings(const Plan& plan) {
  std::vector<std::string> out;
  for (auto d : sortedDates(plan)) out.push_back(d.String());
  return out;
}

std::vector<std::string> releaseIDs(const std::vector<store::SeasonRelease>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Distinct slots in the order the plan first names them; with so few possible values a linear
// search is enough.
std::vector<std::string> slotTexts(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& h : plan) {
    std::string s(calendar::SlotText(h.Slot));
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// The plan of a request, refused when a planned half-day is already released (resold ones too).
Plan checkedPlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                 const store::SeasonPassView& pass, const ReleaseInput& in, Date today) {
  auto plan = planReleaseDays(ctx, q, scope, PlanRequest{pass, in.Dates, in.Slots, in.Range, today});
  // A range whose half-days are all released already plans nothing. That is a valid answer, not an
  // error, and the callers stop on it before writing.
  if (plan.empty()) return plan;
  std::vector<store::SeasonRelease> active = errors::Prefixed(
      "pass: release", [&] { return store::ActiveSeasonReleases(ctx, q, scope, pass.LineID, uniqueDates(plan)); });
  if (auto taken = overlapping(plan, active); !taken.empty()) {
    // Wrapping keeps the error recognisable as ErrAlreadyReleased while its text also names the
    // dates in the way, for example "(2026-07-10)".
    throw errors::Wrap(std::make_exception_ptr(ErrAlreadyReleased),
                       fmt::format("{} ({})", ErrAlreadyReleased.Text(), fmt::join(dateStrings(taken), ", ")));
  }
  return plan;
}

// Dates and slots are two separate lists, not pairs: AM on the 10th with PM on the 11th gives both
// dates and both slots. The exact half-days are found through the release IDs.
nlohmann::json releaseChanges(const Plan& plan, const std::vector<store::SeasonRelease>& rows) {
  return {{"release_ids", releaseIDs(rows)}, {"dates", dateStrings(plan)}, {"slots", slotTexts(plan)}};
}

// Shared by the desk and the holder so that both send the same event; the AllocationChange turns
// into JSON on return.
nlohmann::ordered_json releasedEvent(const store::SeasonPassView& pass, const Plan& plan,
                                     const std::vector<store::SeasonRelease>& rows,
                                     const std::vector<std::string>& spots) {
  event::AllocationChange c;
  c.Reason = "day_released";
  c.BookingID = pass.Booking.ID;
  c.ReleaseIDs = releaseIDs(rows);
  c.SpotIDs = spots;
  c.Dates = sortedDates(plan);
  return c;
}

// Reads the policy snapshot stored with the booking, so a later policy change does not alter the
// holder's right. A rule that is not set counts as no.
bool customerMayRelease(const store::Booking& b) {
  return snapshotRules(b.PolicySnapshot).CustomerCanReleaseSeasonDays.value_or(false);
}

}  // namespace

std::vector<store::SeasonRelease> Service::Release(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                                   std::string_view establishment, std::string_view pass_id,
                                                   const ReleaseInput& in) const {
  auto scope = authorize(ctx, p, establishment, "operations.run");
  auto note = trimmed(in.Note);
  std::vector<store::SeasonRelease> out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The lock on the pass makes parallel releases run one after another, so the later one sees
    // the rows of the earlier one in checkedPlan. It has to come before the status and plan
    // checks.
    auto pass = lockPass(ctx, tx, scope, pass_id);
    checkActive(pass);
    auto plan = checkedPlan(ctx, tx, scope, pass, in, today(ctx, tx, scope));
    // Leaves with an empty result, so no audit entry or event tells of a release that did not
    // happen.
    if (plan.empty()) return;
    auto [rows, spots] = removeReleasedDays(ctx, tx, scope, pass, plan, note, userID(p));
    // Built before the rows are moved out below, as both the audit changes and the event need
    // their IDs.
    recordEntry e{scope, "season_pass.days_released", pass.Booking.ID, releaseChanges(plan, rows),
                  "season.day_released", releasedEvent(pass, plan, rows, spots)};
    record(ctx, tx, p, ip, e);
    out = std::move(rows);
  });
  return out;
}

std::vector<store::SeasonRelease> Service::ReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                             const store::EstablishmentScope& scope,
                                                             std::string_view pass_id, const ReleaseInput& in) const {
  return releaseAsCustomer(ctx, actor, scope, pass_id, in, false);
}

std::vector<store::SeasonRelease> Service::PreviewReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                                    const store::EstablishmentScope& scope,
                                                                    std::string_view pass_id,
                                                                    const ReleaseInput& in) const {
  return releaseAsCustomer(ctx, actor, scope, pass_id, in, true);
}

// Common path of the real release and the preview, which makes a preview fail with the same
// errors. The right to release comes from the pass's policy snapshot and not from a desk
// permission.
std::vector<store::SeasonRelease> Service::releaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                             const store::EstablishmentScope& scope,
                                                             std::string_view pass_id, const ReleaseInput& in,
                                                             bool preview) const {
  auto note = trimmed(in.Note);
  // Measured after trimming and in code points, so 500 accented letters fit although they take
  // 1000 bytes. Both note checks run before a transaction is opened.
  if (codePoints(note) > kMaxCustomerNote) throw configerr::Invalid("note", "Al massimo 500 caratteri.");
  if (HasControlChars(note, true)) throw configerr::Invalid("note", kControlCharsMessage);
  std::vector<store::SeasonRelease> out;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto pass = lockPass(ctx, tx, scope, pass_id);
      // Comes before the status check, so a holder without this right gets the same answer
      // whatever state the pass is in.
      if (!customerMayRelease(pass.Booking)) throw ErrCustomerReleaseNotAllowed;
      checkActive(pass);
      auto plan = checkedPlan(ctx, tx, scope, pass, in, today(ctx, tx, scope));
      if (plan.empty()) return;
      // No user ID: the holder is not a desk user, and the audit entry names the actor instead.
      auto [rows, spots] = removeReleasedDays(ctx, tx, scope, pass, plan, note, std::nullopt);
      // Moved out before the preview throws, because the rows must outlive the rollback. From here
      // on the code reads out, not rows.
      out = std::move(rows);
      // Throwing inside the transaction rolls back the removals and inserts. By now all of them
      // have run, so inventory and unique key errors show up in a preview too.
      if (preview) throw ErrPreview;
      auto changes = releaseChanges(plan, out);
      changes["by"] = "customer";
      errors::Prefixed("pass", [&] {
        deps_.Audit->Record(ctx, tx,
                        audit::Entry{scope.ID(), actor, "season_pass.days_released", "booking", pass.Booking.ID,
                                     std::move(changes)});
        deps_.Outbox->Write(ctx, tx, "season.day_released", scope.ID(), 1, releasedEvent(pass, plan, out, spots));
      });
    });
  } catch (const std::exception& e) {
    // Swallows just the preview's own signal; real failures go on to the caller with their type
    // intact.
    if (!preview || !errors::Is(e, ErrPreview)) throw;
  }
  return out;
}

// Takes the planned half-days off their spots and writes one release row for each, in plan order.
// It needs a plan that is not empty, for the first and last day, and runs in the caller's
// transaction so that a failure undoes the removals too. The second result lists the spots in
// order of first use.
std::pair<std::vector<store::SeasonRelease>, std::vector<std::string>> Service::removeReleasedDays(
    const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, const store::SeasonPassView& pass,
    const std::vector<availability::DateSlot>& plan, std::string_view note,
    const std::optional<std::string>& created_by) const {
  std::vector<Date> days;
  days.reserve(plan.size());
  for (const auto& h : plan) days.push_back(h.Date);
  std::vector<store::SpotAllocation> held = errors::Prefixed("pass: release", [&] {
    // Asks for the whole span from the first to the last day, so it may return days in between
    // that are not planned; the lookups below ignore them.
    return store::SeasonAllocationsOfLine(ctx, q, scope, pass.LineID, earliest(days), latest(days));
  });
  std::unordered_map<HalfDay, std::string, availability::DateSlotHash> spot_of;
  for (const auto& a : held) {
    if (auto s = calendar::ParseSlot(a.Slot)) spot_of.emplace(HalfDay{a.Date, *s}, a.SpotID);
  }
  std::vector<std::string> spots;
  std::map<std::string, std::vector<availability::DateSlot>> by_spot;
  for (const auto& h : plan) {
    auto it = spot_of.find(h);
    // A planned half-day the line does not hold stops the release before anything is removed.
    if (it == spot_of.end()) throw inventory::ErrSeasonDaysNotOccupied;
    auto& group = by_spot[it->second];
    // An empty group means the spot is new, so it is listed once. With the 14th on one spot and
    // the 15th and 16th on another, this gives two spots with groups of one and two days.
    if (group.empty()) spots.push_back(it->second);
    group.push_back(h);
  }
  for (const auto& spot : spots) {
    deps_.Inventory->RemoveSeasonDays(ctx, q, scope,
                                  inventory::SeasonDays{pass.Booking.ID, pass.LineID, spot, by_spot[spot]});
  }
  // One reading of the clock gives all rows of a request the same time.
  auto at = deps_.Clock->Now();
  std::vector<store::SeasonRelease> rows;
  rows.reserve(plan.size());
  for (const auto& h : plan) {
    store::SeasonRelease r;
    r.ID = store::NewID();
    r.EstablishmentID = scope.ID();
    r.BookingID = pass.Booking.ID;
    r.BookingLineID = pass.LineID;
    // The key is certain to exist, since the loop above threw for any half-day without a spot.
    r.SpotID = spot_of[h];
    r.Date = h.Date;
    r.Slot = std::string(calendar::SlotText(h.Slot));
    r.Note = std::string(note);
    r.CreatedByUserID = created_by;
    r.CreatedAt = r.UpdatedAt = at;
    rows.push_back(std::move(r));
  }
  try {
    store::InsertSeasonReleases(ctx, q, scope, rows);
  } catch (const std::exception& e) {
    // A racing release of the same half-day committed first: the unique key decides.
    if (errors::Is(e, store::ErrConflict) && !errors::Is(e, store::ErrBusy)) throw ErrAlreadyReleased;
    errors::Rethrow("pass: release");
  }
  return {std::move(rows), std::move(spots)};
}

void Service::Revoke(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                     std::string_view pass_id, std::string_view release_id) const {
  auto scope = authorize(ctx, p, establishment, "operations.run");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto pass = lockPass(ctx, tx, scope, pass_id);
    // The lookup includes the booking, so the ID of another pass's release is reported as not
    // found. It is a lambda because the row may have to be read a second time.
    auto read = [&] {
      return store::NotFoundAs(ErrReleaseNotFound, "pass: revoke",
                               [&] { return store::GetSeasonRelease(ctx, tx, scope, pass.Booking.ID, release_id); });
    };
    auto r = read();
    // The order decides which reason is given when several apply: a resold release is reported as
    // such even if its day is also past.
    if (r.ResoldBookingLineID) throw ErrReleaseResold;
    if (r.RevokedAt) throw ErrReleaseRevoked;
    if (!canRelease(pass.Booking)) throw ErrPassNotActive;
    // Strictly before today, so a release for today can still be revoked.
    if (r.Date < today(ctx, tx, scope)) throw ErrReleasePast;
    // Returns false when the row was no longer open to revoking, which catches a change made after
    // the checks above.
    bool changed = errors::Prefixed(
        "pass: revoke", [&] { return store::RevokeSeasonRelease(ctx, tx, scope, r.ID, deps_.Clock->Now()); });
    if (!changed) {
      // A resale committed since the read.
      if (read().ResoldBookingLineID) throw ErrReleaseResold;
      throw ErrReleaseRevoked;
    }
    auto slot = calendar::ParseSlot(r.Slot);
    // Puts the half-day back on the spot recorded in the release. If that spot has been taken or
    // blocked meanwhile, the inventory throws and the rollback also undoes the revocation just
    // marked.
    deps_.Inventory->RestoreSeasonDays(
        ctx, tx, scope,
        inventory::SeasonDays{pass.Booking.ID, r.BookingLineID, r.SpotID,
                              {availability::DateSlot{r.Date, slot.value_or(calendar::Slot::AM)}}});
    event::AllocationChange c;
    c.Reason = "release_revoked";
    c.BookingID = pass.Booking.ID;
    c.ReleaseIDs = {r.ID};
    c.SpotIDs = {r.SpotID};
    c.Dates = {r.Date};
    record(ctx, tx, p, ip,
           recordEntry{scope, "season_pass.release_revoked", pass.Booking.ID,
                       {{"release_id", r.ID}, {"date", r.Date.String()}, {"slot", r.Slot}},
                       "season.day_release_revoked", c});
  });
}

}  // namespace velmora::pass
