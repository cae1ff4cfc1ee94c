// The renewal page behind a manage link: the offer, its acceptance and its decline.
#include "domain/renewal/service.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

// Text that is no date becomes the default Date instead of an exception, so it does not by itself
// fail the whole offer.
calendar::Date dayOr0(const std::string& text) { return calendar::Date::TryParse(text).value_or(calendar::Date{}); }

}  // namespace

// Nothing that names a record: no ids, code, contact, history or version.
api::PublicRenewalProposal publicRenewalToAPI(const renewal::PublicProposal& p) {
  // p is the page's view with names, credit and permissions; the proposal itself is nested inside
  // it.
  const auto& v = p.Proposal;
  api::PublicRenewalProposal out;
  out.status = api::RenewalProposalStatus(v.Status);
  out.season_year = p.SeasonYear;
  out.spot_label = v.SpotLabel;
  // Optional members are set only when there is something to say: an empty name or an amount of 0
  // leaves the member out of the answer.
  if (!p.ZoneName.empty()) out.zone_name = p.ZoneName;
  if (!p.PackName.empty()) out.pack_name = p.PackName;
  out.starts_on = dayOr0(v.StartsOn);
  out.ends_on = dayOr0(v.EndsOn);
  out.slots = api::Slots(v.Slots);
  out.previous_amount = v.PreviousAmount;
  out.total_amount = v.TotalAmount;
  out.deposit_due = v.DepositDue;
  out.paid_amount = v.PaidAmount;
  if (p.PartnerAmount > 0) out.partner_amount = p.PartnerAmount;
  out.deadline_at = v.DeadlineAt;
  if (!p.TermsVersion.empty()) out.terms_version = p.TermsVersion;
  if (p.CreditAvailable > 0) out.credit_available = p.CreditAvailable;
  // Filled by position with values of one kind: accept, decline, pay deposit, pay full, use
  // credit. A swapped pair could go unnoticed by the compiler.
  out.allowed = {p.CanAccept, p.CanDecline, p.CanPayDeposit, p.CanPayFull, p.CanUseCredit};
  return out;
}

// The view's renewal is assigned only after lookup and conversion have both succeeded, so a
// failure leaves it as it was. Every exception is swallowed, a failed read as much as an unknown
// token.
void Handlers::attachRenewal(Request& r, std::string_view slug, std::string_view token,
                             api::ManageBooking& view) const {
  if (!Renewals) return;
  try {
    view.renewal = publicRenewalToAPI(Renewals->GetByToken(r.ctx, slug, token));
  } catch (...) {
    // No proposal, or none readable: the booking is shown without one.
  }
}

void Handlers::GetManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  // Set before anything can answer, so that the 501 and the errors raised inside run carry the
  // header too.
  noStore(w);
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] { writeJSON(w, 200, publicRenewalToAPI(Renewals->GetByToken(r.ctx, slug, token))); });
}

void Handlers::AcceptManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                    api::AcceptManagedRenewalParams params) {
  noStore(w);
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicRenewalAcceptRequest body;
    // On a body that does not decode, the handler stops before the service is called, and nothing
    // is accepted.
    if (!decode(w, r, body)) return;
    renewal::PublicAcceptInput in;
    in.Payment = body.payment.Value();
    // An absent flag means no credit is used, and an absent key reaches the service as empty text.
    in.UseCredit = body.use_credit.value_or(false);
    in.AcceptTermsVersion = body.accept_terms_version;
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
    const auto out = Renewals->AcceptByToken(r.ctx, slug, token, in);
    api::PublicRenewalAcceptResult res;
    res.proposal = publicRenewalToAPI(out.Proposal);
    res.pay = payToAPI(out.Pay);
    if (out.CreditApplied > 0) res.credit_applied = out.CreditApplied;
    writeJSON(w, 200, res);
  });
}

void Handlers::DeclineManagedRenewal(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicRenewalDeclineRequest body;
    // Unlike acceptance, a decline may come with no body at all; the reason is then passed on as
    // empty text.
    if (!decodeOptional(w, r, body)) return;
    writeJSON(w, 200, publicRenewalToAPI(Renewals->DeclineByToken(r.ctx, slug, token, body.reason.value_or(""))));
  });
}

}  // namespace velmora::http::public_site
