/*
 * Decides whether an online selection may be booked, how much of its price is due now, and which
 * state and next step a checkout shows. Validation collects field errors while it walks the days,
 * slots, formula, lines and extras, and throws them together at the end, so one answer can name
 * several problems. A line whose pack, spot or zone cannot be settled stops its own checks but not
 * those of the other lines. An empty formula is refused, so fillFormula has to run before
 * validateSelection when the caller wants the default one.
 */
#include "domain/checkout/selection.h"
#include "errors/prefixed.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/booking/guest_part.h"
#include "domain/checkout/internal.h"

namespace velmora::checkout {

namespace {

void checkDays(configerr::ValidationError& v, Date today, const Selection& sel, const online::Config& flow) {
  if (sel.StartsOn.IsZero()) v.Add("starts_on", "Campo obbligatorio.");
  if (sel.EndsOn.IsZero()) v.Add("ends_on", "Campo obbligatorio.");
  // The comparisons below need both days, so a missing one ends the checks here.
  if (sel.StartsOn.IsZero() || sel.EndsOn.IsZero()) return;
  if (sel.EndsOn.Before(sel.StartsOn)) {
    // Both end days count towards the stay: with a limit of 120, an end 119 days after the start
    // is the last one accepted, hence >=.
    v.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
  } else if (sel.StartsOn.DaysUntil(sel.EndsOn) >= kMaxStayDays) {
    v.Add("ends_on", fmt::format("Durata massima online {} giorni.", kMaxStayDays));
  }
  // Stands apart from the chain above, so a start in the past is reported along with a bad end.
  if (sel.StartsOn.Before(today)) v.Add("starts_on", "La data è già passata.");
  // A maximum of 0 means no limit. Only the start is measured: with 5, a start 5 days ahead passes
  // and one 6 days ahead fails.
  if (flow.MaxDaysAhead > 0 && today.DaysUntil(sel.StartsOn) > flow.MaxDaysAhead) {
    v.Add("starts_on", fmt::format("Prenotabile online fino a {} giorni prima.", flow.MaxDaysAhead));
  }
}

// One line's checks; its quantity goes to the pack's running total once the pack is known.
void checkLine(configerr::ValidationError& v, std::size_t index, const booking::LineInput& line,
               const OnlineCatalog& cat, const Selection& sel, std::map<std::string, std::int64_t>& totals) {
  const std::string prefix = fmt::format("lines[{}]", index);
  const auto pit = cat.packs.find(line.PackID);
  if (pit == cat.packs.end() || !pit->second.Active || !internal::Contains(pit->second.Channels, "online")) {
    v.Add(prefix + ".pack_id", "Pacchetto non disponibile online.");
    return;
  }
  const store::Pack& pack = pit->second;
  // A quantity of 0 or less counts as one. Adding only after the pack is found also guarantees
  // that validateSelection can look up each key of totals with at().
  totals[pack.ID] += std::max<std::int64_t>(line.Quantity, 1);
  // An empty formula is left out because validateSelection already reports it under "formula".
  if (!pack.AllowedFormulas.empty() && !sel.Formula.empty() && !internal::Contains(pack.AllowedFormulas, sel.Formula)) {
    v.Add(prefix + ".pack_id", "Pacchetto non disponibile con questa formula.");
  }
  std::string zone_id = line.ZoneID;
  if (!line.SpotID.empty()) {
    const auto sit = cat.spots.find(line.SpotID);
    if (sit == cat.spots.end() || !sit->second.Active) {
      v.Add(prefix + ".spot_id", "Postazione non disponibile online.");
      return;
    }
    if (!line.ZoneID.empty() && line.ZoneID != sit->second.ZoneID) {
      v.Add(prefix + ".zone_id", "La postazione non appartiene alla zona indicata.");
      return;
    }
    // The spot decides the zone, so a line may name the spot alone; a zone given as well has to
    // agree with it.
    zone_id = sit->second.ZoneID;
    if (!pack.RequiresSpotKind.empty() && !internal::Contains(pack.RequiresSpotKind, sit->second.Kind)) {
      v.Add(prefix + ".spot_id", "Il pacchetto non è disponibile su questa postazione.");
    }
  }
  // No zone at all is treated like an unknown one and gets the same refusal.
  const auto zit = zone_id.empty() ? cat.zones.end() : cat.zones.find(zone_id);
  if (zit == cat.zones.end() || !zit->second.OnlineVisible) {
    v.Add(prefix + ".zone_id", std::string(internal::kZoneNotOnline));
    return;
  }
  const store::Zone& zone = zit->second;
  if (!pack.AllowedZoneIDs.empty() && !internal::Contains(pack.AllowedZoneIDs, zone.ID)) {
    v.Add(prefix + ".pack_id", "Pacchetto non disponibile in questa zona.");
  }
  // In "seat" zones the guest must pick the spot, in "zone" zones the guest must not. "quantity"
  // zones accept both and are the only ones to take more than one per line.
  if (zone.AssignmentMode == "seat" && line.SpotID.empty()) {
    v.Add(prefix + ".spot_id", "Scegli la postazione sulla mappa.");
  } else if (zone.AssignmentMode == "zone" && !line.SpotID.empty()) {
    v.Add(prefix + ".spot_id", "In questa zona la postazione viene assegnata automaticamente.");
  }
  if (line.Quantity > 1 && zone.AssignmentMode != "quantity") {
    v.Add(prefix + ".quantity", "Quantità maggiore di 1 solo per le zone a quantità.");
  }
  // 0 passes here and counts as one in the total. A quantity of 51 outside a "quantity" zone gets
  // this error on top of the one above.
  if (line.Quantity < 0 || line.Quantity > kMaxLineQuantity) v.Add(prefix + ".quantity", "Quantità non valida.");
  for (std::size_t i = 0; i < line.Extras.size(); ++i) {
    checkExtra(v, fmt::format("{}.extras[{}]", prefix, i), line.Extras[i].ExtraID, line.Extras[i].Quantity, cat,
               pack.ID);
  }
}

}  // namespace

void checkExtra(configerr::ValidationError& v, std::string_view prefix, std::string_view extra_id,
                std::int64_t quantity, const OnlineCatalog& cat, std::string_view pack_id) {
  const auto it = cat.extras.find(std::string(extra_id));
  if (it == cat.extras.end() || !it->second.Active || !internal::Contains(it->second.Channels, "online")) {
    v.Add(std::string(prefix) + ".extra_id", "Extra non disponibile online.");
    return;
  }
  const store::Extra& e = it->second;
  // A MaxQuantity below 1 means no maximum. Unlike a line's quantity, 0 is refused.
  if (quantity < 1 || (e.MaxQuantity >= 1 && quantity > e.MaxQuantity)) {
    v.Add(std::string(prefix) + ".quantity", "Quantità non valida.");
    return;
  }
  // With an empty pack_id there is no pack to compare, so the extra's pack limits are not applied.
  if (!pack_id.empty() && !e.AllowedPackIDs.empty() && !internal::Contains(e.AllowedPackIDs, pack_id)) {
    v.Add(std::string(prefix) + ".extra_id", "Extra non disponibile con questo pacchetto.");
  }
}

// Errors come out in the order of the checks, and the tests compare that order.
void validateSelection(const OnlineCatalog& cat, Date today, const Selection& sel, const online::Config& flow) {
  configerr::ValidationError v;
  checkDays(v, today, sel, flow);
  if (sel.Slots != "AM" && sel.Slots != "PM" && sel.Slots != "FULL") {
    v.Add("slots", std::string(internal::kBadSlots));
  } else if (!flow.AllowsSlots(sel.Slots)) {
    v.Add("slots", "Fascia non prenotabile online.");
  }
  if (!internal::KnownFormula(sel.Formula)) {
    v.Add("formula", std::string(internal::kUnknownFormula));
  } else if (!flow.AllowsFormula(sel.Formula)) {
    v.Add("formula", "Formula non prenotabile online.");
  }
  if (sel.Lines.empty()) {
    v.Add("lines", "Scegli almeno una postazione.");
  } else if (sel.Lines.size() > static_cast<std::size_t>(kMaxLines)) {
    v.Add("lines", fmt::format("Al massimo {} righe.", kMaxLines));
  }
  std::map<std::string, std::int64_t> totals;
  // Lines beyond the maximum are still checked, so their errors follow the one on the count.
  for (std::size_t i = 0; i < sel.Lines.size(); ++i) checkLine(v, i, sel.Lines[i], cat, sel, totals);
  // Done after the loop because the pack's limit covers the whole booking: two lines of 2 break a
  // maximum of 3 though each is within it.
  for (const auto& [pack_id, total] : totals) {
    const store::Pack& p = cat.packs.at(pack_id);
    if (p.MaxPerBooking > 0 && total > p.MaxPerBooking) {
      v.Add("lines", fmt::format("Al massimo {} per prenotazione del pacchetto {}.", p.MaxPerBooking, p.Code));
    }
  }
  for (std::size_t i = 0; i < sel.Extras.size(); ++i) {
    checkExtra(v, fmt::format("extras[{}]", i), sel.Extras[i].ExtraID, sel.Extras[i].Quantity, cat, {});
  }
  v.ThrowIfAny();
}

// The order of the cases matters: approval comes before payment, so nothing is asked now even
// under a "full" rule.
Plan paymentPlan(const PlanInput& in) {
  // Paying more than the total leaves 0, not a negative rest: 10000 less 12000 paid gives 0.
  const Cents remaining = std::max<Cents>(in.Total - in.AlreadyPaid, 0);
  if (in.ApprovalNeeded) return {std::string(kPlanApproval), 0, remaining};
  const std::string mode = policy::EffectivePaymentMode(in.Rules);
  // Missing online payment leads to the desk only with a manual provider; otherwise the plan stays
  // online.
  if (mode == "none" || remaining == 0 || (!in.OnlineAvailable && in.ManualProvider)) {
    return {std::string(kPlanAtDesk), 0, remaining};
  }
  // A deposit of 0 (or of the whole part) is paid as a full payment.
  const booking::GuestPart part{in.Total, in.DepositDue};
  const bool deposit = mode == "deposit" && booking::HasDeposit(part);
  // What is already paid counts towards the deposit first: of 10000 with a deposit of 3000 and
  // 4000 paid, 0 is due now and 6000 later.
  const Cents due = booking::DueNow(part, in.AlreadyPaid, deposit ? booking::PayAs::Deposit : booking::PayAs::Full);
  return {std::string(deposit ? kPlanOnlineDeposit : kPlanOnlineFull), due, remaining - due};
}

// Of the stored state only "abandoned" counts; otherwise the booking's status and hold decide, so
// an outdated stored state does no harm.
DerivedState deriveState(std::string_view stored_state, const booking::Detail& b, bool terms_accepted,
                         const PaymentState& payment, Instant now) {
  if (stored_state == "abandoned") return {"abandoned", "expired"};
  const auto& bk = b.Booking;
  // A hold ending exactly now has passed; a booking without an expiry does not lapse.
  const bool passed = bk.HoldExpiresAt && !(*bk.HoldExpiresAt > now);
  if (bk.Status == "held" && !passed) return {"open", terms_accepted ? "pay" : "details"};
  if (bk.Status == "pending_payment" && !passed) return {"paying", payment.Status == "failed" ? "pay" : "wait"};
  if (bk.Status == "confirmed" || bk.Status == "completed" || bk.Status == "checked_in") return {"completed", "done"};
  if (bk.Status == "awaiting_approval") return {"completed", "wait"};
  if (bk.Status == "rejected") return {"expired", "rejected"};
  // Also reached by held and pending bookings whose hold has passed, even while their row still
  // has the old status.
  return {"expired", "expired"};
}

// A formula already given is kept, even an unknown one, and left for validation to refuse.
void fillFormula(Selection& sel) {
  if (sel.Formula.empty() && !sel.StartsOn.IsZero() && !sel.EndsOn.IsZero()) {
    sel.Formula = DefaultFormula(sel.StartsOn, sel.EndsOn, sel.Slots);
  }
}

std::vector<std::string> spotIDs(const Selection& sel) {
  std::vector<std::string> ids;
  for (const auto& l : sel.Lines) {
    if (!l.SpotID.empty()) ids.push_back(l.SpotID);
  }
  return ids;
}

// Text that cannot be read as a breakdown raises an error whose message starts with the given
// prefix, which tells the caller what was being parsed.
pricing::PriceBreakdown parseBreakdown(std::string_view stored) {
  pricing::PriceBreakdown out;
  if (stored.empty()) return out;
  errors::Prefixed("checkout: price snapshot", [&] { nlohmann::json::parse(stored).get_to(out); });
  return out;
}

}  // namespace velmora::checkout
