#pragma once
// Renewal campaigns and their proposals: the offer to a season pass holder of the same spot in
// the next season, tracked from the offer to its outcome. Availability stays with the held
// booking made for each proposal.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/season_passes.h"

namespace velmora::store {

struct RenewalCampaign {
  std::string ID;
  std::string EstablishmentID;
  std::string Name;
  std::string Status = "open";
  std::string SourceSeasonID;
  std::string TargetSeasonID;
  Instant DeadlineAt{};
  std::string Notes;
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> ClosedAt;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct RenewalCampaignStats {
  std::map<std::string, std::int64_t> ByStatus;  // statuses without proposals are absent
  std::int64_t Sent = 0;
  money::Cents TotalAmount = 0;      // neither declined nor expired
  money::Cents ConvertedAmount = 0;  // converted
};

struct RenewalProposal {
  std::string ID;
  std::string EstablishmentID;
  std::string CampaignID;
  std::string SourceBookingID;
  std::string BookingID;
  std::string CustomerID;
  std::string SpotID;
  std::string PackID;
  std::string Status = "proposed";
  money::Cents PreviousAmount = 0;
  money::Cents TotalAmount = 0;
  money::Cents DepositDue = 0;
  Instant DeadlineAt{};
  int SendCount = 0;
  std::optional<Instant> LastSentAt;
  std::optional<Instant> RespondedAt;
  std::optional<std::string> ResponseChannel;
  std::string DeclineReason;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// A proposal as the panel lists it; fields whose source row is missing stay empty.
struct RenewalProposalRow {
  RenewalProposal Proposal;
  std::string BookingCode;
  std::string BookingStatus;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;
  money::Cents PaidAmount = 0;
  std::optional<Instant> HoldExpiresAt;
  std::string CustomerDisplayName;
  bool CustomerHasEmail = false;
  std::string SpotLabel;
  std::string ZoneID;
};

struct RenewalProposalRef {
  std::string ID;
  std::string EstablishmentID;
  bool operator==(const RenewalProposalRef&) const = default;
};

// Each part optional: empty text, unset flag or empty list does not filter.
struct RenewalProposalFilter {
  std::string Status;
  std::optional<bool> Sent;
  std::string ZoneID;
  std::string Search;
  std::vector<std::string> IDs;
};

// Campaigns. A second campaign for the same two seasons is ErrConflict.
void InsertRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope, RenewalCampaign row);
RenewalCampaign GetRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id);
RenewalCampaign FindRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view source_season_id, std::string_view target_season_id);
// Takes the row's write lock for the rest of the transaction, then reads it.
RenewalCampaign LockRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view id);
// Sets row.Version to expected + 1 first, then writes name, notes, deadline, status, closed_at,
// version and updated_at where the stored version is expected.
bool UpdateRenewalCampaignVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    RenewalCampaign& row, std::int64_t expected);
// Newest first; a limit below 1 is 50.
Page<RenewalCampaign> ListRenewalCampaigns(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                           std::string_view target_season_id, std::string_view status,
                                           std::string_view cursor);
// Every asked-for id has an entry.
std::map<std::string, RenewalCampaignStats> RenewalCampaignStatsOf(const Context& ctx, Querier& q,
                                                                   const EstablishmentScope& scope,
                                                                   const std::vector<std::string>& campaign_ids);

// Proposals. A pass already proposed in the campaign, a held booking already used, or a pass
// with an open proposal anywhere (also one of a concurrent transaction) is ErrConflict.
void InsertRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope, RenewalProposal row);
RenewalProposal GetRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id);
RenewalProposal GetRenewalProposalByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view booking_id);
// The proposed or accepted proposal of the pass.
RenewalProposal GetOpenRenewalProposalBySource(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view source_booking_id);
RenewalProposal LockRenewalProposal(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view id);
// Sets row.Version to expected + 1 first; the campaign, bookings, customer, spot, pack, previous
// amount and creation time are never rewritten.
bool UpdateRenewalProposalVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    RenewalProposal& row, std::int64_t expected);
// id order; a limit of 0 or less is 50.
Page<RenewalProposalRow> ListRenewalProposalRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 int limit, std::string_view campaign_id,
                                                 const RenewalProposalFilter& filter, std::string_view cursor);
// All matching ids, ascending.
std::vector<std::string> ListRenewalProposalIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view campaign_id, const RenewalProposalFilter& filter);
// In the order given; three reads whatever the number.
std::vector<RenewalProposalRow> RenewalProposalRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    const std::vector<RenewalProposal>& proposals);
// The passes among source_ids that must not get a new proposal.
std::set<std::string> OpenRenewalSources(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::vector<std::string>& source_ids);
// Open proposals to settle, across every establishment, closest deadline first.
std::vector<RenewalProposalRef> RenewalProposalsToSync(const Context& ctx, Querier& q, Instant now, int max);

// The source season's passes as views, by id. Without pass ids only confirmed, checked-in and
// completed passes; with them, those passes of the season whatever their status.
std::vector<SeasonPassView> RenewalCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view source_season_id,
                                              const std::optional<std::vector<std::string>>& pass_ids);
// By id.
std::vector<BookingLineExtra> LineExtrasOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view line_id);

}  // namespace velmora::store
