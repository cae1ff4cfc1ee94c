// Renewal campaigns and their proposals at the desk: each handler binds, calls one operation of
// the renewal service and maps its answer.
#include <utility>

#include "domain/renewal/service.h"
#include "http/admin/passes_handlers.h"
#include "http/api/contract/passes_types.h"

namespace velmora::http::admin {

namespace {

// The zero day when the text is not one.
calendar::Date dayOf(const std::string& text) { return calendar::Date::TryParse(text).value_or(calendar::Date{}); }

api::RenewalCampaign renewalCampaignToAPI(const renewal::Campaign& c) {
  api::RenewalCampaign out;
  out.id = c.ID;
  out.name = c.Name;
  out.status = api::RenewalCampaignStatus(c.Status);
  out.source_season_id = c.SourceSeasonID;
  out.target_season_id = c.TargetSeasonID;
  out.deadline_at = c.DeadlineAt;
  out.notes = NonEmpty(c.Notes);
  out.closed_at = c.ClosedAt;
  out.version = c.Version;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  const auto& n = c.Counts;
  out.counts = api::RenewalStatusCounts{static_cast<int>(n.Accepted), static_cast<int>(n.Converted),
                                        static_cast<int>(n.Declined), static_cast<int>(n.Expired),
                                        static_cast<int>(n.Proposed), static_cast<int>(n.Sent)};
  out.total_amount = c.TotalAmount;
  out.converted_amount = c.ConvertedAmount;
  return out;
}

api::RenewalProposal renewalProposalToAPI(const renewal::Proposal& p) {
  api::RenewalProposal out;
  out.id = p.ID;
  out.campaign_id = p.CampaignID;
  out.status = api::RenewalProposalStatus(p.Status);
  out.source_pass_id = p.SourceBookingID;
  out.booking_id = p.BookingID;
  out.booking_code = p.BookingCode;
  if (!p.BookingStatus.empty()) out.booking_status = api::BookingStatus(p.BookingStatus);
  out.customer_id = p.CustomerID;
  out.customer_display_name = p.CustomerDisplayName;
  out.customer_has_email = p.CustomerHasEmail;
  out.spot_id = p.SpotID;
  out.spot_label = p.SpotLabel;
  out.zone_id = NonEmpty(p.ZoneID);
  out.pack_id = p.PackID;
  out.starts_on = dayOf(p.StartsOn);
  out.ends_on = dayOf(p.EndsOn);
  out.slots = api::Slots(p.Slots);
  out.previous_amount = p.PreviousAmount;
  out.total_amount = p.TotalAmount;
  out.deposit_due = p.DepositDue;
  out.paid_amount = p.PaidAmount;
  out.deadline_at = p.DeadlineAt;
  out.send_count = p.SendCount;
  out.last_sent_at = p.LastSentAt;
  out.responded_at = p.RespondedAt;
  if (p.ResponseChannel) out.response_channel = api::RenewalProposalResponseChannel(*p.ResponseChannel);
  out.decline_reason = NonEmpty(p.DeclineReason);
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

api::RenewalProposalPreview previewToAPI(const renewal::Proposal& p) {
  api::RenewalProposalPreview out;
  out.source_pass_id = p.SourceBookingID;
  out.customer_id = p.CustomerID;
  out.customer_display_name = p.CustomerDisplayName;
  out.spot_id = p.SpotID;
  out.spot_label = p.SpotLabel;
  out.pack_id = p.PackID;
  out.starts_on = dayOf(p.StartsOn);
  out.ends_on = dayOf(p.EndsOn);
  out.slots = api::Slots(p.Slots);
  out.previous_amount = p.PreviousAmount;
  out.total_amount = p.TotalAmount;
  out.deposit_due = p.DepositDue;
  return out;
}

api::RenewalCampaignResult campaignResultToAPI(const renewal::CreateResult& r) {
  api::RenewalCampaignResult out;
  out.dry_run = r.DryRun;
  if (!r.DryRun && !r.Campaign.ID.empty()) out.campaign = renewalCampaignToAPI(r.Campaign);
  for (const auto& p : r.Proposals) out.proposals.push_back(previewToAPI(p));
  for (const auto& s : r.Skipped) {
    out.skipped.push_back(api::RenewalSkipped{NonEmpty(s.CustomerDisplayName), NonEmpty(s.Detail),
                                              api::RenewalSkipReason(s.Reason), s.SourcePassID,
                                              NonEmpty(s.SpotLabel)});
  }
  return out;
}

// One failed proposal of a bulk action as the problem it would have been on its own. The text of
// an unexpected failure never reaches the client, so it is logged here with both ids.
api::RenewalBulkFailure problemOf(const Request& r, const Logger* log, const renewal::BulkFailure& f) {
  api::ResponseRecorder rec;
  problem::Error(rec, r, nullptr, f.Err);
  api::Problem p;
  try {
    DecodeInto(rec.Body(), p);
  } catch (const std::exception&) {
    p = {};
  }
  api::RenewalBulkFailure out{p.detail, f.ProposalID, p.type};
  if (p.type.Value().empty() || p.type == "internal_error") {
    out.type = api::ProblemType("internal_error");
    out.detail.reset();
    if (log != nullptr && rec.Status() == 500) {
      log->Error("renewal bulk item failed",
                 {{"error", f.Err}, {"request_id", requestInfo(r)->RequestID}, {"proposal_id", f.ProposalID}});
    }
  }
  return out;
}

}  // namespace

void PassesHandlers::ListRenewalCampaigns(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::ListRenewalCampaignsParams params) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page = Renewals->ListCampaigns(r.ctx, principalOf(r).get(), establishmentId, params.TargetSeasonId.value_or(""),
                                        limit, params.Status ? params.Status->Value() : "", listCursor(params.Cursor));
    writeJSON(w, 200, listPage<api::RenewalCampaignList>(page, renewalCampaignToAPI));
  });
}

void PassesHandlers::CreateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId,
                                           api::CreateRenewalCampaignParams) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    api::RenewalCampaignCreate body;
    if (!decode(w, r, body)) return;
    renewal::CreateInput in;
    in.SourceSeasonID = body.source_season_id;
    in.TargetSeasonID = body.target_season_id;
    in.DeadlineAt = body.deadline_at;
    in.Name = body.name.value_or("");
    in.Notes = body.notes.value_or("");
    in.PassIDs = body.pass_ids.value_or(std::vector<std::string>{});
    in.DryRun = body.dry_run.value_or(false);
    in.IP = requestInfo(r)->ClientIP;
    auto result = Renewals->CreateCampaign(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    writeJSON(w, result.DryRun ? 200 : 201, campaignResultToAPI(result));
  });
}

void PassesHandlers::GetRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string campaignId) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    auto c = Renewals->GetCampaign(r.ctx, principalOf(r).get(), establishmentId, campaignId);
    writeVersioned(w, 200, c.Version, renewalCampaignToAPI(c));
  });
}

void PassesHandlers::UpdateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string campaignId, api::UpdateRenewalCampaignParams params) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::RenewalCampaignUpdate body;
    if (!decode(w, r, body)) return;
    renewal::UpdateInput in;
    if (body.status) {
      const auto& s = body.status->Value();
      if (s != "open" && s != "closed") throw configerr::Invalid("status", "Usa open o closed.");
      in.Close = s == "closed";  // "open" never reopens
    }
    in.Name = body.name;
    in.Notes = body.notes;
    in.DeadlineAt = body.deadline_at;
    in.IP = requestInfo(r)->ClientIP;
    auto c = Renewals->UpdateCampaign(r.ctx, principalOf(r).get(), establishmentId, campaignId, expected,
                                      std::move(in));
    writeVersioned(w, 200, c.Version, renewalCampaignToAPI(c));
  });
}

void PassesHandlers::ListRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string campaignId, api::ListRenewalProposalsParams params) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    renewal::ProposalFilter f;
    f.Status = params.Status ? params.Status->Value() : "";
    f.Sent = params.Sent;
    f.ZoneID = params.ZoneId.value_or("");
    f.Query = params.Q.value_or("");
    auto page = Renewals->ListProposals(r.ctx, principalOf(r).get(), establishmentId, campaignId, limit, f,
                                        listCursor(params.Cursor));
    writeJSON(w, 200, listPage<api::RenewalProposalList>(page, renewalProposalToAPI));
  });
}

void PassesHandlers::BulkRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string campaignId, api::BulkRenewalProposalsParams) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    api::RenewalBulkRequest body;
    if (!decode(w, r, body)) return;
    requireKnown("status", body.status);
    renewal::BulkInput in;
    in.Action = body.action.Value();
    in.ProposalIDs = body.proposal_ids.value_or(std::vector<std::string>{});
    in.Status = body.status ? body.status->Value() : "";
    in.OnlyUnsent = body.only_unsent.value_or(true);
    in.DeadlineAt = body.deadline_at;
    in.Confirm = body.confirm.value_or(true);
    in.Force = body.force.value_or(false);
    in.IP = requestInfo(r)->ClientIP;
    auto result = Renewals->Bulk(r.ctx, principalOf(r).get(), establishmentId, campaignId, in);
    api::RenewalBulkResult out;
    out.action = body.action;
    out.matched = result.Matched;
    out.succeeded = result.Succeeded;
    out.skipped = result.Skipped;
    for (const auto& f : result.Failed) out.failed.push_back(problemOf(r, Log.get(), f));
    writeJSON(w, 200, out);
  });
}

void PassesHandlers::GetRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string proposalId) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    auto p = Renewals->GetProposal(r.ctx, principalOf(r).get(), establishmentId, proposalId);
    writeVersioned(w, 200, p.Version, renewalProposalToAPI(p));
  });
}

void PassesHandlers::AcceptRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string proposalId, api::AcceptRenewalProposalParams params) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::RenewalStaffAcceptRequest body;
    if (!decode(w, r, body)) return;
    renewal::AcceptInput in{body.confirm.value_or(true), body.note.value_or(""), requestInfo(r)->ClientIP};
    auto p = Renewals->Accept(r.ctx, principalOf(r).get(), establishmentId, proposalId, expected, in);
    writeVersioned(w, 200, p.Version, renewalProposalToAPI(p));
  });
}

void PassesHandlers::DeclineRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string proposalId, api::DeclineRenewalProposalParams params) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::RenewalDeclineRequest body;
    if (!decode(w, r, body)) return;
    auto p = Renewals->Decline(r.ctx, principalOf(r).get(), establishmentId, proposalId, expected,
                               body.reason.value_or(""), requestInfo(r)->ClientIP);
    writeVersioned(w, 200, p.Version, renewalProposalToAPI(p));
  });
}

void PassesHandlers::SendRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string proposalId, api::SendRenewalProposalParams) {
  if (!Renewals) return notImplemented(w, r);
  run(w, r, [&] {
    auto p = Renewals->Send(r.ctx, principalOf(r).get(), establishmentId, proposalId, requestInfo(r)->ClientIP);
    writeVersioned(w, 200, p.Version, renewalProposalToAPI(p));
  });
}

}  // namespace velmora::http::admin
