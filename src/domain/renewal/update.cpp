/*
 * Changes a renewal campaign's name, notes or deadline, or closes it, in one transaction that also
 * carries the effects on its proposals. Input is checked first; then the campaign row is locked,
 * its version compared, and moveDeadline or closeOpen walks the proposals before the row and its
 * audit entry are written. Each proposal is locked and handed to extend or expire, which change
 * the booking first and then save and record the proposal. An exception at any step undoes the
 * whole update.
 */
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/renewal/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"

namespace velmora::renewal {

namespace {

// Both limits are compared with RuneCount after trimming, so surrounding blanks do not count.
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxNotes = 2000;

}  // namespace

// Fields absent from the input stay as they are. Without an expected version the update applies to
// whatever version is current.
Campaign Service::UpdateCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view campaign_id, std::optional<std::int64_t> expected,
                                 UpdateInput in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  configerr::ValidationError fields;
  // The trimmed text replaces the input, so it is also what gets compared and stored. A name of
  // three blanks becomes empty and is refused, while empty notes are accepted and clear the old
  // ones.
  if (in.Name) {
    in.Name = std::string(TrimSpace(*in.Name));
    if (in.Name->empty() || RuneCount(*in.Name) > kMaxName) {
      fields.Add("name", fmt::format("Da 1 a {} caratteri.", kMaxName));
    } else if (HasControlChars(*in.Name)) {
      fields.Add("name", kControlCharsMessage);
    }
  }
  if (in.Notes) {
    in.Notes = std::string(TrimSpace(*in.Notes));
    if (RuneCount(*in.Notes) > kMaxNotes)
      fields.Add("notes", fmt::format("Massimo {} caratteri.", kMaxNotes));
    else if (HasControlChars(*in.Notes, true))
      fields.Add("notes", kControlCharsMessage);
  }
  // Errors are gathered before throwing, so a bad name and bad notes are reported together and no
  // transaction is opened.
  fields.ThrowIfAny();
  auto actor = auth::AuditActor(p, in.IP);

  Campaign out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = store::LockRenewalCampaign(ctx, tx, scope, campaign_id);
    // The row is already locked, so the version cannot move after this check. Expecting 1 when the
    // row is at 2 throws with 2, which tells the caller what to reload.
    if (expected && *expected != row.Version) throw configerr::VersionConflictError(row.Version);
    Instant at = deps_.Clock->Now();
    std::int64_t version_read = row.Version;
    nlohmann::json diff = nlohmann::json::object();
    // Only real changes enter the diff. Sending the current name again still saves and audits the
    // campaign, with nothing listed for the name.
    if (in.Name && *in.Name != row.Name) {
      diff["name"] = {{"before", row.Name}, {"after", *in.Name}};
      row.Name = *in.Name;
    }
    if (in.Notes && *in.Notes != row.Notes) {
      // The audit notes that the text changed but not what it says.
      diff["notes"] = true;
      row.Notes = *in.Notes;
    }
    // Name and notes may still change on a closed campaign; the deadline and the close may not.
    if ((in.DeadlineAt || in.Close) && row.Status != "open") throw ErrNotOpen;
    if (in.DeadlineAt && *in.DeadlineAt != row.DeadlineAt) {
      // The row must still carry the old deadline during this call, because moveDeadline uses it
      // to tell which proposals follow the campaign. It is replaced only afterwards.
      int moved = moveDeadline(ctx, tx, scope, actor, row, *in.DeadlineAt, at);
      diff["deadline_at"] = {{"before", FormatRFC3339(row.DeadlineAt)}, {"after", FormatRFC3339(*in.DeadlineAt)}};
      diff["proposals_moved"] = moved;
      row.DeadlineAt = *in.DeadlineAt;
    }
    std::string action = "renewal_campaign.updated";
    if (in.Close) {
      // Runs after any deadline move, so one request can move a proposal and then expire it, and
      // both counts include it.
      diff["proposals_expired"] = closeOpen(ctx, tx, scope, actor, row, at);
      row.Status = "closed";
      row.ClosedAt = at;
      action = "renewal_campaign.closed";
    }
    row.UpdatedAt = at;
    if (!store::UpdateRenewalCampaignVersioned(ctx, tx, scope, row, version_read)) {
      throw configerr::VersionConflictError(version_read);
    }
    // Recorded inside the transaction, so a failed audit also undoes the campaign and proposal
    // changes.
    errors::Prefixed("renewal: audit", [&] {
      deps_.Audit->Record(ctx, tx, audit::Entry{scope.ID(), actor, action, "renewal_campaign", row.ID, diff});
    });
    // Built before the commit from the same transaction, so its figures include the proposals just
    // moved or expired.
    out = campaignView(ctx, tx, scope, row);
  });
  return out;
}

// Returns how many proposals took the new deadline. Accepted ones are not listed and keep theirs.
int Service::moveDeadline(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                          const audit::Actor& actor, const store::RenewalCampaign& campaign, Instant deadline,
                          Instant at) const {
  auto target = store::GetSeason(ctx, tx, scope, campaign.TargetSeasonID);
  // The season's opening day counts from midnight in the establishment's zone. A refused deadline
  // throws before any proposal is touched.
  ValidateDeadline("deadline_at", deadline, at, midnight(target.OpensOn, zoneOf(ctx, tx, scope)));
  int moved = 0;
  for (const auto& id : store::ListRenewalProposalIDs(ctx, tx, scope, campaign.ID, {.Status = "proposed"})) {
    auto prop = store::LockRenewalProposal(ctx, tx, scope, id);
    // Deadlines set apart from the campaign's, and lapsed ones, stay.
    if (prop.Status != "proposed" || prop.DeadlineAt != campaign.DeadlineAt || prop.DeadlineAt <= at) continue;
    extend(ctx, tx, scope, actor, prop, deadline, at);
    moved++;
  }
  return moved;
}

int Service::closeOpen(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                       const audit::Actor& actor, const store::RenewalCampaign& campaign, Instant at) const {
  int expired = 0;
  for (const char* status : {"proposed", "accepted"}) {
    for (const auto& id : store::ListRenewalProposalIDs(ctx, tx, scope, campaign.ID, {.Status = status})) {
      auto prop = store::LockRenewalProposal(ctx, tx, scope, id);
      // The ids were listed before the lock, so the status may have changed since. Testing for
      // open, and not for the listed status, still catches a proposal accepted in between.
      if (!Open(prop.Status)) continue;
      expire(ctx, tx, scope, actor, prop, "campaign_closed", at);
      expired++;
    }
  }
  return expired;
}

// Takes the caller's locked proposal and changes it in place. The booking is ended first, so if
// that throws the proposal is never saved as expired.
void Service::expire(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                     const audit::Actor& actor, store::RenewalProposal& prop, std::string_view reason,
                     Instant at) const {
  deps_.Bookings->EndRenewal(ctx, tx, actor, scope, prop.BookingID, false, "");
  std::int64_t version_read = prop.Version;
  prop.Status = "expired";
  // Replaces the time and channel of an earlier acceptance, so an accepted proposal also ends up
  // as closed by the system.
  prop.RespondedAt = at;
  prop.ResponseChannel = "system";
  saveProposal(ctx, tx, scope, prop, version_read, at);
  record(ctx, tx, scope,
         changeEntry{actor, "renewal_proposal.expired", &prop, nlohmann::json{{"reason", reason}},
                     "season.renewal_expired", "system"});
}

void Service::extend(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                     const audit::Actor& actor, store::RenewalProposal& prop, Instant deadline, Instant at) const {
  // Goes first because it can refuse, for instance when the hold has already run out; the new
  // deadline is then not saved.
  deps_.Bookings->ExtendHold(ctx, tx, actor, scope, prop.BookingID, deadline);
  // Kept for the audit diff, since the next lines overwrite it.
  Instant previous = prop.DeadlineAt;
  std::int64_t version_read = prop.Version;
  prop.DeadlineAt = deadline;
  saveProposal(ctx, tx, scope, prop, version_read, at);
  record(ctx, tx, scope,
         changeEntry{actor, "renewal_proposal.deadline_moved", &prop,
                     nlohmann::json{{"deadline_at", FormatRFC3339(deadline)},
                                    {"previous_deadline_at", FormatRFC3339(previous)}},
                     "", ""});
}

}  // namespace velmora::renewal
