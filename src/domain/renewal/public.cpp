// The public renewal page: the holder answers a proposal through the manage link of its held
// booking. Credit and the card payment run after the acceptance commits, each in its own
// subsystem's transaction, so a failure there leaves the proposal accepted and retryable; what
// the card step would refuse is asked before anything is written. The guest is asked only for
// their own part of a booking a partner shares.
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/booking/guest_part.h"
#include "domain/renewal/service.h"
#include "errors/errors.h"
#include "reqctx/reqctx.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/mapping.h"
#include "store/seasons.h"

namespace velmora::renewal {

namespace {

constexpr std::size_t kMaxTermsVersion = 40;
constexpr std::size_t kMaxReason = 500;

bool held(std::string_view status) { return status == "held" || status == "pending_payment"; }

// What the guest is still to pay of their part for the payment chosen.
Cents dueFor(const booking::GuestPart& own, Cents paid, std::string_view payment) {
  return booking::DueNow(own, paid, payment == "deposit" ? booking::PayAs::Deposit : booking::PayAs::Full);
}

// The chosen language first, then the establishment's, then the site's languages in order.
std::string nameIn(const store::I18nText& text, std::string_view lang, std::string_view fallback) {
  for (auto key : {lang, fallback, std::string_view("it"), std::string_view("en"), std::string_view("de"),
                   std::string_view("fr")}) {
    if (key.empty()) continue;
    if (auto it = text.find(std::string(key)); it != text.end() && !it->second.empty()) return it->second;
  }
  return "";
}

audit::Actor customerActor(const Context& ctx, const ManageRef& ref) {
  return {"customer", ref.LinkID, reqctx::From(ctx)->ClientIP};
}

}  // namespace

Service::linked Service::resolve(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!deps_.Checkout) {
    throw errors::Prefix("renewal", std::make_exception_ptr(errors::WithDetail(configerr::ErrNotImplemented,
                                                                               "checkout not configured")));
  }
  linked l{deps_.Checkout->ResolveManage(ctx, slug, token), {}};
  l.prop = store::NotFoundAs(ErrProposalNotFound, [&] {
    return store::GetRenewalProposalByBooking(ctx, *deps_.DB, l.ref.Scope, l.ref.BookingID);
  });
  return l;
}

std::pair<PublicProposal, ActionInputs> Service::publicView(const Context& ctx, store::Querier& q,
                                                            const linked& l) const {
  const auto& scope = l.ref.Scope;
  const auto& est = l.ref.Establishment;
  PublicProposal out;
  out.Proposal = proposalView(ctx, q, scope, l.prop);
  const store::Booking b = store::GetBooking(ctx, q, scope, l.prop.BookingID);
  const booking::GuestPart own = booking::GuestPartOf(b);
  // The page shows the guest their own part, the partner's share beside it, as agreed: the same
  // figures once the offer has lapsed.
  if (const booking::Shares shares = booking::SharesOf(b); shares.Partner > 0) {
    out.Proposal.TotalAmount = shares.Guest.Total;
    out.Proposal.DepositDue = shares.Guest.Deposit;
    out.PartnerAmount = shares.Partner;
  }
  out.TermsVersion = l.ref.TermsVersion;

  if (b.SeasonID) {
    if (auto season = store::IfFound([&] { return store::GetSeason(ctx, q, scope, *b.SeasonID); })) {
      out.SeasonYear = season->Year;
    }
  }
  if (out.SeasonYear == 0) out.SeasonYear = static_cast<int>(b.StartsOn.Year());

  std::string lang =
      store::IfFound([&] { return store::GetCustomer(ctx, q, scope, l.prop.CustomerID).Locale; }).value_or("");
  if (lang.empty()) lang = est.DefaultLocale;
  if (auto pack = store::IfFound([&] { return store::GetPack(ctx, q, scope, l.prop.PackID); })) {
    out.PackName = nameIn(pack->Name, lang, est.DefaultLocale);
  }
  if (!out.Proposal.ZoneID.empty()) {
    if (auto zone = store::IfFound([&] { return store::GetZone(ctx, q, scope, out.Proposal.ZoneID); })) {
      out.ZoneName = nameIn(zone->Name, lang, est.DefaultLocale);
    }
  }

  const Instant at = deps_.Clock->Now();
  if (deps_.Credits) {
    try {
      const auto zone = calendar::LoadZone(est.Timezone);
      const Date today = calendar::In(at, zone ? *zone : calendar::Zone::UTC());
      out.CreditAvailable = std::max<Cents>(0, deps_.Credits->CreditBalance(ctx, q, scope, l.prop.CustomerID, today));
    } catch (const std::exception& e) {
      deps_.Log->Warn("renewal: credit balance unavailable", {{"proposal_id", l.prop.ID}, {"error", e.what()}});
    }
  }

  ActionInputs in;
  in.ProposalStatus = l.prop.Status;
  in.BookingStatus = b.Status;
  in.DeadlineAt = l.prop.DeadlineAt;
  in.HoldExpiresAt = b.HoldExpiresAt;
  in.Now = at;
  in.Total = own.Total;
  in.Paid = b.PaidAmount;
  in.DepositDue = own.Deposit;
  in.Online = l.ref.Online;
  in.CreditAvailable = out.CreditAvailable;
  in.CreditApplicable = deps_.CreditApplier != nullptr;
  const Actions can = PublicActions(in);
  static_cast<Actions&>(out) = can;
  if (can.CanAccept) {
    // Only what the acceptance would take, asked of its own checks.
    const auto takes = [&](std::string_view payment, bool credit) {
      try {
        acceptable(ctx, l, in, payment, credit);
        return true;
      } catch (...) {
        // refused: not offered
        return false;
      }
    };
    // A choice counts when it is taken by card or, where only the credit makes it so, with the credit.
    const bool deposit_credit = can.CanUseCredit && takes("deposit", true);
    const bool full_credit = can.CanUseCredit && takes("full", true);
    const bool deposit = takes("deposit", false) || deposit_credit;
    const bool full = takes("full", false) || full_credit;
    out.CanAccept = deposit || full;
    out.CanPayDeposit = can.CanPayDeposit && deposit;
    out.CanPayFull = can.CanPayFull && full;
    out.CanUseCredit = deposit_credit || full_credit;
  }
  return {std::move(out), in};
}

Cents Service::acceptable(const Context& ctx, const linked& l, const ActionInputs& in, std::string_view payment,
                          bool use_credit) const {
  checkOpen(l.prop, in.Now);
  const Actions can = PublicActions(in);
  if (!can.CanAccept) {
    const auto again = store::GetRenewalProposal(ctx, *deps_.DB, l.ref.Scope, l.prop.ID);
    if (again.Status == "expired") throw ErrProposalExpired;
    if (!Open(again.Status)) throw ErrNotOpen;
    const auto& bs = in.BookingStatus;
    if (bs == "no_show" || bs == "checked_in" || bs == "completed" || bs == "confirmed") throw ErrNotOpen;
    throw ErrProposalExpired;
  }
  if (payment == "deposit" && !can.CanPayDeposit && l.ref.Online) {
    throw configerr::Invalid("payment", "L'acconto non è previsto per questo rinnovo: scegli il pagamento intero.");
  }
  const Cents credit = use_credit && can.CanUseCredit ? std::min(in.Total - in.Paid, in.CreditAvailable) : 0;
  // The card step's refusals come before anything is written: a refused payment keeps neither the
  // acceptance nor the credit.
  if (const Cents card = std::max<Cents>(0, dueFor({in.Total, in.DepositDue}, in.Paid, payment) - credit);
      card > 0 && l.ref.Online && l.ref.CardRefusal) {
    std::rethrow_exception(l.ref.CardRefusal);
  }
  return credit;
}

PublicProposal Service::GetByToken(const Context& ctx, std::string_view slug, std::string_view token) const {
  return publicView(ctx, *deps_.DB, resolve(ctx, slug, token)).first;
}

PublicAcceptResult Service::AcceptByToken(const Context& ctx, std::string_view slug, std::string_view token,
                                          const PublicAcceptInput& in) const {
  if (in.Payment != "deposit" && in.Payment != "full") throw configerr::Invalid("payment", "Usa deposit o full.");
  const std::string terms(TrimSpace(in.AcceptTermsVersion));
  if (RuneCount(terms) > kMaxTermsVersion) throw configerr::Invalid("accept_terms_version", "Versione non valida.");

  linked l = resolve(ctx, slug, token);
  if (!l.ref.TermsVersion.empty() && terms != l.ref.TermsVersion) throw checkout::ErrTermsChanged;
  const audit::Actor actor = customerActor(ctx, l.ref);
  const auto& scope = l.ref.Scope;
  const Cents credit = acceptable(ctx, l, publicView(ctx, *deps_.DB, l).second, in.Payment, in.UseCredit);

  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto prop = store::LockRenewalProposal(ctx, tx, scope, l.prop.ID);
    const Instant at = deps_.Clock->Now();
    checkOpen(prop, at);
    sourceRenewable(ctx, tx, scope, prop);
    deps_.Bookings->AcceptRenewalTerms(ctx, tx, actor, scope, prop.BookingID, terms);
    if (prop.Status != "proposed") return;
    const auto version = prop.Version;
    respond(prop, "accepted", "online", at);
    saveProposal(ctx, tx, scope, prop, version, at);
    record(ctx, tx, scope,
           {actor,
            "renewal_proposal.accepted",
            &prop,
            nlohmann::json{
                {"channel", "online"}, {"payment", in.Payment}, {"use_credit", in.UseCredit}, {"terms_version", terms}},
            "season.renewal_accepted",
            "online"});
  });

  PublicAcceptResult out;
  if (credit > 0) {
    // Without a client key the proposal names the charge, so a repeat never pays twice and
    // another holder's charge is never taken for this one.
    const std::string key = "renewal-credit:" + (in.IdempotencyKey.empty() ? l.prop.ID : in.IdempotencyKey);
    out.CreditApplied = deps_.CreditApplier->ApplyCreditToBooking(ctx, scope, l.prop.BookingID, credit, key);
  }

  store::Booking b = store::GetBooking(ctx, *deps_.DB, scope, l.prop.BookingID);
  const booking::GuestPart own = booking::GuestPartOf(b);
  const Cents due = dueFor(own, b.PaidAmount, in.Payment);

  auto& pay = out.Pay;
  pay.Mode = "none";
  if (!held(b.Status)) {
    // The credit reached the deposit and the payment confirmed the booking: settle now rather
    // than wait for the event.
    if (b.Status == "confirmed") {
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) { syncOne(ctx, tx, scope, l.prop.ID, deps_.Clock->Now()); });
    }
    pay.Status = b.Status;
  } else if (due == 0 && b.PaidAmount >= own.Total) {
    confirmFree(ctx, l, actor);
    pay.Status = store::GetBooking(ctx, *deps_.DB, scope, l.prop.BookingID).Status;
  } else if (due == 0 || !l.ref.Online) {
    pay.Status = b.Status;
    pay.HoldExpiresAt = b.HoldExpiresAt;
  } else {
    pay = deps_.Checkout->PayManagedAmount(ctx, slug, token, due, in.IdempotencyKey);
  }

  l.prop = store::GetRenewalProposal(ctx, *deps_.DB, scope, l.prop.ID);
  out.Proposal = publicView(ctx, *deps_.DB, l).first;
  return out;
}

void Service::confirmFree(const Context& ctx, const linked& l, const audit::Actor& actor) const {
  const auto& scope = l.ref.Scope;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto prop = store::LockRenewalProposal(ctx, tx, scope, l.prop.ID);
    if (!Open(prop.Status)) return;
    deps_.Bookings->ConfirmRenewal(ctx, tx, actor, scope, prop.BookingID, "");
    const Instant at = deps_.Clock->Now();
    const auto version = prop.Version;
    respond(prop, "converted", "online", at);
    saveProposal(ctx, tx, scope, prop, version, at);
    record(ctx, tx, scope,
           {actor, "renewal_proposal.converted", &prop, nlohmann::json{{"reason", "nothing_to_pay"}}, "", ""});
  });
}

PublicProposal Service::DeclineByToken(const Context& ctx, std::string_view slug, std::string_view token,
                                       std::string_view reason) const {
  const std::string why(TrimSpace(reason));
  if (RuneCount(why) > kMaxReason) throw configerr::Invalid("reason", fmt::format("Massimo {} caratteri.", kMaxReason));
  if (HasControlChars(why, true)) throw configerr::Invalid("reason", kControlCharsMessage);
  linked l = resolve(ctx, slug, token);
  const audit::Actor actor = customerActor(ctx, l.ref);
  const auto& scope = l.ref.Scope;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto prop = store::LockRenewalProposal(ctx, tx, scope, l.prop.ID);
    const Instant at = deps_.Clock->Now();
    checkOpen(prop, at);
    declineLocked(ctx, tx, scope, actor, prop, why, "online", at);
    l.prop = prop;
  });
  return publicView(ctx, *deps_.DB, l).first;
}

}  // namespace velmora::renewal
