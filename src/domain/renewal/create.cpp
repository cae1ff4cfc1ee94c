/*
 * Creates a renewal campaign: last season's passes become held bookings in the target season, each
 * with a proposal the customer can answer. Input is validated first, then the passes are sorted
 * into candidates and skipped ones with a reason. A dry run only prices the candidates, while a
 * real run writes them in several transactions, with a savepoint for each pass. Known refusals
 * such as a taken spot skip one pass; other errors end the creation, and proposals already
 * committed are then undone.
 */
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/renewal/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/renewal_removal.h"

namespace velmora::renewal {

namespace {

constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxNotes = 2000;
constexpr std::size_t kMaxPassIDs = 2000;
// Caps the hold asked for when the booking is created; proposeIn afterwards moves it to the
// campaign's deadline.
constexpr auto kMaxHold = std::chrono::hours(24);
constexpr auto kUndoTimeout = std::chrono::minutes(2);

bool renewable(std::string_view status) {
  return status == "confirmed" || status == "checked_in" || status == "completed";
}

// Gives nothing for a missing principal, one that is not a user, or an empty id, so the campaign
// then has no creating user.
std::optional<std::string> userID(const auth::Principal* p) {
  if (p == nullptr || p->Kind != "user" || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

// ErrSpotTaken and ErrPassAlreadyProposed first, then the shared classification.
std::optional<std::string> skipReason(const std::exception& e) {
  if (errors::Is(e, ErrSpotTaken)) return std::string(SkipSpotUnavailable);
  if (errors::Is(e, ErrPassAlreadyProposed)) return std::string(SkipAlreadyRenewed);
  // No value means the error is not a reason to skip a pass, and the callers rethrow it.
  return SkipReasonOf(e);
}

Skipped skip(const store::SeasonPassView& pass, std::string_view reason, std::string detail = {}) {
  return Skipped{pass.Booking.ID, pass.CustomerDisplayName, pass.SpotLabel, std::string(reason), std::move(detail)};
}

}  // namespace

// Trims the name and notes in place, then checks in two rounds: first what the request alone can
// show, then what needs the store. Errors within a round are gathered, so the caller sees them
// together.
Service::validated Service::validateCreate(const Context& ctx, const store::EstablishmentScope& scope,
                                           CreateInput& in) const {
  in.Name = std::string(TrimSpace(in.Name));
  in.Notes = std::string(TrimSpace(in.Notes));
  configerr::ValidationError fields;
  // Length is counted in characters rather than bytes, after trimming; exactly 200 still passes.
  if (RuneCount(in.Name) > kMaxName)
    fields.Add("name", fmt::format("Massimo {} caratteri.", kMaxName));
  else if (HasControlChars(in.Name))
    fields.Add("name", kControlCharsMessage);
  if (RuneCount(in.Notes) > kMaxNotes)
    fields.Add("notes", fmt::format("Massimo {} caratteri.", kMaxNotes));
  else if (HasControlChars(in.Notes, true))
    fields.Add("notes", kControlCharsMessage);
  if (in.PassIDs.size() > kMaxPassIDs) {
    fields.Add("pass_ids", fmt::format("Massimo {} abbonamenti per richiesta.", kMaxPassIDs));
  }
  if (in.SourceSeasonID.empty()) fields.Add("source_season_id", "Indica la stagione di origine.");
  if (in.TargetSeasonID.empty()) fields.Add("target_season_id", "Indica la stagione di destinazione.");
  // Compared only when a source is given, so two empty ids report that they are missing and not
  // also that they are equal.
  if (!in.SourceSeasonID.empty() && in.SourceSeasonID == in.TargetSeasonID) {
    fields.Add("target_season_id", "Deve essere diversa dalla stagione di origine.");
  }
  fields.ThrowIfAny();

  validated v;
  // A missing season becomes a field error instead of an exception, so two unknown seasons are
  // reported in one answer.
  auto season = [&](const std::string& id, const char* field, store::Season& out) {
    if (auto s = store::IfFound([&] { return store::GetSeason(ctx, *deps_.DB, scope, id); })) {
      out = std::move(*s);
    } else {
      fields.Add(field, "Stagione inesistente in questo stabilimento.");
    }
  };
  season(in.SourceSeasonID, "source_season_id", v.Source);
  season(in.TargetSeasonID, "target_season_id", v.Target);
  fields.ThrowIfAny();
  // The comparison is strict: if the source closes on 30 September, a target opening that same day
  // is refused and one opening on 1 October is accepted.
  if (!v.Target.OpensOn.After(v.Source.ClosesOn)) {
    throw configerr::Invalid("target_season_id", "La stagione di destinazione deve seguire quella di origine.");
  }
  auto zone = zoneOf(ctx, *deps_.DB, scope);
  v.DeadlineAt = in.DeadlineAt;
  ValidateDeadline("deadline_at", v.DeadlineAt, deps_.Clock->Now(), midnight(v.Target.OpensOn, zone));
  // An empty name is replaced after validation with one from the target year, such as "Rinnovi
  // 2027".
  v.Name = in.Name.empty() ? fmt::format("Rinnovi {}", v.Target.Year) : in.Name;
  v.Notes = in.Notes;
  return v;
}

// Sorts passes into out and skipped. The checks run in a fixed order and the first that fails
// gives the reason, so a pass with an anonymized customer and no spot is reported for its
// customer. It writes nothing to the store, so the dry run can call it outside a transaction.
void Service::candidates(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const validated& v, const CreateInput& in, std::vector<candidate>& out,
                         std::vector<Skipped>& skipped) const {
  // Stays unset when the request names no passes; the count check below applies only to a named
  // selection.
  std::optional<std::vector<std::string>> ids;
  if (!in.PassIDs.empty()) {
    std::set<std::string, std::less<>> seen;
    ids.emplace();
    bool blank = false;
    for (const auto& id : in.PassIDs) {
      if (id.empty()) {
        blank = true;
        continue;
      }
      // Repeated ids are dropped so that the count can be compared later: A, B, A becomes two ids
      // and must find two passes.
      if (seen.insert(id).second) ids->push_back(id);
    }
    // An empty id can belong to no pass of the season.
    if (blank) {
      throw configerr::Invalid("pass_ids", "Uno degli abbonamenti indicati non appartiene alla stagione di origine.");
    }
  }
  auto passes = store::RenewalCandidates(ctx, q, scope, v.Source.ID, ids);
  // Fewer passes than distinct ids means some id is not a pass of the source season, and the whole
  // request is refused rather than that id skipped.
  if (ids && passes.size() != ids->size()) {
    throw configerr::Invalid("pass_ids", "Uno degli abbonamenti indicati non appartiene alla stagione di origine.");
  }
  std::vector<std::string> pass_ids;
  pass_ids.reserve(passes.size());
  for (const auto& p : passes) pass_ids.push_back(p.Booking.ID);
  // Looks up existing renewals for the whole list at once rather than inside the loop, and not at
  // all when there are no passes.
  auto renewed = pass_ids.empty() ? std::set<std::string>{} : store::OpenRenewalSources(ctx, q, scope, pass_ids);

  // A deadline ten days away gives a hold of 24 hours; one five hours away gives five hours.
  auto hold = std::min<Duration>(v.DeadlineAt - deps_.Clock->Now(), kMaxHold);
  for (auto& pass : passes) {
    if (!renewable(pass.Booking.Status)) {
      skipped.push_back(skip(pass, SkipNotConfirmed));
      continue;
    }
    if (renewed.contains(pass.Booking.ID)) {
      skipped.push_back(skip(pass, SkipAlreadyRenewed));
      continue;
    }
    if (store::GetCustomer(ctx, q, scope, pass.Booking.CustomerID).AnonymizedAt) {
      skipped.push_back(skip(pass, SkipCustomerAnonymized));
      continue;
    }
    if (pass.SpotID.empty()) {
      skipped.push_back(skip(pass, SkipSpotUnavailable, "the pass has no assigned spot"));
      continue;
    }
    // A spot that no longer exists is treated like one switched off, with the same reason.
    const auto spot = store::IfFound([&] { return store::PassGetSpot(ctx, q, scope, pass.SpotID); });
    if (!spot || !spot->Active) {
      skipped.push_back(skip(pass, SkipSpotInactive));
      continue;
    }
    auto stay = PassInterval(pass.Booking.StartsOn, pass.Booking.EndsOn, v.Source, v.Target);
    if (!stay) {
      skipped.push_back(skip(pass, SkipNoPrice, "the pass period has no match in the target season"));
      continue;
    }
    // The zone comes from the spot as it is now, while the pack and the spot come from the old
    // pass.
    booking::LineInput line{.PackID = pass.PackID, .ZoneID = spot->ZoneID, .SpotID = pass.SpotID, .Quantity = 1};
    if (!pass.LineID.empty()) {
      for (const auto& x : store::LineExtrasOf(ctx, q, scope, pass.LineID)) {
        line.Extras.push_back(booking::ExtraInput{x.ExtraID, x.Quantity});
      }
    }
    candidate c;
    c.Request.CustomerID = pass.Booking.CustomerID;
    c.Request.Channel = "desk";
    c.Request.StartsOn = stay->first;
    c.Request.EndsOn = stay->second;
    c.Request.Slots = pass.Booking.Slots;
    c.Request.Formula = "season";
    c.Request.Lines.push_back(std::move(line));
    c.Request.Status = booking::Status::kHeld;
    c.Request.HoldTTL = hold;
    c.Request.Force = true;
    c.Request.NotesInternal = "Rinnovo dell'abbonamento " + pass.Booking.Code;
    c.Request.SeasonID = v.Target.ID;
    c.Request.IsSeasonPass = true;
    c.Request.RenewalOfBookingID = pass.Booking.ID;
    // Moved last, since the request above is filled from the pass; nothing may read pass after
    // this.
    c.Pass = std::move(pass);
    out.push_back(std::move(c));
  }
}

CreateResult Service::CreateCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     CreateInput in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  auto v = validateCreate(ctx, scope, in);
  // Refuses a second campaign for the same two seasons before any work, in a dry run too. Another
  // request can still get in between, which the insert in create catches.
  if (store::IfFound([&] { return store::FindRenewalCampaign(ctx, *deps_.DB, scope, v.Source.ID, v.Target.ID); })) {
    throw ErrCampaignExists;
  }
  CreateResult out;
  out.DryRun = in.DryRun;
  if (in.DryRun) {
    std::vector<candidate> cands;
    candidates(ctx, *deps_.DB, scope, v, in, cands, out.Skipped);
    dryRun(ctx, p, establishment, v, cands, out);
    return out;
  }
  create(ctx, p, scope, v, in, out);
  deps_.Log->Info("renewal campaign created", {{"establishment_id", scope.ID()},
                                               {"campaign_id", out.Campaign.ID},
                                               {"proposals", out.Proposals.size()},
                                               {"skipped", out.Skipped.size()}});
  return out;
}

// Prices each candidate without storing anything, and fills the result in the shape a real
// creation gives. The proposals carry no ids of their own and no booking, since neither exists.
void Service::dryRun(const Context& ctx, const auth::Principal* p, std::string_view establishment, const validated& v,
                     const std::vector<candidate>& cands, CreateResult& out) const {
  Instant at = deps_.Clock->Now();
  for (const auto& c : cands) {
    booking::Quote quote;
    try {
      quote = deps_.Bookings->Quote(ctx, p, establishment, c.Request);
      // A quote reports conflicts as data, so they are turned into the same error a taken spot
      // raises; both then pass through one classification.
      if (!quote.Conflicts.empty()) throw errors::WithDetail(ErrSpotTaken, "spot taken");
    } catch (const std::exception& e) {
      auto reason = skipReason(e);
      if (!reason) throw;
      out.Skipped.push_back(skip(c.Pass, *reason, e.what()));
      continue;
    }
    Proposal pv;
    pv.Status = "proposed";
    pv.SourceBookingID = c.Pass.Booking.ID;
    pv.CustomerID = c.Pass.Booking.CustomerID;
    pv.SpotID = c.Pass.SpotID;
    pv.PackID = c.Pass.PackID;
    // A negative earlier total is shown as zero.
    pv.PreviousAmount = std::max<Cents>(c.Pass.Booking.TotalAmount, 0);
    pv.TotalAmount = quote.Result.Breakdown.Total;
    pv.DepositDue = quote.Result.DepositDue;
    pv.DeadlineAt = v.DeadlineAt;
    pv.CreatedAt = pv.UpdatedAt = at;
    pv.CustomerDisplayName = c.Pass.CustomerDisplayName;
    pv.SpotLabel = c.Pass.SpotLabel;
    pv.StartsOn = c.Request.StartsOn.String();
    pv.EndsOn = c.Request.EndsOn.String();
    pv.Slots = c.Request.Slots.String();
    // No stored campaign exists to count from, so the totals are added up here: quotes of 30000
    // and 45000 give two proposals and 75000.
    out.Campaign.Counts.Proposed++;
    out.Campaign.TotalAmount += pv.TotalAmount;
    out.Proposals.push_back(std::move(pv));
  }
  out.Campaign.Name = v.Name;
  out.Campaign.Status = "open";
  out.Campaign.SourceSeasonID = v.Source.ID;
  out.Campaign.TargetSeasonID = v.Target.ID;
  out.Campaign.DeadlineAt = v.DeadlineAt;
  out.Campaign.Notes = v.Notes;
  out.Campaign.Version = 1;
  out.Campaign.CreatedAt = out.Campaign.UpdatedAt = at;
}

// Writes the candidates in transactions bounded by CreateChunk. next marks where the following
// transaction starts, while committed and skipped record how long the result lists were after the
// last commit. The first transaction also stores the campaign and picks the candidates; later ones
// continue through that same list.
void Service::create(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                     const validated& v, const CreateInput& in, CreateResult& out) const {
  store::RenewalCampaign campaign;
  std::vector<candidate> cands;
  std::size_t next = 0, committed = 0, skipped = 0;
  bool first = true;
  try {
    do {
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
        // Cuts the lists back to what was committed: with 40 proposals committed and 10 added by
        // an attempt that failed, a new attempt starts from 40 again.
        out.Proposals.resize(committed);
        out.Skipped.resize(skipped);
        if (first) {
          Instant at = deps_.Clock->Now();
          campaign.ID = store::NewID();
          campaign.Name = v.Name;
          campaign.Status = "open";
          campaign.SourceSeasonID = v.Source.ID;
          campaign.TargetSeasonID = v.Target.ID;
          campaign.DeadlineAt = v.DeadlineAt;
          campaign.Notes = v.Notes;
          campaign.CreatedByUserID = userID(p);
          campaign.Version = 1;
          campaign.CreatedAt = campaign.UpdatedAt = at;
          try {
            store::InsertRenewalCampaign(ctx, tx, scope, campaign);
          } catch (const std::exception& e) {
            // The store's conflict here means a campaign for these seasons appeared after the
            // earlier check, and the caller gets the same error as from that check.
            if (errors::Is(e, store::ErrConflict)) throw ErrCampaignExists;
            throw;
          }
          cands.clear();
          candidates(ctx, tx, scope, v, in, cands, out.Skipped);
        }
        // Measures real elapsed time with the steady clock, not the service's clock, because the
        // limit is on how long a transaction stays open.
        const auto started = std::chrono::steady_clock::now();
        std::size_t i = next;
        // At least one pass per transaction, so every transaction gets somewhere.
        for (; i < cands.size() && (i == next || std::chrono::steady_clock::now() - started < deps_.CreateChunk); ++i) {
          const auto& c = cands[i];
          // The savepoint confines a refusal to one pass: a booking already made for it is rolled
          // back while the proposals before it stay.
          std::unique_ptr<store::Tx> sp = errors::Prefixed("renewal: savepoint", [&] { return tx.BeginTx(ctx); });
          try {
            out.Proposals.push_back(proposeIn(ctx, *sp, p, scope, campaign, c, in.IP));
          } catch (const std::exception& e) {
            auto reason = skipReason(e);
            // An unclassified error leaves the transaction body, so the whole chunk is lost and
            // the handler below undoes earlier ones.
            if (!reason) throw;
            sp->Rollback(ctx);
            out.Skipped.push_back(skip(c.Pass, *reason, e.what()));
            continue;
          }
          errors::Prefixed("renewal: release savepoint", [&] { sp->Commit(ctx); });
        }
        // Done in the last transaction, when the totals are complete, so the campaign gets one
        // audit entry. With no candidates the loop body still runs once, and an empty campaign is
        // stored and recorded.
        if (i == cands.size()) {
          nlohmann::json diff{{"source_season_id", v.Source.ID},
                              {"target_season_id", v.Target.ID},
                              {"deadline_at", FormatRFC3339(v.DeadlineAt)},
                              {"proposals", out.Proposals.size()},
                              {"skipped", out.Skipped.size()}};
          errors::Prefixed("renewal: audit", [&] {
            deps_.Audit->Record(ctx, tx,
                                audit::Entry{scope.ID(), auth::AuditActor(p, in.IP), "renewal_campaign.created",
                                             "renewal_campaign", campaign.ID, diff});
          });
          out.Campaign = campaignView(ctx, tx, scope, campaign);
        }
        next = i;
      });
      // From here on the campaign is committed, so a later failure has something to undo.
      first = false;
      committed = out.Proposals.size();
      skipped = out.Skipped.size();
    } while (next < cands.size());
  } catch (...) {
    if (!first) {
      // Drops proposals from the transaction that failed: their bookings were rolled back with it,
      // so there is nothing to end for them.
      out.Proposals.resize(committed);
      undoCreate(ctx, p, scope, campaign, out.Proposals, in.IP);
    }
    // The caller gets the error that stopped the creation, whether or not the undo worked.
    throw;
  }
}

// Ends the bookings of the committed proposals and deletes the campaign in one transaction, so a
// failed undo leaves the campaign whole rather than half removed. A standard exception is logged
// and not passed on, so it cannot replace the original error.
void Service::undoCreate(const Context& parent, const auth::Principal* p, const store::EstablishmentScope& scope,
                         const store::RenewalCampaign& campaign, const std::vector<Proposal>& made,
                         std::string_view ip) const {
  // Also when the request's own time ran out: that is often why the creation failed.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(parent), kUndoTimeout);
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      const auto actor = auth::AuditActor(p, ip);
      for (const auto& prop : made) deps_.Bookings->EndRenewal(ctx, tx, actor, scope, prop.BookingID, false, "");
      store::DeleteRenewalCampaign(ctx, tx, scope, campaign.ID);
    });
  } catch (const std::exception& e) {
    deps_.Log->Error("renewal campaign left after a failed creation",
                     {{"establishment_id", scope.ID()}, {"campaign_id", campaign.ID}, {"error", e.what()}});
  }
  cancel();
}

// Makes the held booking, its proposal and the audit entry for one pass in the transaction given.
// The caller passes a savepoint, so an error at any step takes back the earlier ones.
Proposal Service::proposeIn(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                            const store::EstablishmentScope& scope, const store::RenewalCampaign& campaign,
                            const candidate& c, std::string_view ip) const {
  auto b = deps_.Bookings->CreateInTx(ctx, tx, p, scope, c.Request);
  // The booking was held for at most 24 hours, so with a deadline ten days away the hold is moved
  // here. A booking without an expiry, or with one that differs at all from the deadline, is set
  // to it as well.
  if (!b.Booking.HoldExpiresAt || *b.Booking.HoldExpiresAt != campaign.DeadlineAt) {
    deps_.Bookings->ExtendHold(ctx, tx, auth::AuditActor(p, ip), scope, b.Booking.ID, campaign.DeadlineAt);
  }
  store::RenewalProposal prop;
  prop.ID = store::NewID();
  prop.CampaignID = campaign.ID;
  prop.SourceBookingID = c.Pass.Booking.ID;
  prop.BookingID = b.Booking.ID;
  prop.CustomerID = b.Booking.CustomerID;
  prop.SpotID = c.Pass.SpotID;
  prop.PackID = c.Pass.PackID;
  prop.Status = "proposed";
  prop.PreviousAmount = std::max<Cents>(c.Pass.Booking.TotalAmount, 0);
  // The amounts come from the booking just created, so the proposal agrees with what was actually
  // stored.
  prop.TotalAmount = b.Booking.TotalAmount;
  prop.DepositDue = b.Booking.DepositDue;
  prop.DeadlineAt = campaign.DeadlineAt;
  prop.Version = 1;
  // Uses the campaign's creation time, so proposals written in later transactions carry the same
  // time as the first.
  prop.CreatedAt = prop.UpdatedAt = campaign.CreatedAt;
  try {
    store::InsertRenewalProposal(ctx, tx, scope, prop);
  } catch (const std::exception& e) {
    // Becomes a skip with the reason that the pass is already renewed, and the caller's rollback
    // removes the booking made above.
    if (errors::Is(e, store::ErrConflict)) throw ErrPassAlreadyProposed;
    throw;
  }
  record(ctx, tx, scope,
         changeEntry{auth::AuditActor(p, ip), "renewal_proposal.created", &prop,
                     nlohmann::json{{"source_pass_id", prop.SourceBookingID},
                                    {"total_amount", prop.TotalAmount},
                                    {"previous_amount", prop.PreviousAmount},
                                    {"deposit_due", prop.DepositDue},
                                    {"deadline_at", FormatRFC3339(prop.DeadlineAt)}},
                     "", ""});
  Proposal view;
  // Copies the stored part of the proposal into the view; the lines below add the booking,
  // customer and spot details that the row itself does not hold.
  static_cast<store::RenewalProposal&>(view) = prop;
  view.BookingCode = b.Booking.Code;
  view.BookingStatus = b.Booking.Status;
  view.StartsOn = b.Booking.StartsOn.String();
  view.EndsOn = b.Booking.EndsOn.String();
  view.Slots = b.Booking.Slots.String();
  view.CustomerDisplayName = c.Pass.CustomerDisplayName;
  view.SpotLabel = c.Pass.SpotLabel;
  return view;
}

}  // namespace velmora::renewal
