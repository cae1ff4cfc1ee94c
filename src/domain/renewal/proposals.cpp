// Proposals at the desk: list, read, accept, decline and send one; each change locks the
// proposal and runs in one transaction with its booking change, audit row and event.
#include "domain/renewal/service.h"

#include <string>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "errors/errors.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/idempotency.h"

namespace velmora::renewal {

namespace {

constexpr std::size_t kMaxNote = 1000;
constexpr std::size_t kMaxReason = 500;

std::string tooLong(std::size_t max) { return fmt::format("Massimo {} caratteri.", max); }

}  // namespace

Proposal Service::change(const Context& ctx, const store::EstablishmentScope& scope, std::string_view proposal_id,
                         std::optional<std::int64_t> expected, const lockedStep& step) const {
  Proposal out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto prop = store::LockRenewalProposal(ctx, tx, scope, proposal_id);
    configerr::CheckVersion(expected, prop.Version);
    const Instant at = deps_.Clock->Now();
    step(tx, prop, at);
    out = proposalView(ctx, tx, scope, prop);
  });
  return out;
}

store::Page<Proposal> Service::ListProposals(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view campaign_id, int limit,
                                             const ProposalFilter& filter, std::string_view cursor) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::GetRenewalCampaign(ctx, *deps_.DB, scope, campaign_id);
  store::RenewalProposalFilter f;
  f.Status = filter.Status;
  f.Sent = filter.Sent;
  f.ZoneID = filter.ZoneID;
  f.Search = filter.Query;
  auto page = store::ListRenewalProposalRows(ctx, *deps_.DB, scope, limit, campaign_id, f, cursor);
  store::Page<Proposal> out;
  out.Items.reserve(page.Items.size());
  for (const auto& row : page.Items) out.Items.push_back(toProposal(row));
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

Proposal Service::GetProposal(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view proposal_id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  return proposalView(ctx, *deps_.DB, scope, store::GetRenewalProposal(ctx, *deps_.DB, scope, proposal_id));
}

Proposal Service::Accept(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view proposal_id, std::optional<std::int64_t> expected,
                         const AcceptInput& in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  if (RuneCount(in.Note) > kMaxNote) throw configerr::Invalid("note", tooLong(kMaxNote));
  if (HasControlChars(in.Note, true)) throw configerr::Invalid("note", kControlCharsMessage);
  const auto actor = auth::AuditActor(p, in.IP);
  try {
    return change(ctx, scope, proposal_id, expected, [&](store::Tx& tx, store::RenewalProposal& prop, Instant at) {
      acceptLocked(ctx, tx, scope, actor, prop, in, at);
    });
  } catch (const std::exception& e) {
    if (!errors::Is(e, ErrNotApplicable)) throw;
  }
  // Already accepted: nothing to do.
  return proposalView(ctx, *deps_.DB, scope, store::GetRenewalProposal(ctx, *deps_.DB, scope, proposal_id));
}

void Service::acceptLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           const audit::Actor& actor, store::RenewalProposal& prop, const AcceptInput& in,
                           Instant at) const {
  checkOpen(prop, at);
  sourceRenewable(ctx, tx, scope, prop);
  const bool was_proposed = prop.Status == "proposed";
  const std::int64_t version = prop.Version;
  if (in.Confirm) {
    deps_.Bookings->ConfirmRenewal(ctx, tx, actor, scope, prop.BookingID, TrimSpace(in.Note));
    respond(prop, "converted", "desk", at);
  } else {
    if (!was_proposed) throw ErrNotApplicable;
    // The hold keeps its end: the payment may come any time before the deadline.
    deps_.Bookings->StartPayment(ctx, tx, actor, scope, prop.BookingID, at);
    respond(prop, "accepted", "desk", at);
  }
  saveProposal(ctx, tx, scope, prop, version, at);
  record(ctx, tx, scope,
         changeEntry{actor, "renewal_proposal.accepted", &prop,
                     nlohmann::json{{"confirmed", in.Confirm}, {"channel", "desk"}, {"note", !in.Note.empty()}},
                     was_proposed ? "season.renewal_accepted" : "", "desk"});
}

Proposal Service::Decline(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view proposal_id, std::optional<std::int64_t> expected,
                          std::string_view reason, std::string_view ip) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  const std::string why(TrimSpace(reason));
  if (RuneCount(why) > kMaxReason) throw configerr::Invalid("reason", tooLong(kMaxReason));
  if (HasControlChars(why, true)) throw configerr::Invalid("reason", kControlCharsMessage);
  const auto actor = auth::AuditActor(p, ip);
  return change(ctx, scope, proposal_id, expected, [&](store::Tx& tx, store::RenewalProposal& prop, Instant at) {
    declineLocked(ctx, tx, scope, actor, prop, why, "desk", at);
  });
}

void Service::declineLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                            const audit::Actor& actor, store::RenewalProposal& prop, std::string_view reason,
                            std::string_view channel, Instant at) const {
  if (prop.Status == "expired") throw ErrProposalExpired;
  if (!Open(prop.Status)) throw ErrNotOpen;
  const std::int64_t version = prop.Version;
  deps_.Bookings->EndRenewal(ctx, tx, actor, scope, prop.BookingID, true, reason);
  respond(prop, "declined", channel, at);
  prop.DeclineReason = std::string(reason);
  saveProposal(ctx, tx, scope, prop, version, at);
  record(ctx, tx, scope,
         changeEntry{actor, "renewal_proposal.declined", &prop,
                     nlohmann::json{{"channel", channel}, {"reason", !reason.empty()}}, "season.renewal_declined",
                     std::string(channel)});
}

Proposal Service::Send(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view proposal_id, std::string_view ip) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  // Sent by an earlier run of the request whose answer was lost: the proposal as it is now, and
  // no second e-mail.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kRenewalSend); id && *id == proposal_id) {
    return proposalView(ctx, *deps_.DB, scope, store::GetRenewalProposal(ctx, *deps_.DB, scope, proposal_id));
  }
  const auto actor = auth::AuditActor(p, ip);
  return change(ctx, scope, proposal_id, std::nullopt, [&](store::Tx& tx, store::RenewalProposal& prop, Instant at) {
    sendLocked(ctx, tx, scope, actor, prop, at);
    store::RecordIdempotentEffect(ctx, tx, store::effect::kRenewalSend, prop.ID);
  });
}

void Service::sendLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                         const audit::Actor& actor, store::RenewalProposal& prop, Instant at) const {
  checkOpen(prop, at);
  if (prop.Status != "proposed") throw ErrNotOpen;
  if (!deps_.Notify) {
    throw errors::Prefix("renewal", std::make_exception_ptr(errors::WithDetail(configerr::ErrNotImplemented,
                                                                               "notifier not configured")));
  }
  const auto customer = store::GetCustomer(ctx, tx, scope, prop.CustomerID);
  if (customer.AnonymizedAt || !customer.Email || TrimSpace(*customer.Email).empty()) {
    throw notify::ErrCustomerNoEmail;
  }
  const auto booking = store::GetBooking(ctx, tx, scope, prop.BookingID);
  const std::string locale = booking.Locale && !booking.Locale->empty() ? *booking.Locale : customer.Locale;
  const bool first = prop.SendCount == 0;
  const std::string tmpl = first ? "renewal_proposal" : "renewal_reminder";

  notify::Enqueue req;
  req.Template = tmpl;
  req.BookingID = prop.BookingID;
  req.CustomerID = prop.CustomerID;
  req.Recipient = *customer.Email;
  req.Locale = locale;
  req.DedupeKey = fmt::format("renewal:{}:{}", prop.ID, prop.SendCount + 1);
  req.Payload = nlohmann::json{{"renewal_deadline", FormatRFC3339(prop.DeadlineAt)},
                               {"deposit_due", prop.DepositDue},
                               {"previous_amount", prop.PreviousAmount}};
  deps_.Notify->Enqueue(ctx, tx, scope, req);

  const std::int64_t version = prop.Version;
  prop.SendCount += 1;
  prop.LastSentAt = at;
  saveProposal(ctx, tx, scope, prop, version, at);
  record(ctx, tx, scope,
         changeEntry{actor, "renewal_proposal.sent", &prop,
                     nlohmann::json{{"send_count", prop.SendCount}, {"template", tmpl}},
                     first ? "season.renewal_offered" : "", ""});
}

}  // namespace velmora::renewal
