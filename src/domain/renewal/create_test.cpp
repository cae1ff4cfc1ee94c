/*
 * Exercises the creation of renewal campaigns, which turns passes of a source season into held
 * bookings with proposals in a later season, or into skips with a reason. A test usually sells
 * passes through the fixture, sometimes alters their rows with direct SQL, then creates a campaign
 * and compares the returned result with the bookings, audit entries and row counts in the
 * database. The passes have to be sold before the campaign is created, because the campaign works
 * from those that exist at that moment. FailingNth wraps the real booking port to break a creation
 * partway, which shows what remains after some transactions have already committed. The suite is
 * instantiated over the dialects the store offers for tests.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/renewal/fixture_testing.h"
#include "store/errors.h"

namespace velmora::renewal {
namespace {

using testing::At;
using testing::D;
using testing::Failure;
using testing::FieldsOf;

class CreateTest : public testing::RenewalTest {
 protected:
  std::int64_t Rows(const char* table) { return Count(table); }
  // A confirmed booking of the target season on the spot, so that renewing it conflicts.
  void TakeInTarget(const std::string& spot) {
    // One day is enough to conflict: a whole-season renewal runs from 1 May to 30 September 2027
    // and so covers 10 July.
    auto in = Request(spot, "2027-07-10", "2027-07-10");
    in.Status = booking::Status::kConfirmed;
    in.Force = true;
    booking_svc_->Create(ctx_, &owner_, est(), in);
  }
};

// Three passes cover the three outcomes: a whole-season pass, a July mornings pass, and one whose
// customer is anonymised after the sale. The first two give proposals, the third a skip.
TEST_P(CreateTest, OneHeldBookingPerRenewablePassUntilTheDeadline) {
  const auto whole = PassOf(spot_, "Bianchi");
  auto part_in = Sale(spots_[1]);
  part_in.CustomerID = AddCustomer("Verdi");
  part_in.StartsOn = D("2026-07-01");
  part_in.EndsOn = D("2026-07-31");
  part_in.Slots = "AM";
  const auto part = Sell(part_in).Pass.Booking;
  const auto anonymised = PassOf(spots_[2], "Neri");
  // Only the customer row changes, so the pass itself stays as it was sold and the customer is the
  // sole reason for the skip.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2",
            {clock_->Now(), BookingOf(anonymised).CustomerID});

  auto in = Campaign();
  // The padding must be trimmed before storing; the inner space stays, giving "prima tornata".
  in.Notes = "  prima tornata  ";
  auto r = Create(in);
  EXPECT_FALSE(r.DryRun);
  EXPECT_EQ(r.Campaign.Name, "Rinnovi 2027");
  EXPECT_EQ(r.Campaign.Notes, "prima tornata");
  EXPECT_EQ(r.Campaign.Status, "open");
  EXPECT_EQ(r.Campaign.CreatedByUserID, owner_.UserID);
  // ASSERT rather than EXPECT, because the code below indexes into both lists and would read past
  // the end if they were shorter.
  ASSERT_EQ(r.Proposals.size(), 2U);
  ASSERT_EQ(r.Skipped.size(), 1U);
  EXPECT_EQ(r.Skipped[0].SourcePassID, anonymised);
  EXPECT_EQ(r.Skipped[0].Reason, "customer_anonymized");
  EXPECT_EQ(r.Skipped[0].SpotLabel, "A3");

  // The same instant has to appear on the proposal and as the hold expiry of its booking, so that
  // the spot stays reserved exactly as long as the offer stands.
  const auto deadline = At("2026-12-01T00:00:00Z");
  Cents total = 0;
  for (const auto& p : r.Proposals) {
    EXPECT_EQ(p.Status, "proposed");
    EXPECT_EQ(p.CampaignID, r.Campaign.ID);
    EXPECT_EQ(p.DeadlineAt, deadline);
    auto b = BookingOf(p.BookingID);
    EXPECT_EQ(b.Status, "held");
    EXPECT_EQ(b.HoldExpiresAt, deadline);
    EXPECT_EQ(b.SeasonID, target_);
    EXPECT_TRUE(b.IsSeasonPass);
    EXPECT_EQ(b.Formula, "season");
    // The new booking points back to the old one, and the proposal carries both ids, so either
    // side can be reached from the proposal.
    EXPECT_EQ(b.RenewalOfBookingID, p.SourceBookingID);
    EXPECT_EQ(b.CustomerID, p.CustomerID);
    EXPECT_EQ(p.TotalAmount, b.TotalAmount);
    EXPECT_EQ(p.DepositDue, b.DepositDue);
    EXPECT_GT(p.TotalAmount, 0);
    // The previous amount comes from the source booking, while the total above comes from the new
    // booking priced in the target season.
    EXPECT_EQ(p.PreviousAmount, BookingOf(p.SourceBookingID).TotalAmount);
    EXPECT_EQ(p.BookingCode, b.Code);
    EXPECT_EQ(b.NotesInternal, "Rinnovo dell'abbonamento " + BookingOf(p.SourceBookingID).Code);
    // Summed here to be compared with the campaign total twice: in the creation result and when
    // the campaign is read back.
    total += p.TotalAmount;
  }
  // The whole-season pass gets the whole target season; the July mornings stay July mornings.
  EXPECT_EQ(r.Proposals[0].SourceBookingID, whole);
  EXPECT_EQ(r.Proposals[0].StartsOn, "2027-05-01");
  EXPECT_EQ(r.Proposals[0].EndsOn, "2027-09-30");
  EXPECT_EQ(r.Proposals[0].CustomerDisplayName, "Bianchi Anna");
  EXPECT_EQ(r.Proposals[0].SpotLabel, "A1");
  EXPECT_EQ(r.Proposals[1].SourceBookingID, part.ID);
  // A partial pass keeps its month and day and moves by a year: 1 to 31 July 2026 becomes 1 to 31
  // July 2027, with the AM slot carried over.
  EXPECT_EQ(r.Proposals[1].StartsOn, "2027-07-01");
  EXPECT_EQ(r.Proposals[1].EndsOn, "2027-07-31");
  EXPECT_EQ(r.Proposals[1].Slots, "AM");

  EXPECT_EQ(r.Campaign.Counts.Proposed, 2);
  EXPECT_EQ(r.Campaign.TotalAmount, total);
  auto audits = Audits(r.Campaign.ID, "renewal_campaign.created");
  ASSERT_EQ(audits.size(), 1U);
  // The whole JSON object is compared, so adding, renaming or dropping a key in this audit entry
  // fails the test.
  EXPECT_EQ(audits[0], (nlohmann::json{{"source_season_id", season_},
                                       {"target_season_id", target_},
                                       {"deadline_at", "2026-12-01T00:00:00Z"},
                                       {"proposals", 2},
                                       {"skipped", 1}}));
  auto created = Audits(r.Proposals[0].ID, "renewal_proposal.created");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]["status"], "proposed");
  EXPECT_EQ(created[0]["source_pass_id"], whole);
  // OutboxTypes selects only types beginning with season.renewal, so this says that creation
  // queues no renewal event, not that the outbox is empty.
  EXPECT_TRUE(OutboxTypes().empty());

  // Read back as the panel does.
  auto got = renewals_->GetCampaign(ctx_, &viewer_, est(), r.Campaign.ID);
  EXPECT_EQ(got.Counts.Proposed, 2);
  EXPECT_EQ(got.TotalAmount, total);
  auto page = renewals_->ListCampaigns(ctx_, &viewer_, est(), target_, 0, "open", "");
  ASSERT_EQ(page.Items.size(), 1U);
  EXPECT_EQ(page.Items[0].ID, r.Campaign.ID);
  EXPECT_TRUE(renewals_->ListCampaigns(ctx_, &viewer_, est(), "", 0, "closed", "").Items.empty());
}

TEST_P(CreateTest, ShortDeadlinesHoldForTheRemainingTime) {
  PassOf(spot_, "Bianchi");
  auto r = Create(Campaign("2026-06-01T10:00:00Z"));  // two hours away
  ASSERT_EQ(r.Proposals.size(), 1U);
  EXPECT_EQ(BookingOf(r.Proposals[0].BookingID).HoldExpiresAt, At("2026-06-01T10:00:00Z"));
}

TEST_P(CreateTest, DryRunPricesEveryCandidateAndWritesNothing) {
  const auto free = PassOf(spot_, "Bianchi");
  const auto taken = PassOf(spots_[1], "Verdi");
  TakeInTarget(spots_[1]);
  // Counted after the passes and the conflicting booking are in place, so the later comparisons
  // measure only what the campaign calls add.
  const auto bookings = Rows("bookings");
  const auto audits = Rows("audit_log");

  auto in = Campaign();
  in.DryRun = true;
  auto dry = Create(in);
  EXPECT_TRUE(dry.DryRun);
  EXPECT_TRUE(dry.Campaign.ID.empty());
  EXPECT_EQ(dry.Campaign.Name, "Rinnovi 2027");
  EXPECT_EQ(dry.Campaign.Counts.Proposed, 1);
  ASSERT_EQ(dry.Proposals.size(), 1U);
  EXPECT_EQ(dry.Proposals[0].SourceBookingID, free);
  EXPECT_TRUE(dry.Proposals[0].ID.empty());
  // With no rows written there is nothing to refer to, so campaign, proposal and booking ids stay
  // empty while prices and counts are filled in.
  EXPECT_TRUE(dry.Proposals[0].BookingID.empty());
  EXPECT_GT(dry.Proposals[0].TotalAmount, 0);
  EXPECT_EQ(dry.Campaign.TotalAmount, dry.Proposals[0].TotalAmount);
  ASSERT_EQ(dry.Skipped.size(), 1U);
  EXPECT_EQ(dry.Skipped[0].SourcePassID, taken);
  EXPECT_EQ(dry.Skipped[0].Reason, "spot_unavailable");
  // The reason is the same in both modes but the detail is not: the preview reports the renewal
  // code's own finding, the real run below carries the booking service's message.
  EXPECT_EQ(dry.Skipped[0].Detail, "renewal: spot taken: spot taken");
  EXPECT_EQ(Rows("renewal_campaigns"), 0);
  EXPECT_EQ(Rows("bookings"), bookings);
  EXPECT_EQ(Rows("audit_log"), audits);

  // The same request for real: the preview's price, the taken spot skipped by the booking service.
  in.DryRun = false;
  auto real = Create(in);
  ASSERT_EQ(real.Proposals.size(), 1U);
  EXPECT_EQ(real.Proposals[0].TotalAmount, dry.Proposals[0].TotalAmount);
  ASSERT_EQ(real.Skipped.size(), 1U);
  EXPECT_EQ(real.Skipped[0].Reason, "spot_unavailable");
  EXPECT_THAT(real.Skipped[0].Detail, ::testing::HasSubstr("availability"));
  // One more row, for the free spot; the skipped pass must leave no booking behind.
  EXPECT_EQ(Rows("bookings"), bookings + 1);
}

TEST_P(CreateTest, EligibilityOfNamedPasses) {
  const auto ok = PassOf(spot_, "Bianchi");
  const auto cancelled = PassOf(spots_[1], "Verdi");
  db().Exec(ctx_, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {cancelled});
  const auto inactive = PassOf(spots_[2], "Neri");
  db().Exec(ctx_, "UPDATE spots SET active = $1 WHERE id = $2", {false, spots_[2]});

  auto in = Campaign();
  // The good pass is named twice and must give one proposal, with the repeat not reported as a
  // skip. The two ineligible ones are named explicitly and must come back with their reasons.
  in.PassIDs = {inactive, cancelled, ok, ok};
  auto r = Create(in);
  ASSERT_EQ(r.Proposals.size(), 1U);
  EXPECT_EQ(r.Proposals[0].SourceBookingID, ok);
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& s : r.Skipped) skipped.emplace_back(s.SourcePassID, s.Reason);
  std::vector<std::pair<std::string, std::string>> want{{cancelled, "not_confirmed"}, {inactive, "spot_inactive"}};
  // Both lists are sorted because the ids are generated, so their order can't be written down in
  // advance.
  std::sort(skipped.begin(), skipped.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(skipped, want);
}

TEST_P(CreateTest, APassHasOneOpenProposalAcrossCampaigns) {
  const auto pass = PassOf(spot_, "Bianchi");
  const auto later = SeasonPriced(2028);
  auto first = Create(Campaign());
  ASSERT_EQ(first.Proposals.size(), 1U);

  // The same seasons again, also as a dry run.
  for (bool dry : {true, false}) {
    // The clash is on the pair of source and target season, and a dry run must report it too
    // instead of previewing a campaign that can't be created.
    auto again = Campaign();
    again.DryRun = dry;
    EXPECT_TRUE(errors::Is(Failure([&] { Create(again); }), ErrCampaignExists)) << dry;
  }

  auto other = Campaign();
  // A different target season is no clash, so this campaign is created, but the pass still has its
  // open proposal from the first one and is skipped.
  other.TargetSeasonID = later;
  auto second = Create(other);
  EXPECT_TRUE(second.Proposals.empty());
  ASSERT_EQ(second.Skipped.size(), 1U);
  EXPECT_EQ(second.Skipped[0].SourcePassID, pass);
  EXPECT_EQ(second.Skipped[0].Reason, "already_renewed");
}

TEST_P(CreateTest, RacingCreationsKeepOneCampaignAndOneOpenProposalPerPass) {
  PassOf(spot_, "Bianchi");
  PassOf(spots_[1], "Verdi");
  const std::string targets[] = {target_, SeasonPriced(2028)};

  // Two target seasons at once: every pass is proposed once in all.
  std::vector<CreateResult> made(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] {
        auto in = Campaign();
        in.TargetSeasonID = targets[i];
        made[i] = Create(in);
      });
    }
    for (auto& t : ts) t.join();
  }
  // Only the sum is fixed. Two and none or one each are both valid, depending on which creation
  // reaches a pass first.
  EXPECT_EQ(made[0].Proposals.size() + made[1].Proposals.size(), 2U);
  for (const auto& r : made) {
    for (const auto& s : r.Skipped) EXPECT_EQ(s.Reason, "already_renewed") << s.Detail;
  }
  EXPECT_EQ(Rows("renewal_proposals"), 2);
  // Checks that the losing creation left no held booking without a proposal.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM bookings WHERE status = 'held'").Get<std::int64_t>(0), 2);

  // The same seasons at once: one campaign.
  const auto third = SeasonPriced(2029);
  std::vector<std::exception_ptr> errs(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] {
        // Failure catches the throw and returns it as a pointer, null on success. An exception
        // leaving a thread function would end the whole test program.
        errs[i] = Failure([&] {
          auto in = Campaign();
          in.TargetSeasonID = third;
          Create(in);
        });
      });
    }
    for (auto& t : ts) t.join();
  }
  int exists = 0;
  for (const auto& e : errs) {
    if (!e) continue;
    EXPECT_TRUE(errors::Is(e, ErrCampaignExists)) << errors::Text(e);
    exists++;
  }
  // Exactly one of the two must lose; two failures would be as wrong as none.
  EXPECT_EQ(exists, 1);
  // The two campaigns of the first race, for 2027 and 2028, plus the single winner for 2029.
  EXPECT_EQ(Rows("renewal_campaigns"), 3);
}

// The booking service, failing the creation of the nth booking with an error that is no skip.
class FailingNth : public Bookings {
 public:
  // The count n starts at 1, and before, if given, runs just ahead of the throw.
  FailingNth(std::shared_ptr<const Bookings> inner, int n, std::function<void()> before = {})
      : in_(std::move(inner)), n_(n), before_(std::move(before)) {}
  // Quotes are forwarded without being counted, so n refers to bookings created and not to prices
  // asked.
  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view est,
                       booking::CreateInput in) const override {
    return in_->Quote(ctx, p, est, std::move(in));
  }
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    // With n at 3, calls one and two go through, the third throws, and later calls are forwarded
    // again. The callback is tested first because calling an empty std::function throws an error
    // of its own.
    if (++calls_ == n_) {
      if (before_) before_();
      throw std::runtime_error("disk full");
    }
    return in_->CreateInTx(ctx, tx, p, scope, std::move(in));
  }
  // From here on the port's methods pass straight to the wrapped one, so the failure in CreateInTx
  // is the only difference.
  void ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& a, const store::EstablishmentScope& scope,
                  std::string_view id, Instant at) const override {
    in_->ExtendHold(ctx, tx, a, scope, id, at);
  }
  booking::Detail EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                             const store::EstablishmentScope& scope, std::string_view id, bool declined,
                             std::string_view reason) const override {
    return in_->EndRenewal(ctx, tx, a, scope, id, declined, reason);
  }
  booking::Detail ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                                 const store::EstablishmentScope& scope, std::string_view id,
                                 std::string_view note) const override {
    return in_->ConfirmRenewal(ctx, tx, a, scope, id, note);
  }
  booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                               const store::EstablishmentScope& scope, std::string_view id,
                               Instant until) const override {
    return in_->StartPayment(ctx, tx, a, scope, id, until);
  }
  void AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                          const store::EstablishmentScope& scope, std::string_view id,
                          std::string_view terms) const override {
    in_->AcceptRenewalTerms(ctx, tx, a, scope, id, terms);
  }
  booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view id) const override {
    return in_->DetailIn(ctx, q, scope, id);
  }

 private:
  std::shared_ptr<const Bookings> in_;
  int n_;
  std::function<void()> before_;
  // Mutable because the port's methods are const, and atomic so that calls from several threads
  // are still counted correctly.
  mutable std::atomic<int> calls_{0};
};

TEST_P(CreateTest, LongCreationsCommitInPartsAndAFailureTakesThemBack) {
  for (const auto& spot : spots_) PassOf(spot, "Bianchi");
  auto deps = RenewalDeps();
  deps.CreateChunk = std::chrono::nanoseconds(1);  // one pass per transaction
  // The third pass fails after two have been committed in their own transactions. A rollback can't
  // undo those, so the service has to take them back explicitly.
  deps.Bookings = std::make_shared<FailingNth>(deps.Bookings, 3);
  auto failing = NewService(deps);
  auto err = Failure([&] { failing->CreateCampaign(ctx_, &owner_, est(), Campaign()); });
  EXPECT_EQ(errors::Text(err), "disk full");
  // The campaign and proposal rows disappear, while the bookings stay as expired rows.
  EXPECT_EQ(Rows("renewal_campaigns"), 0);
  EXPECT_EQ(Rows("renewal_proposals"), 0);
  // The two bookings made before the failure are expired, their places free.
  auto rs = db().Query(ctx_, "SELECT status FROM bookings WHERE season_id = $1", {target_});
  std::vector<std::string> statuses;
  while (auto r = rs.Next()) statuses.push_back(r->Get<std::string>(0));
  EXPECT_EQ(statuses, (std::vector<std::string>{"expired", "expired"}));

  // Also when the request's time has run out by then.
  auto [req, cancel] = WithCancel(ctx_);
  // Wraps a new port instead of the current one, so the two failing wrappers are not stacked. The
  // first booking succeeds, then the callback cancels the request just before the second fails, so
  // the clean-up must work although the request's own context is already cancelled.
  deps.Bookings = std::make_shared<FailingNth>(BookingsPort(booking_svc_), 2, cancel);
  // Only the fact of a failure is checked, not which error comes out.
  EXPECT_NE(Failure([&] { NewService(deps)->CreateCampaign(req, &owner_, est(), Campaign()); }), nullptr);
  EXPECT_EQ(Rows("renewal_campaigns"), 0);
  // Covers both failed attempts at once, since they share the target season.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM bookings WHERE season_id = $1 AND status <> 'expired'", {target_})
                .Get<std::int64_t>(0),
            0);

  // The same request goes through afterwards, still a transaction per pass.
  deps.Bookings = BookingsPort(booking_svc_);
  // Succeeds only if the earlier attempts left neither a campaign for these seasons, which would
  // raise ErrCampaignExists, nor a booking still occupying a spot.
  auto r = NewService(deps)->CreateCampaign(ctx_, &owner_, est(), Campaign());
  EXPECT_EQ(r.Proposals.size(), 3U);
  EXPECT_EQ(r.Campaign.Counts.Proposed, 3);
  // One audit entry for the campaign, even though its passes were spread over several
  // transactions.
  EXPECT_EQ(Audits(r.Campaign.ID, "renewal_campaign.created").size(), 1U);
}

TEST_P(CreateTest, ValidationMessages) {
  const auto other_est_season = Season(b_);
  const auto early = Season(a_, 2025);
  const auto pass = PassOf(spot_, "Bianchi");
  struct Case {
    const char* name;
    // Applied to a fresh valid campaign, so the expected messages come from this edit alone.
    std::function<void(CreateInput&)> edit;
    std::vector<std::string> want;
  } cases[] = {
      {"too long", [](CreateInput& in) {
         in.Name = std::string(201, 'x');
         in.Notes = std::string(2001, 'x');
         in.PassIDs.assign(2001, "x");
       },
       {"name: Massimo 200 caratteri.", "notes: Massimo 2000 caratteri.",
        "pass_ids: Massimo 2000 abbonamenti per richiesta."}},
      {"no seasons", [](CreateInput& in) { in.SourceSeasonID.clear(); in.TargetSeasonID.clear(); },
       {"source_season_id: Indica la stagione di origine.", "target_season_id: Indica la stagione di destinazione."}},
      {"same season", [](CreateInput& in) { in.TargetSeasonID = in.SourceSeasonID; },
       {"target_season_id: Deve essere diversa dalla stagione di origine."}},
      {"foreign season", [&](CreateInput& in) { in.TargetSeasonID = other_est_season; },
       {"target_season_id: Stagione inesistente in questo stabilimento."}},
      {"target before source", [&](CreateInput& in) { in.TargetSeasonID = early; },
       {"target_season_id: La stagione di destinazione deve seguire quella di origine."}},
      {"no deadline", [](CreateInput& in) { in.DeadlineAt = Instant{}; },
       {"deadline_at: Indica la scadenza della prelazione."}},
      {"deadline past", [](CreateInput& in) { in.DeadlineAt = At("2026-06-01T08:00:00Z"); },
       {"deadline_at: La scadenza della prelazione deve essere futura."}},
      // Midnight of 1 May 2027 in Rome.
      {"deadline at the opening", [](CreateInput& in) { in.DeadlineAt = At("2027-04-30T22:00:00Z"); },
       {"deadline_at: La scadenza della prelazione deve precedere l'apertura della nuova stagione."}},
      {"pass of no season", [&](CreateInput& in) { in.PassIDs = {pass, store::NewID()}; },
       {"pass_ids: Uno degli abbonamenti indicati non appartiene alla stagione di origine."}},
      {"empty pass id", [&](CreateInput& in) { in.PassIDs = {pass, ""}; },
       {"pass_ids: Uno degli abbonamenti indicati non appartiene alla stagione di origine."}},
  };
  // Each expected entry is the field name and its message, and the lists are compared in order.
  // The opening is taken in local time: Rome is two hours ahead of UTC in summer, so midnight on 1
  // May is 22:00 UTC on 30 April, and a deadline at that very instant is refused.
  for (const auto& c : cases) {
    auto in = Campaign();
    c.edit(in);
    EXPECT_EQ(FieldsOf(Failure([&] { Create(in); })), c.want) << c.name;
  }
  // None of the rejected requests may leave a campaign, or the valid one below would fail as a
  // duplicate.
  EXPECT_EQ(Rows("renewal_campaigns"), 0);
  // A deadline just before that midnight passes.
  auto in = Campaign("2027-04-30T21:59:59Z");
  // One second before the opening is accepted, which fixes the limit as strictly earlier.
  EXPECT_EQ(Create(in).Proposals.size(), 1U);
}

TEST_P(CreateTest, NeedsTheWritePermission) {
  // Calls the service directly because the Create helper acts as the owner. A known user without
  // the permission is forbidden, while a null principal is unauthenticated, and the two errors
  // must stay distinct.
  EXPECT_TRUE(errors::Is(Failure([&] { renewals_->CreateCampaign(ctx_, &viewer_, est(), Campaign()); }),
                         auth::ErrForbidden));
  EXPECT_TRUE(errors::Is(Failure([&] { renewals_->CreateCampaign(ctx_, nullptr, est(), Campaign()); }),
                         auth::ErrUnauthenticated));
}

// Repeats the suite for each dialect listed by the store, so the SQL written in these tests has to
// be valid in all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, CreateTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
