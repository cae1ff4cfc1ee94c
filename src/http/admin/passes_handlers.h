/*
 * Declares the HTTP entry points for season passes and the areas around them, with no logic of its
 * own. The method signatures come from api::PassesOperations, and because they are marked
 * override, one that drifts from that contract stops the build. A call carries the establishment
 * id first, then the ids of nested items from outer to inner, then the operation's params where it
 * has them. The shared service pointers are the way from here into the domain. Their classes are
 * only forward-declared, so source that calls into one has to include its full definition.
 */
#pragma once
// The passes area under /api/admin/v1: season passes, renewals, the waitlist, rollovers and online
// booking settings; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/passes_operations.h"

namespace velmora {
namespace pass { class Service; }
namespace online { class Service; }
namespace renewal { class Service; }
namespace rollover { class Service; }
namespace waitlist { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class PassesHandlers : public HandlerSet, public api::PassesOperations {
 public:
  // Season rollover.
  std::shared_ptr<rollover::Service> Rollover;
  // Renewal campaigns and proposals; absent: "not_implemented".
  std::shared_ptr<renewal::Service> Renewals;
  // Waitlist entries, offers and settings; absent: "not_implemented".
  std::shared_ptr<waitlist::Service> Waitlist;
  // Online booking settings and terms versions.
  std::shared_ptr<online::Service> Online;
  // Season passes: required, as the catalog.
  std::shared_ptr<pass::Service> Passes;

  // Past season rollovers.
  void ListSeasonRollovers(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListSeasonRolloversParams params) override;
  // Renewal campaigns and proposals.
  void ListRenewalCampaigns(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::ListRenewalCampaignsParams params) override;
  // Works at establishment level: the campaign has no id yet, so the signature carries none.
  void CreateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateRenewalCampaignParams params) override;
  // Takes no params object, since the two ids already name the campaign in full.
  void GetRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId) override;
  // The ids arrive by value, so an implementation owns its copies and may move them on.
  void UpdateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                             api::UpdateRenewalCampaignParams params) override;
  // Proposals are listed within one campaign, hence the campaign id; the single-proposal methods
  // below take a proposal id in the same position.
  void ListRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                            api::ListRenewalProposalsParams params) override;
  // Acts at campaign level. No proposal id is among the arguments, so which proposals are meant
  // has to come from the request itself.
  void BulkRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                            api::BulkRenewalProposalsParams params) override;
  // From here on the campaign id is gone: a proposal is addressed by establishment and its own id,
  // and an implementation that needs the campaign has to find it from the proposal.
  void GetRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId) override;
  // proposalId and the campaignId of the methods above are both plain strings in the same
  // position, so the compiler will not notice one passed for the other.
  void AcceptRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                             api::AcceptRenewalProposalParams params) override;
  // Accept and decline have separate params types, so one contract can change without touching the
  // other.
  void DeclineRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                              api::DeclineRenewalProposalParams params) override;
  void SendRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                           api::SendRenewalProposalParams params) override;
  // Waitlist.
  void ListWaitlistEntries(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListWaitlistEntriesParams params) override;
  void CreateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::CreateWaitlistEntryParams params) override;
  void GetWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId) override;
  void UpdateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           api::UpdateWaitlistEntryParams params) override;
  void RemoveWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           api::RemoveWaitlistEntryParams params) override;
  // Takes no entry id, because an order concerns the list and not one entry.
  void ReorderWaitlist(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ReorderWaitlistParams params) override;
  void OfferWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                          api::OfferWaitlistEntryParams params) override;
  // An offer is addressed through its entry, so three ids are needed: establishment, entry, offer.
  // They share one type, and swapped arguments would still compile.
  void RevokeWaitlistOffer(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           std::string offerId, api::RevokeWaitlistOfferParams params) override;
  // Settings belong to the establishment, so its id alone finds them.
  void GetWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::UpdateWaitlistSettingsParams params) override;
  // Online booking settings and terms versions.
  void GetOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::UpdateOnlineSettingsParams params) override;
  void ListTermsVersions(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Terms versions can be listed and published through this class, but it has no method that
  // updates or deletes one.
  void PublishTermsVersion(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::PublishTermsVersionParams params) override;
  // Season passes, their released days and manual price.
  void ListSeasonPasses(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::ListSeasonPassesParams params) override;
  void CreateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateSeasonPassParams params) override;
  void GetSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId) override;
  void UpdateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                        api::UpdateSeasonPassParams params) override;
  // Releases hang under a pass, so the pass id is needed; unlike the list of passes, this one
  // takes no params object.
  void ListSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string passId) override;
  void CreateSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                api::CreateSeasonPassReleasesParams params) override;
  // Names the release by pass id and release id together, in that order.
  void RevokeSeasonPassRelease(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                               std::string releaseId, api::RevokeSeasonPassReleaseParams params) override;
  void SetSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                  api::SetSeasonPassPriceOverrideParams params) override;
  // The override has no id of its own: the pass id finds it, both here and when it is set.
  void ClearSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                    api::ClearSeasonPassPriceOverrideParams params) override;
};

}  // namespace velmora::http::admin
