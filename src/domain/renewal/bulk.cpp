// One action over many proposals of a campaign: each proposal in a transaction of its own, so
// one proposal's failure neither stops the others nor undoes them.
#include "domain/renewal/service.h"

#include <array>
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/seasons.h"

namespace velmora::renewal {

namespace {

constexpr std::size_t kMaxBulkIDs = 2000;
constexpr std::array kActions{std::string_view("send"), std::string_view("accept"), std::string_view("decline"),
                              std::string_view("release"), std::string_view("extend_deadline")};

void validateBulk(const BulkInput& in) {
  configerr::ValidationError v;
  if (std::find(kActions.begin(), kActions.end(), in.Action) == kActions.end()) {
    v.Add("action", "Azione sconosciuta.");
  }
  if (in.Action == "extend_deadline" && !in.DeadlineAt) v.Add("deadline_at", "Obbligatoria per extend_deadline.");
  if (in.ProposalIDs.empty() && in.Status.empty()) {
    v.Add("proposal_ids", "Indica le offerte di rinnovo o lo stato.");
  }
  if (in.ProposalIDs.size() > kMaxBulkIDs) {
    v.Add("proposal_ids", fmt::format("Massimo {} elementi per richiesta.", kMaxBulkIDs));
  }
  v.ThrowIfAny();
}

}  // namespace

BulkResult Service::Bulk(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view campaign_id, const BulkInput& in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  validateBulk(in);
  const auto campaign = store::GetRenewalCampaign(ctx, *deps_.DB, scope, campaign_id);
  if (in.Action == "extend_deadline") {
    const auto target = store::GetSeason(ctx, *deps_.DB, scope, campaign.TargetSeasonID);
    ValidateDeadline("deadline_at", *in.DeadlineAt, deps_.Clock->Now(),
                     midnight(target.OpensOn, zoneOf(ctx, *deps_.DB, scope)));
  }
  store::RenewalProposalFilter f;
  f.Status = in.Status;
  f.IDs = in.ProposalIDs;
  const auto ids = store::ListRenewalProposalIDs(ctx, *deps_.DB, scope, campaign.ID, f);

  // Each change names on the request's key when the run began, so that a repeat after a lost
  // answer knows what it did: its sendings are those at or after that time; every other action
  // leaves its proposals where a second run skips them.
  std::optional<Instant> resumed;  // when the earlier run began
  if (auto earlier = store::StoredIdempotentEffect(ctx, store::effect::kRenewalBulk)) {
    resumed = ParseRFC3339(*earlier);
    if (!resumed) store::ThrowEffectNotReadable(store::effect::kRenewalBulk, *earlier);
  }
  std::optional<Instant> began = resumed;
  const auto actor = auth::AuditActor(p, in.IP);
  BulkResult out;
  out.Action = in.Action;
  out.Matched = static_cast<int>(ids.size());
  for (const auto& id : ids) {
    ctx.Check();  // a client gone keeps what was done and stops there
    try {
      Instant changed{};
      change(ctx, scope, id, std::nullopt, [&](store::Tx& tx, store::RenewalProposal& prop, Instant at) {
        if (resumed && in.Action == "send" && prop.LastSentAt && *prop.LastSentAt >= *resumed) throw ErrNotApplicable;
        bulkOne(ctx, tx, scope, actor, prop, in, at);
        changed = at;
        store::RecordIdempotentEffect(ctx, tx, store::effect::kRenewalBulk, FormatRFC3339Micros(began.value_or(at)));
      });
      if (!began) began = changed;
      ++out.Succeeded;
    } catch (const std::exception& e) {
      if (errors::Is(e, ErrNotApplicable)) {
        ++out.Skipped;
      } else {
        out.Failed.push_back(BulkFailure{id, std::current_exception()});
      }
    }
  }
  return out;
}

void Service::bulkOne(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                      const audit::Actor& actor, store::RenewalProposal& prop, const BulkInput& in, Instant at) const {
  const bool proposed = prop.Status == "proposed";
  if (in.Action == "send") {
    if (!proposed || (in.OnlyUnsent && prop.SendCount > 0)) throw ErrNotApplicable;
    sendLocked(ctx, tx, scope, actor, prop, at);
  } else if (in.Action == "accept") {
    if (!Open(prop.Status)) throw ErrNotApplicable;
    acceptLocked(ctx, tx, scope, actor, prop, AcceptInput{in.Confirm, "", in.IP}, at);
  } else if (in.Action == "decline") {
    if (!Open(prop.Status)) throw ErrNotApplicable;
    declineLocked(ctx, tx, scope, actor, prop, "", "desk", at);
  } else if (in.Action == "release") {
    const bool lapsed = prop.DeadlineAt <= at;
    if (!proposed || (!lapsed && !in.Force)) throw ErrNotApplicable;
    expire(ctx, tx, scope, actor, prop, lapsed ? "deadline_passed" : "forced_release", at);
  } else if (in.Action == "extend_deadline") {
    if (!proposed || prop.DeadlineAt <= at) throw ErrNotApplicable;
    extend(ctx, tx, scope, actor, prop, *in.DeadlineAt, at);
  } else {
    throw ErrNotApplicable;
  }
}

}  // namespace velmora::renewal
