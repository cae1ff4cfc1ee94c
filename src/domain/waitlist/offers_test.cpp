#include <gtest/gtest.h>

#include "domain/waitlist/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::waitlist {
namespace {

using namespace std::chrono_literals;
using testing::FieldsOf;
using testing::D;
using testing::WaitlistTest;
using Fields = std::vector<configerr::FieldError>;

class Offers : public WaitlistTest {};

TEST_P(Offers, AManualOfferHoldsTheStayAndMailsANewLink) {
  const auto e = Add();
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "10.0.0.2");
  EXPECT_EQ(o.Status, "pending");
  EXPECT_EQ(o.Cause, "manual");
  EXPECT_EQ(o.ExpiresAt, clock_->Now() + 120min);
  ASSERT_TRUE(o.SpotID);
  EXPECT_EQ(*o.SpotID, spots_[0]);
  EXPECT_EQ(o.SpotLabel, "A1");
  const auto hold = HoldOf(o.HoldID);
  EXPECT_EQ(hold.StartsOn, D("2026-07-10"));
  EXPECT_EQ(hold.EndsOn, D("2026-07-12"));
  EXPECT_EQ(hold.Note, "Lista d'attesa");

  const auto row = Row(e.ID);
  EXPECT_EQ(row.Status, "offered");
  ASSERT_TRUE(row.AccessTokenHash);
  const auto sent = notifier_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(notifier_->WokenAfter(), 1u) << "delivery must start once the offer is committed";
  EXPECT_EQ(sent[0].Template, "waitlist_offer");
  EXPECT_EQ(sent[0].DedupeKey, "waitlist_offer:" + o.ID);
  EXPECT_EQ(sent[0].Recipient, "anna.rossi@example.com");
  EXPECT_EQ(sent[0].ExpiresAt, o.ExpiresAt);
  EXPECT_EQ(sent[0].SpotIDs, std::vector<std::string>{spots_[0]}) << "the e-mail names the spot it holds";
  const std::string token = LastToken();
  EXPECT_EQ(sent[0].URL, "https://spiaggia.example/b/sole/m/w/" + token);
  EXPECT_TRUE(wellFormedToken(token));
  EXPECT_EQ(*row.AccessTokenHash, checkout::HashToken(token));
  EXPECT_EQ(WaitlistEvents(), (std::vector<std::string>{"waitlist.joined", "waitlist.offered"}));

  const auto view = svc_->Get(ctx_, &owner_, est(), e.ID);
  EXPECT_EQ(view.Item.Position, 0) << "only waiting entries have a place";
  EXPECT_EQ(view.Item.OfferCount, 1);
  ASSERT_TRUE(view.Item.ActiveOffer);
  EXPECT_EQ(view.Item.ActiveOffer->SpotLabel, "A1");

  errors::ExpectIs([&] { svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", ""); }, ErrAlreadyOffered);
}

TEST_P(Offers, HoldTimeBoundsAndAStaffSpot) {
  const auto e = Add();
  for (auto minutes : {4min, 10081min}) {
    EXPECT_EQ(FieldsOf([&] { svc_->MakeOffer(ctx_, &owner_, est(), e.ID, minutes, "", ""); }),
              (Fields{{"hold_minutes", "Tra 5 e 10080 minuti."}}));
  }
  EXPECT_EQ(FieldsOf([&] { svc_->MakeOffer(ctx_, &owner_, est(), e.ID, 5min, store::NewID(), ""); }),
            (Fields{{"spot_id", "Postazione inesistente."}}));
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, 5min, spots_[2], "");
  EXPECT_EQ(o.ExpiresAt, clock_->Now() + 5min);
  EXPECT_EQ(o.SpotLabel, "A3");
}

TEST_P(Offers, ASpotThatCannotBeReadIsNoMissingSpot) {
  const auto e = Add();
  db().Exec(ctx_, "ALTER TABLE spots RENAME TO spots_away");
  try {
    svc_->MakeOffer(ctx_, &owner_, est(), e.ID, 5min, spots_[2], "");
    ADD_FAILURE() << "the offer went out without reading its spot";
  } catch (const configerr::ValidationError& x) {
    ADD_FAILURE() << "a failed read answered as bad input: " << x.what();
  } catch (const std::exception&) {
    // the store's failure reaches the caller
  }
  db().Exec(ctx_, "ALTER TABLE spots_away RENAME TO spots");
  EXPECT_EQ(Row(e.ID).Status, "waiting");
}

TEST_P(Offers, ATakenSpotGivesTheInventoryConflictAndNothingStays) {
  Take(spots_[1]);
  const auto e = Add();
  EXPECT_THROW(svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, spots_[1], ""), availability::ConflictError);
  EXPECT_EQ(Row(e.ID).Status, "waiting");
  EXPECT_EQ(Row(e.ID).Version, 1);
  EXPECT_TRUE(notifier_->Sent().empty());
  EXPECT_EQ(Count("waitlist_offers"), 0);
  // Nothing free at all: no layout to try.
  Take(spots_[0]);
  Take(spots_[2]);
  errors::ExpectIs([&] { svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", ""); }, ErrNoSuitableAvailability);
}

TEST_P(Offers, LayoutsFollowTheQuantityAndPutFreedSpotsFirst) {
  for (const char* label : {"A4", "A5"}) spots_.push_back(AddSpot(label, zone_.ID));
  auto e = Row(Add().ID);
  e.Quantity = 2;
  auto layouts = svc_->offerItems(ctx_, a_, e, "", {});
  ASSERT_EQ(layouts.size(), 2u) << "five free spots in pairs";
  EXPECT_EQ(layouts[0][0].SpotID, spots_[0]);
  EXPECT_EQ(layouts[0][1].SpotID, spots_[1]);
  EXPECT_EQ(layouts[1][0].SpotID, spots_[2]);

  e.Quantity = 1;
  layouts = svc_->offerItems(ctx_, a_, e, "", {spots_[3]});
  ASSERT_EQ(layouts.size(), 4u) << "at most four layouts";
  EXPECT_EQ(layouts[0][0].SpotID, spots_[3]) << "the freed spot leads";
  EXPECT_EQ(layouts[1][0].SpotID, spots_[0]);

  layouts = svc_->offerItems(ctx_, a_, e, spots_[4], {});
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0][0].SpotID, spots_[4]);
}

TEST_P(Offers, ACustomerWithoutAddressGetsTheOfferWithoutMail) {
  const auto e = Add(Request("2026-07-10", "2026-07-12", AddCustomer("Bianchi")));
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "");
  EXPECT_TRUE(HoldOpen(o.HoldID));
  EXPECT_EQ(Row(e.ID).Status, "offered");
  EXPECT_TRUE(notifier_->Sent().empty());
  EXPECT_EQ(WaitlistEvents().back(), "waitlist.offered");
}

TEST_P(Offers, RevokeReleasesTheHoldAndReopensOrExpiresTheEntry) {
  const auto e = Add(Request("2026-06-01", "2026-06-03"));
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "");
  // An offer reached through another entry's path is not there, and nothing changes.
  const auto other = Add();
  errors::ExpectIs([&] { svc_->RevokeOffer(ctx_, &owner_, est(), other.ID, o.ID, ""); }, ErrEntryNotFound);
  EXPECT_TRUE(HoldOpen(o.HoldID));

  const auto revoked = svc_->RevokeOffer(ctx_, &owner_, est(), e.ID, o.ID, "");
  EXPECT_EQ(revoked.Status, "revoked");
  EXPECT_TRUE(revoked.RespondedAt);
  EXPECT_FALSE(HoldOpen(o.HoldID));
  EXPECT_EQ(Row(e.ID).Status, "waiting");
  errors::ExpectIs([&] { svc_->RevokeOffer(ctx_, &owner_, est(), e.ID, o.ID, ""); }, ErrOfferExpired);

  // Once the stay is over, a revoked offer ends the entry and its link.
  const auto o2 = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, {}, "", "");
  clock_->Set(*ParseRFC3339("2026-06-04T08:00:00Z"));
  svc_->RevokeOffer(ctx_, &owner_, est(), e.ID, o2.ID, "");
  EXPECT_EQ(Row(e.ID).Status, "expired");
  EXPECT_FALSE(Row(e.ID).AccessTokenHash);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Offers, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::waitlist
