/*
 * Holds the steps the renewal operations share, together with the campaign list and read. A read
 * authorizes the caller first, loads rows within the scope that yields, and then turns them into
 * views with their statistics. For a proposal change, respond alters the record in memory only,
 * saveProposal writes it under a version check, and record adds the audit row and the optional
 * event. These steps use the querier they are given and open no transaction themselves, so the
 * caller decides what commits together.
 */
#include "domain/renewal/service.h"

#include <utility>

#include "domain/auth/authorize.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::renewal {

// The default audit writer and outbox are built on the clock. Without a clock they stay as passed
// in, so a caller that gives none must supply Audit, and Outbox too if events are written, before
// record is used.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.Clock) {
    if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
    if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
  }
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
}

calendar::Zone Service::zoneOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  // Two kinds of absence are folded into one: the establishment may not be found, or its timezone
  // may not load. The value_or call flattens the nested optional, so both end in UTC.
  const auto zone =
      store::IfFound([&] { return calendar::LoadZone(store::GetEstablishment(ctx, q, scope).Timezone); })
          .value_or(std::nullopt);
  return zone ? *zone : calendar::Zone::UTC();
}

Instant midnight(Date day, const calendar::Zone& zone) { return calendar::StartOfDay(day, zone); }

void Service::record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const changeEntry& c) const {
  // Proposal must not be null. Its current status goes into both the audit row and the event, so
  // the new status has to be set before this call.
  const auto& prop = *c.Proposal;
  // A copy, so the caller's diff stays unchanged; the three keys set below replace entries of the
  // same name.
  nlohmann::json diff = c.Diff ? *c.Diff : nlohmann::json::object();
  diff["status"] = prop.Status;
  diff["campaign_id"] = prop.CampaignID;
  diff["booking_id"] = prop.BookingID;
  errors::Prefixed("renewal: audit", [&] {
    deps_.Audit->Record(ctx, q, audit::Entry{scope.ID(), c.Actor, c.Action, "renewal_proposal", prop.ID, diff});
  });
  // The audit row is already written by now; an empty event type leaves out only the event.
  if (c.EventType.empty()) return;
  nlohmann::ordered_json data{
      {"proposal_id", prop.ID},       {"campaign_id", prop.CampaignID},
      {"booking_id", prop.BookingID}, {"source_pass_id", prop.SourceBookingID},
      {"customer_id", prop.CustomerID}, {"spot_id", prop.SpotID},
      {"status", prop.Status},        {"deadline_at", FormatRFC3339(prop.DeadlineAt)},
  };
  // Without a channel the key is absent, not an empty string.
  if (!c.Channel.empty()) data["channel"] = c.Channel;
  errors::Prefixed("renewal: outbox", [&] { deps_.Outbox->Write(ctx, q, c.EventType, scope.ID(), 1, data); });
}

void respond(store::RenewalProposal& prop, std::string_view status, std::string_view channel, Instant at) {
  prop.Status = std::string(status);
  // The status has already changed here; only the answer is kept. Accepted online on 1 June and
  // converted by the system on 2 June stays answered online on 1 June. Any other status, such as
  // an expiry, overwrites both time and channel.
  if (status == "converted" && prop.RespondedAt) return;
  prop.RespondedAt = at;
  prop.ResponseChannel = std::string(channel);
}

// The version passed must be the one read before the change was prepared, so that an update made
// in between is detected and not overwritten. The new UpdatedAt is put on prop before the write,
// so after a throw prop carries a time that was not stored.
void Service::saveProposal(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           store::RenewalProposal& prop, std::int64_t version_read, Instant at) const {
  prop.UpdatedAt = at;
  bool saved = false;
  saved = errors::Prefixed("renewal",
                           [&] { return store::UpdateRenewalProposalVersioned(ctx, q, scope, prop, version_read); });
  // Thrown outside the prefixed call, so the conflict reaches the caller unwrapped.
  if (!saved) throw configerr::VersionConflictError(version_read);
}

// Reads the pass afresh, since its status can change after the proposal was made. The check lists
// the statuses that are allowed, so a newly added status is refused until it is named here. A
// completed pass can still be renewed.
void Service::sourceRenewable(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const store::RenewalProposal& prop) const {
  store::Booking pass =
      errors::Prefixed("renewal: source pass", [&] { return store::GetBooking(ctx, q, scope, prop.SourceBookingID); });
  if (pass.Status != "confirmed" && pass.Status != "checked_in" && pass.Status != "completed") {
    throw ErrSourcePassCancelled;
  }
}

Proposal toProposal(const store::RenewalProposalRow& row) {
  Proposal v;
  // Assigns the whole stored part at once, so a field added to the store record is carried along,
  // while a new display field needs its own line below.
  static_cast<store::RenewalProposal&>(v) = row.Proposal;
  v.BookingCode = row.BookingCode;
  v.BookingStatus = row.BookingStatus;
  v.CustomerDisplayName = row.CustomerDisplayName;
  v.CustomerHasEmail = row.CustomerHasEmail;
  v.SpotLabel = row.SpotLabel;
  v.ZoneID = row.ZoneID;
  // A zero date leaves the text empty, so no placeholder date is shown.
  if (!row.StartsOn.IsZero()) v.StartsOn = row.StartsOn.String();
  if (!row.EndsOn.IsZero()) v.EndsOn = row.EndsOn.String();
  v.Slots = row.Slots;
  v.PaidAmount = row.PaidAmount;
  return v;
}

Proposal Service::proposalView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const store::RenewalProposal& prop) const {
  auto rows = store::RenewalProposalRows(ctx, q, scope, {prop});
  // Without a display row the stored fields are still returned, and the display fields keep their
  // empty defaults.
  if (rows.empty()) {
    Proposal v;
    static_cast<store::RenewalProposal&>(v) = prop;
    return v;
  }
  return toProposal(rows.front());
}

namespace {

Campaign withStats(const store::RenewalCampaign& c, const store::RenewalCampaignStats& s) {
  Campaign v;
  static_cast<store::RenewalCampaign&>(v) = c;
  // A status with no proposals may be missing from the map and counts as 0.
  auto count = [&](const char* status) {
    auto it = s.ByStatus.find(status);
    return it == s.ByStatus.end() ? std::int64_t{0} : it->second;
  };
  v.Counts.Proposed = count("proposed");
  v.Counts.Accepted = count("accepted");
  v.Counts.Declined = count("declined");
  v.Counts.Expired = count("expired");
  v.Counts.Converted = count("converted");
  // Counted apart from the statuses: a sent proposal also appears under its status, so adding Sent
  // to the others would count it twice.
  v.Counts.Sent = s.Sent;
  v.TotalAmount = s.TotalAmount;
  v.ConvertedAmount = s.ConvertedAmount;
  return v;
}

}  // namespace

std::vector<Campaign> Service::campaignViews(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope,
                                             const std::vector<store::RenewalCampaign>& campaigns) const {
  std::vector<Campaign> out;
  // Returns before the statistics query, which has nothing to look up.
  if (campaigns.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(campaigns.size());
  for (const auto& c : campaigns) ids.push_back(c.ID);
  auto stats = store::RenewalCampaignStatsOf(ctx, q, scope, ids);
  out.reserve(campaigns.size());
  // Indexing inserts default statistics for a campaign that has none. The output keeps the order
  // of the input, with one view for each campaign.
  for (const auto& c : campaigns) out.push_back(withStats(c, stats[c.ID]));
  return out;
}

Campaign Service::campaignView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const store::RenewalCampaign& campaign) const {
  // One campaign in gives exactly one view out, so front has an element.
  return campaignViews(ctx, q, scope, {campaign}).front();
}

store::Page<Campaign> Service::ListCampaigns(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view target_season_id,
                                             int limit, std::string_view status, std::string_view cursor) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  // The campaigns and their statistics are separate reads with no transaction opened here, so the
  // counts may be newer than the rows. A limit of 0 or -5 becomes 50, while a large one is passed
  // on unchanged.
  auto page =
      store::ListRenewalCampaigns(ctx, *deps_.DB, scope, limit < 1 ? 50 : limit, target_season_id, status, cursor);
  store::Page<Campaign> out;
  out.Items = campaignViews(ctx, *deps_.DB, scope, page.Items);
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

Campaign Service::GetCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view campaign_id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  return campaignView(ctx, *deps_.DB, scope, store::GetRenewalCampaign(ctx, *deps_.DB, scope, campaign_id));
}

}  // namespace velmora::renewal
