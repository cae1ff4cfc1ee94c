/*
 * Prices a public selection and reports whether its places are free, and rebuilds the same kind of
 * quote from a stored booking. For a selection, quote validates against the catalog, expands the
 * lines for the pricing engine, prices with agreement and promo code, derives the payment plan and
 * then checks availability. Codes and agreements that do not apply become a status in the quote,
 * and the price is computed without them. For a booking, quoteWith reads the stored price instead
 * of calling the engine. Both paths share quoteItems and depend on the index that ties engine
 * lines back to selected lines.
 */
#include "domain/checkout/quote.h"

#include <algorithm>
#include <map>

#include "config/ip_prefix.h"
#include "core/text.h"
#include "domain/booking/guest_part.h"
#include "domain/booking/pricing_lines.h"
#include "domain/checkout/selection.h"
#include "domain/policy/resolve.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/agreements.h"
#include "store/errors.h"
#include "store/pricing_rules.h"

namespace velmora::checkout {

namespace {

// A quantity of zero or less counts as one place; pricing, item display, zone demand and agreement
// quota all use this, so they agree on the count.
std::int64_t atLeastOne(std::int64_t q) { return std::max<std::int64_t>(q, 1); }

// A pack that is not in the catalog asks for no approval.
bool packNeedsApproval(const OnlineCatalog& cat, std::string_view pack_id) {
  const auto it = cat.packs.find(std::string(pack_id));
  return it != cat.packs.end() && it->second.RequiresApproval;
}

std::vector<pricing::ExtraInput> pricingExtras(const std::vector<booking::ExtraInput>& extras) {
  std::vector<pricing::ExtraInput> out;
  out.reserve(extras.size());
  for (const auto& e : extras) out.push_back({e.ExtraID, e.Quantity});
  return out;
}

bool matchesAny(const std::exception_ptr& e, std::initializer_list<const errors::Sentinel*> sentinels) {
  for (const auto* s : sentinels) {
    if (errors::Is(e, *s)) return true;
  }
  return false;
}

}  // namespace

// Splits the source at its first colon: "promo:A1" gives "Codice A1". Without a colon the whole
// text is the kind and the code part is empty. Kinds other than promo and agreement get the
// generic discount label.
I18nText discountLabel(std::string_view source) {
  const auto colon = source.find(':');
  const std::string_view kind = source.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : source.substr(colon + 1);
  if (kind == "promo") return {{"it", "Codice " + std::string(rest)}, {"en", "Code " + std::string(rest)}};
  if (kind == "agreement") return {{"it", "Convenzione"}, {"en", "Agreement"}};
  return {{"it", "Sconto"}, {"en", "Discount"}};
}

// Items come out in a fixed order: selected lines, extras, discounts, rounding. Several breakdown
// lines can belong to one selected line, so with index {0,0,0,1} and totals 1000, 1000, 1200 and
// 700 the two items amount to 3200 and 700.
std::vector<QuoteItem> quoteItems(const std::vector<int>& index, const std::vector<booking::LineInput>& lines,
                                  const std::vector<booking::ExtraInput>& extras, const pricing::PriceBreakdown& b,
                                  const OnlineCatalog& cat) {
  std::vector<Cents> amounts(lines.size(), 0);
  for (std::size_t i = 0; i < b.Lines.size() && i < index.size(); ++i) {
    const int line = index[i];
    // Indexes that point at no selected line are skipped, so their totals appear in no line item.
    if (line >= 0 && static_cast<std::size_t>(line) < amounts.size()) amounts[line] += b.Lines[i].Total;
  }
  std::vector<QuoteItem> items;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    QuoteItem it{.Kind = "line", .RefID = lines[i].PackID, .Quantity = atLeastOne(lines[i].Quantity), .Amount = amounts[i]};
    // A pack missing from the catalog still gets its item, only without a label.
    if (const auto p = cat.packs.find(lines[i].PackID); p != cat.packs.end()) it.Label = p->second.Name;
    items.push_back(std::move(it));
  }
  for (std::size_t i = 0; i < b.Extras.size(); ++i) {
    // The engine's code serves as label until a catalog name replaces it. Extras are paired by
    // position, so the extras passed in must be in the breakdown's order; a breakdown extra past
    // the end of that list keeps its code and has no RefID.
    QuoteItem it{.Kind = "extra", .Label = {{"it", b.Extras[i].Code}}, .Quantity = b.Extras[i].Qty,
                 .Amount = b.Extras[i].Total};
    if (i < extras.size()) {
      it.RefID = extras[i].ExtraID;
      if (const auto e = cat.extras.find(extras[i].ExtraID); e != cat.extras.end()) it.Label = e->second.Name;
    }
    items.push_back(std::move(it));
  }
  for (const auto& disc : b.Discounts) {
    items.push_back({.Kind = "discount", .RefID = disc.Source, .Label = discountLabel(disc.Source), .Quantity = 1,
                     .Amount = disc.Amount});
  }
  // Rounding gets an item of its own, so that the amounts shown can account for the total; zero
  // adds none.
  if (b.Rounding != 0) {
    items.push_back({.Kind = "rounding", .Label = {{"it", "Arrotondamento"}, {"en", "Rounding"}}, .Quantity = 1,
                     .Amount = b.Rounding});
  }
  return items;
}

// Checks places in two ways: a spot in a seat zone must itself be available, while other demand is
// added up per zone and compared with the zone's free count. Spot conflicts come first in line
// order, then at most one conflict per short zone.
std::vector<availability::Conflict> conflictsIn(const inventory::AvailabilityResult& avail, const OnlineCatalog& cat,
                                                const Selection& sel) {
  // The keys are views into avail and the values point at its zones, so the map must not outlive
  // avail; the conflicts returned are copies.
  std::map<std::string_view, const inventory::ZoneAvailability*> zones;
  for (const auto& z : avail.Zones) zones.emplace(z.ZoneID, &z);
  const auto halves = calendar::Slots(sel.Slots).Expand();
  // Conflicts made here carry the selection's first day and first half-day, such as PM for a PM
  // selection; AM stands in if the slots expand to nothing.
  const calendar::Slot first = halves.empty() ? calendar::Slot::AM : halves.front();
  auto conflict = [&](std::string spot, std::string zone, std::string reason) {
    availability::Conflict c;
    c.SpotID = std::move(spot);
    c.ZoneID = std::move(zone);
    c.Date = sel.StartsOn;
    c.Slot = first;
    c.Reason = std::move(reason);
    return c;
  };
  std::vector<availability::Conflict> out;
  std::map<std::string, std::int64_t> demand;
  for (const auto& l : sel.Lines) {
    if (!l.SpotID.empty()) {
      const auto s = cat.spots.find(l.SpotID);
      // The catalog's zone for the spot wins over the one named on the line, which is used only
      // when the spot is unknown.
      const std::string zone_id = s != cat.spots.end() ? s->second.ZoneID : l.ZoneID;
      const auto z = zones.find(zone_id);
      // A zone absent from the answer is handled like a seat zone, so the spot is reported as
      // unavailable by itself.
      if (z == zones.end() || z->second->Mode == "seat") {
        const inventory::SpotAvailability* found = nullptr;
        if (z != zones.end() && z->second->Spots) {
          for (const auto& sa : *z->second->Spots) {
            if (sa.SpotID == l.SpotID) found = &sa;
          }
        }
        if (found && found->Available) continue;
        // The inventory's own conflicts are passed on unchanged because they can name the exact
        // day and slot; a generic one is made only when there are none.
        if (found && !found->Conflicts.empty()) {
          out.insert(out.end(), found->Conflicts.begin(), found->Conflicts.end());
        } else {
          out.push_back(conflict(l.SpotID, zone_id, "spot_unavailable"));
        }
        continue;
      }
    }
    demand[l.ZoneID] += atLeastOne(l.Quantity);
  }
  // Comparing the sum catches lines that fit one by one but not together: 2 and 3 places against 4
  // free give one pool_exhausted, while 4 against 4 pass. A zone without an answer has nothing
  // free.
  for (const auto& [zone_id, want] : demand) {
    const auto z = zones.find(zone_id);
    const std::int64_t free = z == zones.end() ? 0 : z->second->Available;
    if (free < want) out.push_back(conflict("", zone_id, "pool_exhausted"));
  }
  return out;
}

// agreement_id ends up non-empty only when the status is "applied"; other outcomes leave it empty,
// so the pricer sees no agreement. Without a code there is no status at all.
std::optional<AgreementStatus> Service::quoteAgreement(const Context& ctx, store::Querier& q,
                                                       const PublicEstablishment& pe, const Selection& sel,
                                                       std::string& agreement_id) const {
  agreement_id.clear();
  if (sel.AgreementCode.empty()) return std::nullopt;
  AgreementStatus st{.Code = sel.AgreementCode, .Status = "applied"};
  agreements::PublicAgreement a;
  try {
    a = agreements::OnlineAgreement(ctx, q, pe.Scope, sel.AgreementCode, today(pe.Establishment));
  } catch (...) {
    const auto e = std::current_exception();
    // Only these two errors mean a bad code; others, such as a failing store, must reach the
    // caller and not be shown as "invalid".
    if (!matchesAny(e, {&agreements::ErrAgreementCodeUnknown, &agreements::ErrAgreementNotApplicable})) throw;
    st.Status = "invalid";
    return st;
  }
  st.Name = a.Agreement.Name;
  st.Requirement = a.Agreement.Terms.Requirement;
  const auto& quota = a.Agreement.Terms.Quota;
  if (quota && quota->MaxPerDay) {
    // The whole selection counts against each half-day, since its places are held on every day and
    // slot it covers.
    std::int64_t want = 0;
    for (const auto& l : sel.Lines) want += atLeastOne(l.Quantity);
    std::map<store::QuotaKey, std::int64_t> used = errors::Prefixed("checkout", [&] {
      return store::AgreementUsedOn(ctx, q, pe.Scope, {a.Agreement.ID}, sel.StartsOn, sel.EndsOn);
    });
    for (const Date day : calendar::Range(sel.StartsOn, sel.EndsOn)) {
      for (const calendar::Slot half : calendar::Slots(sel.Slots).Expand()) {
        const std::string slot(half == calendar::Slot::AM ? calendar::Slots::kAM : calendar::Slots::kPM);
        const auto u = used.find(store::QuotaKey{a.Agreement.ID, day, slot});
        // With a limit of 10 and 8 used, 3 more make 11 and exhaust the quota, while 2 more just
        // fit. One full half-day is enough to refuse the agreement, and a half-day without an
        // entry counts as unused.
        if ((u == used.end() ? 0 : u->second) + want > *quota->MaxPerDay) {
          st.Status = "quota_exhausted";
          return st;
        }
      }
    }
  }
  agreement_id = a.Agreement.ID;
  return st;
}

// The engine can still refuse an agreement that passed quoteAgreement; the selection is then
// priced again without it and the status says why. Both in and out are changed, so the caller sees
// the agreement ID that was finally used.
pricingcfg::SimulateResult Service::priceWithAgreement(const Context& ctx, store::Querier& q,
                                                       const PublicEstablishment& pe, const Selection& sel,
                                                       pricingcfg::SimulateInput& in, checkout::Quote& out) const {
  out.Agreement = quoteAgreement(ctx, q, pe, sel, in.AgreementID);
  try {
    return deps_.Pricer->Quote(ctx, q, pe.Scope, in);
  } catch (...) {
    // An empty ID means no agreement was priced, so the error is not about one and goes on. Past
    // this check out.Agreement holds a value, because the ID is set only together with a status.
    if (in.AgreementID.empty() || !errors::Is(std::current_exception(), agreements::ErrAgreementNotApplicable)) throw;
  }
  out.Agreement->Status = "not_applicable";
  in.AgreementID.clear();
  return deps_.Pricer->Quote(ctx, q, pe.Scope, in);
}

// sel is taken by value, so the formula filled in here does not reach the caller's selection.
// Formula and validation come before pricing; conflicts do not throw, so a taken place still gets
// a priced quote with Available false.
checkout::Quote Service::quote(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                               Selection sel) const {
  fillFormula(sel);
  const OnlineCatalog cat = loadCatalog(ctx, q, pe.Scope, spotIDs(sel));
  validateSelection(cat, today(pe.Establishment), sel, pe.Flow);

  checkout::Quote out;
  out.Currency = pe.Establishment.Currency;
  std::string promo(TrimSpace(sel.PromoCode));
  // With codes switched off the guest still sees the code with a status, but clearing promo keeps
  // it from the pricer and from the promo handling below.
  if (!promo.empty() && !pe.Flow.PromoCodesEnabled) {
    out.Promo = PromoStatus{promo, "not_applicable"};
    promo.clear();
  }

  std::vector<booking::PricedLine> priced;
  for (const auto& l : sel.Lines) {
    booking::PricedLine p{.PackID = l.PackID, .ZoneID = l.ZoneID, .SpotID = l.SpotID,
                          .Quantity = atLeastOne(l.Quantity), .Extras = l.Extras};
    if (!l.SpotID.empty()) {
      // The engine prices a spot by its catalog zone, the same zone conflictsIn looks it up in.
      if (const auto s = cat.spots.find(l.SpotID); s != cat.spots.end()) p.ZoneID = s->second.ZoneID;
    }
    priced.push_back(std::move(p));
  }
  // One selected line can become several engine lines; index leads each back to its selected line,
  // both for item amounts and for error messages.
  auto [lines, index] = booking::PricingLines(priced);

  pricingcfg::SimulateInput in;
  in.Channel = "online";
  in.StartsOn = sel.StartsOn;
  in.EndsOn = sel.EndsOn;
  in.Slots = calendar::Slots(sel.Slots);
  in.Formula = sel.Formula;
  in.Lines = std::move(lines);
  in.Extras = pricingExtras(sel.Extras);
  in.PromoCode = promo;

  pricingcfg::SimulateResult res;
  try {
    res = priceWithAgreement(ctx, q, pe, sel, in, out);
    // Reached only if pricing did not throw, so "applied" means the engine accepted the code.
    if (!promo.empty()) out.Promo = PromoStatus{promo, "applied"};
  } catch (...) {
    const auto* v = errors::As<configerr::ValidationError>(std::current_exception());
    // Only a validation error whose first field is promo_code is turned into a status; other
    // failures are rethrown with engine lines renamed to selected lines. That call must not
    // return, since the code below relies on v.
    if (promo.empty() || !v || v->Fields().empty() || v->Fields().front().Field != "promo_code") {
      booking::RethrowOnPricedLines(std::current_exception(), index);  // one engine line per place
    }
    // The status depends on the message text: "non vale" gives not_applicable, other wording
    // invalid. Rewording that message in the validation changes the result here.
    const bool not_applicable = v->Fields().front().Message.find("non vale") != std::string::npos;
    out.Promo = PromoStatus{promo, not_applicable ? "not_applicable" : "invalid"};
    // Only the code is dropped for the second pricing; in otherwise stays as priceWithAgreement
    // left it, including the agreement ID.
    in.PromoCode.clear();
    res = deps_.Pricer->Quote(ctx, q, pe.Scope, in);
  }

  bool approval = res.ApprovalRequired;
  // Approval is needed if the pricing result asks for it or if a single selected pack does.
  for (const auto& l : sel.Lines) approval = approval || packNeedsApproval(cat, l.PackID);
  out.Total = res.Breakdown.Total;
  out.DepositDue = res.DepositDue;
  out.Violations = res.Violations;
  out.Items = quoteItems(index, sel.Lines, sel.Extras, res.Breakdown, cat);
  const Plan plan = paymentPlan({.Rules = res.Policy.Rules,
                                 .ApprovalNeeded = approval,
                                 .OnlineAvailable = pe.Online,
                                 .ManualProvider = pe.Provider == online::kManual,
                                 .Total = out.Total,
                                 .DepositDue = out.DepositDue});
  out.Plan = plan.Name;
  out.DueNow = plan.DueNow;
  out.BalanceLater = plan.BalanceLater;

  inventory::AvailabilityQuery aq;
  aq.From = sel.StartsOn;
  aq.To = sel.EndsOn;
  aq.Slots = calendar::Slots(sel.Slots);
  aq.Channel = "online";
  out.Conflicts = conflictsIn(deps_.Inventory->PublicAvailability(ctx, pe.Scope, aq), cat, sel);
  out.Available = out.Conflicts.empty();
  return out;
}

// Shows a booking at its recorded price, without calling the pricer. Availability, conflicts,
// violations and agreement are not filled in here. Total is that of the whole booking, while
// deposit and plan cover only the guest's own part.
checkout::Quote Service::quoteWith(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                                   const OnlineCatalog& cat, const booking::Detail& b, std::string_view price) const {
  const pricing::PriceBreakdown breakdown = parseBreakdown(price);
  std::vector<booking::PricedLine> lines;
  for (const auto& l : b.Lines) lines.push_back({.PackID = l.PackID, .ZoneID = l.ZoneID, .Quantity = l.Quantity});
  std::vector<booking::ExtraInput> extras;
  for (const auto& e : b.Extras) {
    // Extras tied to a booking line are left out; only those of the booking as a whole are paired
    // with the breakdown's extras.
    if (!e.BookingLineID) extras.push_back({e.ExtraID, e.Quantity});
  }
  // Only the index is needed. The lines must expand here as they did when the price was stored, or
  // amounts would land on the wrong items.
  const auto index = booking::PricingLines(lines).second;

  checkout::Quote out;
  out.Currency = pe.Establishment.Currency;
  out.Total = b.Booking.TotalAmount;
  // The deposit of the guest's own part, as the plan asks for it.
  out.DepositDue = booking::GuestPartOf(b.Booking).Deposit;
  out.Items = quoteItems(index, lines, extras, breakdown, cat);
  const Plan plan = planOf(pe, cat, b);
  out.Plan = plan.Name;
  out.DueNow = plan.DueNow;
  out.BalanceLater = plan.BalanceLater;
  if (b.Booking.PromoCodeID) {
    try {
      out.Promo = PromoStatus{store::GetPromoCode(ctx, q, pe.Scope, *b.Booking.PromoCodeID).Code, "applied"};
    } catch (...) {
      // A promo code that cannot be read is left out of the quote.
    }
  }
  return out;
}

Plan Service::planOf(const PublicEstablishment& pe, const OnlineCatalog& cat, const booking::Detail& b) const {
  policy::Rules rules;
  try {
    rules = policy::ParseSnapshot(b.Booking.PolicySnapshot.Text()).Rules;
  } catch (...) {
    // An unreadable snapshot prices as one without rules.
  }
  bool approval = rules.ApprovalRequired.value_or(false);
  for (const auto& l : b.Lines) approval = approval || packNeedsApproval(cat, l.PackID);
  // A partner's share is the partner's to pay: the guest is asked for their own part only.
  const booking::GuestPart own = booking::GuestPartOf(b.Booking);
  // Unlike the plan of a new quote, this one takes into account what has already been paid.
  return paymentPlan({.Rules = rules,
                      .ApprovalNeeded = approval,
                      .OnlineAvailable = pe.Online,
                      .ManualProvider = pe.Provider == online::kManual,
                      .Total = own.Total,
                      .DepositDue = own.Deposit,
                      .AlreadyPaid = b.Booking.PaidAmount});
}

checkout::Quote Service::quoteOf(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                                 const booking::Detail& b) const {
  const OnlineCatalog cat = loadCatalog(ctx, q, pe.Scope, {});
  return quoteWith(ctx, q, pe, cat, b, b.Booking.CurrentPrice().Text());
}

// Loads the catalog once for both results. The labels cover every pack, extra and zone loaded, not
// just those booked.
std::pair<checkout::Quote, Labels> Service::summarize(const Context& ctx, store::Querier& q,
                                                      const PublicEstablishment& pe, const booking::Detail& b) const {
  const OnlineCatalog cat = loadCatalog(ctx, q, pe.Scope, {});
  Labels labels;
  for (const auto& [id, p] : cat.packs) labels.Packs.emplace(id, p.Name);
  for (const auto& [id, e] : cat.extras) labels.Extras.emplace(id, e.Name);
  for (const auto& [id, z] : cat.zones) labels.Zones.emplace(id, z.Name);
  return {quoteWith(ctx, q, pe, cat, b, b.Booking.CurrentPrice().Text()), std::move(labels)};
}

checkout::Quote Service::Quote(const Context& ctx, std::string_view slug, const Selection& sel) const {
  const PublicEstablishment pe = establishment(ctx, slug, true);
  // An attempt counts only when a code is given and codes are enabled, and before any pricing, so
  // wrong codes use up the limit too. The key joins establishment and address prefix, which keeps
  // the limits of different establishments apart.
  if (!TrimSpace(sel.PromoCode).empty() && pe.Flow.PromoCodesEnabled) {
    allow(ctx, promoLimit.get(), pe.Establishment.ID + "|" + config::IPPrefixKey(reqctx::From(ctx)->ClientIP));
  }
  return quote(ctx, *deps_.DB, pe, sel);
}

}  // namespace velmora::checkout
