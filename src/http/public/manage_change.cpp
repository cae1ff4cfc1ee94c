// The manage area's changes (a new stay, season-pass days given back) and the customer's credit.
#include "domain/checkout/service.h"
#include "domain/credit/service.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

std::vector<booking::ExtraInput> extrasOf(const std::optional<std::vector<api::PublicExtraInput>>& in) {
  std::vector<booking::ExtraInput> out;
  if (in) {
    for (const auto& e : *in) out.push_back({e.extra_id, e.quantity});
  }
  return out;
}

// The agreement code and spot-change flag of the body are not the customer's to change here.
checkout::Selection selectionOf(const api::ManageModifyRequest& b) {
  checkout::Selection s;
  s.StartsOn = b.starts_on;
  s.EndsOn = b.ends_on;
  s.Slots = upperASCII(b.slots.Value());
  s.Formula = b.formula.Value();
  for (const auto& l : b.lines) {
    booking::LineInput line;
    line.PackID = l.pack_id;
    line.ZoneID = l.zone_id.value_or("");
    line.SpotID = l.spot_id.value_or("");
    line.Quantity = l.quantity.value_or(1);
    line.Extras = extrasOf(l.extras);
    s.Lines.push_back(std::move(line));
  }
  s.Extras = extrasOf(b.extras);
  s.PromoCode = std::string(TrimSpace(b.promo_code.value_or("")));
  return s;
}

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::vector<api::AllocationConflict> conflictsToAPI(const std::vector<availability::Conflict>& conflicts) {
  std::vector<api::AllocationConflict> out;
  for (const auto& c : conflicts) {
    out.push_back({c.Date, nonEmpty(c.PoolID), api::AllocationConflictReason(c.Reason),
                   api::Slot(std::string(calendar::SlotText(c.Slot))), nonEmpty(c.SpotID), nonEmpty(c.ZoneID)});
  }
  return out;
}

std::vector<api::PolicyViolation> violationsToAPI(const std::vector<policy::Violation>& violations) {
  std::vector<api::PolicyViolation> out;
  for (const auto& v : violations) {
    api::PolicyViolation pv{v.Code, std::nullopt};
    if (!v.Params.empty()) pv.params = v.Params;
    out.push_back(std::move(pv));
  }
  return out;
}

api::PublicQuote quoteToAPI(const checkout::Quote& q) {
  api::PublicQuote out;
  out.available = q.Available;
  out.currency = q.Currency;
  out.total = q.Total;
  out.deposit_due = q.DepositDue;
  out.due_now = q.DueNow;
  out.balance_later = q.BalanceLater;
  out.payment_plan = api::PaymentPlan(q.Plan);
  out.conflicts = conflictsToAPI(q.Conflicts);
  out.violations = violationsToAPI(q.Violations);
  for (const auto& i : q.Items) {
    api::PublicQuoteItem item;
    item.kind = api::PublicQuoteItemKind(i.Kind);
    item.amount = i.Amount;
    item.label = i.Label;
    item.ref_id = nonEmpty(i.RefID);
    if (i.Quantity > 0) item.quantity = static_cast<int>(i.Quantity);
    out.items.push_back(std::move(item));
  }
  if (q.Promo) out.promo = api::PromoStatus{q.Promo->Code, api::PromoStatusStatus(q.Promo->Status)};
  if (const auto& a = q.Agreement) {
    out.agreement = api::AgreementStatus{a->Code, nonEmpty(a->Name), nonEmpty(a->Requirement),
                                         api::AgreementStatusStatus(a->Status)};
  }
  return out;
}

std::vector<api::CustomerCreditExpiring> expiringToAPI(const std::vector<credit::Expiring>& expiring) {
  std::vector<api::CustomerCreditExpiring> out;
  for (const auto& e : expiring) out.push_back({e.Amount, e.ExpiresOn});
  return out;
}

}  // namespace

void Handlers::ModifyManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                    api::ModifyManagedBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::ManageModifyRequest body;
    if (!decode(w, r, body)) return;
    const checkout::ModifyOutcome out =
        Checkout->ManageModify(r.ctx, slug, token, expected, {selectionOf(body), body.dry_run.value_or(true)});
    api::ManageModifyResult res;
    res.applied = out.Result.Applied;
    res.conflicts = conflictsToAPI(out.Result.Conflicts);
    res.violations = violationsToAPI(out.Violations);
    res.previous_total = out.Result.PreviousTotal;
    res.new_total = out.Result.NewTotal;
    if (out.Fee > 0) res.fee = out.Fee;
    res.difference = out.Result.NewTotal + out.Fee - out.Result.PreviousTotal;
    if (out.Quote) res.quote = quoteToAPI(*out.Quote);
    if (!out.Managed) return writeJSON(w, 200, res);
    res.booking = managedToAPI(*out.Managed);
    writeVersioned(w, 200, out.Managed->Booking.Booking.Version, res);
  });
}

void Handlers::ReleaseManagedSeasonDays(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::ManageReleaseRequest body;
    if (!decode(w, r, body)) return;
    checkout::ReleaseInput in;
    for (const auto& d : body.days) in.Days.push_back({d.date, upperASCII(d.slots.Value())});
    in.DryRun = body.dry_run.value_or(true);
    if (const auto& rg = body.range) {
      in.Range = pass::ReleaseRange{rg->from, rg->to, rg->weekdays};
      in.RangeSlots = rg->slots ? upperASCII(rg->slots->Value()) : "";
    }
    const checkout::ReleaseOutcome out = Checkout->ManageRelease(r.ctx, slug, token, in);
    api::ManageReleaseResult res;
    res.applied = out.Applied;
    res.credit_amount = out.Credit;
    for (const auto& rel : out.Released) res.released.push_back(releaseToAPI(rel));
    if (out.Managed) res.booking = managedToAPI(*out.Managed);
    writeJSON(w, 200, res);
  });
}

void Handlers::GetManagedCredits(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout || !Credits) return notImplemented(w, r);
  run(w, r, [&] {
    const checkout::Managed m = Checkout->Manage(r.ctx, slug, token);
    const auto& b = m.Booking.Booking;
    const credit::Summary s = Credits->Summary(r.ctx, b.EstablishmentID, b.CustomerID);
    writeJSON(w, 200, api::PublicCreditBalance{s.Available, expiringToAPI(s.Expiring)});
  });
}

void Handlers::ApplyManagedCredit(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                  api::ApplyManagedCreditParams params) {
  noStore(w);
  if (!Checkout || !Credits) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicApplyCreditRequest body;
    if (!decodeOptional(w, r, body)) return;
    const checkout::Managed before = Checkout->Manage(r.ctx, slug, token);
    const auto& b = before.Booking.Booking;
    Credits->ApplyFromLink(r.ctx, b.EstablishmentID, b.ID, body.amount.value_or(0), params.IdempotencyKey.value_or(""));
    const checkout::Managed after = Checkout->Manage(r.ctx, slug, token);
    api::ManageBooking view = managedToAPI(after);
    withCredit(Credits.get(), r, after, view);
    writeVersioned(w, 200, after.Booking.Booking.Version, view);
  });
}

}  // namespace velmora::http::public_site
