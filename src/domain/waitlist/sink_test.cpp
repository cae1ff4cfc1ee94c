/*
 * Tests the waitlist's event handling and expiry against a database, once per dialect. The fixture
 * builds events, the tests feed them to Handle or move the clock and call ExpireDue, then read
 * back entries, offers and holds. Several tests take all spots but one, so that queue order alone
 * decides who gets the offer. The two racing tests start two operations from a shared gate and
 * accept either winner, as long as the stored state is consistent.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/waitlist/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::waitlist {
namespace {

using namespace std::chrono_literals;
using testing::D;
using testing::WaitlistTest;

class Sink : public WaitlistTest {
 protected:
  // Addresses the event to a_ unless another establishment is given. The data is dumped to text
  // because Handle parses it. The event ID is the same each time, which does no harm here as
  // Handle does not read it.
  ext::Event Freed(std::string type, nlohmann::json data, std::string est_id = "") const {
    ext::Event e;
    e.ID = "evt_1";
    e.Type = std::move(type);
    e.EstablishmentID = est_id.empty() ? a_.ID() : std::move(est_id);
    e.Data = data.dump();
    return e;
  }
  nlohmann::json July() const { return {{"dates", {"2026-07-10", "2026-07-11", "2026-07-12"}}}; }
  // Counts across the whole table, not one establishment, so a stray offer made elsewhere would
  // show up too.
  std::int64_t Pending() {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM waitlist_offers WHERE status = 'pending'").Get<std::int64_t>(0);
  }
};

TEST(FreedRange, DaysComeFromTheDatesElseFromTheStay) {
  using calendar::Date;
  struct Case {
    const char* data;
    std::optional<std::pair<Date, Date>> want;
  };
  // The first case gives 3 to 10 July although the later day is listed first and one value is no
  // date. The second falls back to the stay because no listed day can be read. The last two lack a
  // readable end or start, so there is no range.
  const Case cases[] = {
      {R"({"dates": ["2026-07-10", "luglio", "2026-07-03"]})", std::pair{Date::Parse("2026-07-03"), Date::Parse("2026-07-10")}},
      {R"({"dates": ["x"], "starts_on": "2026-07-01", "ends_on": "2026-07-02"})",
       std::pair{Date::Parse("2026-07-01"), Date::Parse("2026-07-02")}},
      {R"({"starts_on": "2026-07-01"})", std::nullopt},
      {R"({"dates": [], "starts_on": "no", "ends_on": "2026-07-02"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(freedRange(nlohmann::json::parse(c.data)), c.want) << c.data;
}

// With two spots taken, one is left for four entries, so a single offer can be made and it must go
// to the head of the queue.
TEST_P(Sink, FreedDaysGoToTheFirstFittingEntriesInQueueOrder) {
  Take(spots_[1]);
  Take(spots_[2]);
  const auto first = Add();
  const auto second = Add();
  const auto third = Add();
  auto partly = Request("2026-07-12", "2026-07-20");  // overlaps, but A1 is not free for all of it
  // Spot 0 is taken on 15 July, in the middle of the 12 to 20 July stay. That entry overlaps the
  // freed days but has no spot for its full length.
  Take(spots_[0], "2026-07-15", "2026-07-15");
  const auto late = Add(partly);
  svc_->Handle(ctx_, Freed("booking.cancelled", July()));
  EXPECT_EQ(Row(first.ID).Status, "offered");
  EXPECT_EQ(store::PendingWaitlistOffer(ctx_, db(), a_, first.ID).Cause, "cancellation");
  for (const auto& id : {second.ID, third.ID, late.ID}) EXPECT_EQ(Row(id).Status, "waiting");
  // A repeated delivery finds nothing more to offer.
  svc_->Handle(ctx_, Freed("booking.cancelled", July()));
  EXPECT_EQ(Pending(), 1);
}

TEST_P(Sink, TheEntryWhoseOfferEndedIsSkippedForItsOwnHold) {
  Take(spots_[1]);
  Take(spots_[2]);
  const auto first = Add();
  const auto second = Add();
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), first.ID, {}, "", "");
  // Revoking releases the hold and puts the entry back to waiting at the head of the queue, where
  // it would be first in line again.
  svc_->RevokeOffer(ctx_, &owner_, est(), first.ID, o.ID, "");
  auto data = July();
  // The hold ID leads Handle to the offer and from there to the entry it must skip.
  data["hold_id"] = o.HoldID;
  data["spot_ids"] = {spots_[0]};
  svc_->Handle(ctx_, Freed("hold.released", data));
  EXPECT_EQ(Row(first.ID).Status, "waiting");
  EXPECT_EQ(Row(second.ID).Status, "offered");
  // The cause follows from the event type: hold.released counts as expiry even though staff
  // revoked the offer.
  EXPECT_EQ(store::PendingWaitlistOffer(ctx_, db(), a_, second.ID).Cause, "expiry");
}

TEST_P(Sink, OnlyTheFirstFiftyCandidatesAreTried) {
  // Fifty entries ahead want a zone whose one spot is taken; the free spot's entries wait behind.
  const auto full = CategoryZone("back", "B");
  const auto b1 = AddSpot("B1", full.ID);
  // This hold takes B1 for the whole of July, so the entries asking for that zone are refused when
  // tried.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    inventory_->CreateHoldInTx(ctx_, tx, a_,
                               {"desk", D("2026-07-01"), D("2026-07-31"), "FULL", {{b1, "", "", 0}}, "", 24h * 7, ""});
  });
  for (int i = 0; i < kSinkCandidates; ++i) {
    auto in = Request();
    in.ZoneID = full.ID;
    Add(in);
  }
  const auto behind = Add();
  svc_->Handle(ctx_, Freed("booking.cancelled", July()));
  // No offer at all, although a spot is free: the entry that could take it lies one place beyond
  // the candidates fetched.
  EXPECT_EQ(Row(behind.ID).Status, "waiting");
  EXPECT_EQ(Pending(), 0);
  // One of those ahead leaves: the entry behind is now among the fifty.
  svc_->Remove(ctx_, &owner_, est(), store::WaitingQueue(ctx_, db(), a_, 1).front(), std::nullopt, "");
  svc_->Handle(ctx_, Freed("booking.cancelled", July()));
  EXPECT_EQ(Row(behind.ID).Status, "offered");
}

TEST_P(Sink, WithoutAutomaticOffersOnlyAnonymisationActs) {
  Settings(true, false, false);
  auto in = Request();
  in.Note = "allergico";
  const auto waiting = Add(in);
  const auto offered = Add();
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), offered.ID, {}, "", "");
  svc_->Handle(ctx_, Freed("booking.cancelled", July()));
  EXPECT_EQ(Row(waiting.ID).Status, "waiting");
  // An event type that frees nothing and an establishment that does not exist must both be ignored
  // without a throw.
  svc_->Handle(ctx_, Freed("booking.created", July()));
  svc_->Handle(ctx_, Freed("booking.cancelled", July(), store::NewID()));

  // Reaches the waiting entry and the offered one alike: both are removed, and their note and
  // access token are cleared. The open offer is revoked and its hold released along with them.
  svc_->Handle(ctx_, Freed("customer.anonymized", {{"customer_id", customer_}}));
  for (const auto& id : {waiting.ID, offered.ID}) {
    const auto row = Row(id);
    EXPECT_EQ(row.Status, "removed");
    EXPECT_EQ(row.Note, "");
    EXPECT_FALSE(row.AccessTokenHash);
  }
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, o.ID).Status, "revoked");
  EXPECT_FALSE(HoldOpen(o.HoldID));
  // Cut-off JSON must throw even with automatic offers off, because Handle decodes the payload
  // before it looks at the settings.
  auto broken = Freed("booking.cancelled", {});
  broken.Data = "{";
  EXPECT_THROW(svc_->Handle(ctx_, broken), errors::Error);
}

// Covers both passes of ExpireDue in one run, with one entry whose stay ended while it was waiting
// and one whose stay ended while it held an offer.
TEST_P(Sink, ExpiryClosesDueOffersAndEndedEntries) {
  const auto past = Add(Request("2026-06-01", "2026-06-02"));
  const auto offered = Add(Request("2026-06-01", "2026-06-03"));
  const auto later = Add();
  const auto o1 = svc_->MakeOffer(ctx_, &owner_, est(), offered.ID, 5min, "", "");
  const auto o2 = svc_->MakeOffer(ctx_, &owner_, est(), later.ID, 10min, "", "");
  // 4 June lies past both offers' ends and past the stays ending on 2 and 3 June.
  clock_->Set(*ParseRFC3339("2026-06-04T08:00:00Z"));
  // The offered entry expires as its offer is closed, in the first pass. The second pass therefore
  // finds just the entry that was waiting, which gives 2 + 1.
  EXPECT_EQ(svc_->ExpireDue(ctx_), 3) << "two offers and one ended entry";
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, o1.ID).Status, "expired");
  EXPECT_FALSE(HoldOpen(o1.HoldID));
  EXPECT_EQ(Row(offered.ID).Status, "expired") << "its stay is over";
  EXPECT_FALSE(Row(offered.ID).AccessTokenHash);
  EXPECT_EQ(Row(later.ID).Status, "waiting");
  EXPECT_EQ(Row(past.ID).Status, "expired");
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, o2.ID).Status, "expired");
  // A second run finds nothing due, so expiring is not repeated.
  EXPECT_EQ(svc_->ExpireDue(ctx_), 0);
}

// One offer whose closing keeps failing used to stop every later expiry: now it is passed by and
// reported after the run.
TEST_P(Sink, AnOfferThatKeepsFailingDoesNotHoldUpTheOthers) {
  const auto a = Add();
  const auto b = Add();
  const auto stuck = svc_->MakeOffer(ctx_, &owner_, est(), a.ID, 5min, "", "");
  const auto fine = svc_->MakeOffer(ctx_, &owner_, est(), b.ID, 6min, "", "");
  // Makes releasing this one hold fail, so closing its offer throws inside the transaction.
  holds_->FailRelease.insert(stuck.HoldID);
  // Ten minutes put both offers, of five and six minutes, past their end.
  clock_->Advance(10min);
  try {
    svc_->ExpireDue(ctx_);
    // Reached only when ExpireDue returns normally, which would mean that the failure was
    // swallowed.
    ADD_FAILURE() << "the failure is reported";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(stuck.ID), std::string::npos) << e.what();
  }
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, fine.ID).Status, "expired");
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, stuck.ID).Status, "pending") << "its transaction rolled back";
  EXPECT_TRUE(HoldOpen(stuck.HoldID));
  holds_->FailRelease.clear();
  // The stuck offer was still pending, so the next run picks it up again and closes it.
  EXPECT_EQ(svc_->ExpireDue(ctx_), 1);
}

// Runs a and b on two threads that start together as nearly as possible, and returns once both are
// done. An exception leaving either one would end the process, so callers catch the errors they
// expect and inspect them afterwards.
template <class A, class B>
void Together(A&& a, B&& b) {
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  auto gate = [&] {
    std::unique_lock lock(mu);
    ++ready;
    cv.notify_all();
    // The second thread to arrive finds ready at 2 and passes straight through, waking the first.
    // The time limit turns a missing partner into a delay instead of a hang.
    cv.wait_for(lock, 10s, [&] { return ready == 2; });
  };
  std::thread ta([&] {
    gate();
    a();
  });
  std::thread tb([&] {
    gate();
    b();
  });
  ta.join();
  tb.join();
}

// One spot and one entry, wanted by the sink and by staff at once. Whoever wins, exactly one
// pending offer must remain.
TEST_P(Sink, ASinkOfferRacingAStaffOfferGivesOneOffer) {
  Take(spots_[1]);
  Take(spots_[2]);
  const auto e = Add();
  std::exception_ptr sink_err, staff_err;
  Together(
      [&] {
        try {
          svc_->Handle(Context::Background(), Freed("booking.cancelled", July()));
        } catch (...) {
          sink_err = std::current_exception();
        }
      },
      [&] {
        try {
          svc_->MakeOffer(Context::Background(), &owner_, est(), e.ID, {}, "", "");
        } catch (...) {
          staff_err = std::current_exception();
        }
      });
  // Losing the race is an expected refusal for the sink, so Handle must not throw. The staff call
  // may lose too, but then with a conflict.
  EXPECT_FALSE(sink_err) << errors::Text(sink_err);
  if (staff_err) {
    EXPECT_TRUE(errors::Is(staff_err, configerr::ErrConfigConflict) || isConflict(staff_err)) << errors::Text(staff_err);
  }
  EXPECT_EQ(Pending(), 1);
  EXPECT_EQ(Row(e.ID).Status, "offered");
}

TEST_P(Sink, ExpiryRacingAnAcceptanceNeverLeavesABookingOnAReleasedHold) {
  Settings(true, true, true);
  const auto e = Add();
  const auto o = svc_->MakeOffer(ctx_, &owner_, est(), e.ID, 5min, "", "");
  const std::string token = LastToken();
  // The job's clock is past the offer's end while the customer's is not.
  auto late_clock = std::make_shared<clock::FakeClock>(clock_->Now() + 5min);
  auto deps = WaitlistDeps();
  deps.Clock = late_clock;
  auto job = NewService(deps);
  std::exception_ptr accept_err;
  Together([&] { job->ExpireDue(Context::Background()); },
           [&] {
             try {
               svc_->AcceptByToken(Context::Background(), "sole", token);
             } catch (...) {
               accept_err = std::current_exception();
             }
           });
  const auto offer = store::GetWaitlistOffer(ctx_, db(), a_, o.ID);
  const auto hold = HoldOf(o.HoldID);
  // Either side may win. Each branch checks that offer, hold and bookings tell the same story: a
  // converted hold with one booking, or a released hold with none.
  if (offer.Status == "accepted") {
    EXPECT_FALSE(accept_err);
    EXPECT_EQ(hold.ConvertedBookingID, offer.BookingID);
    EXPECT_FALSE(hold.ReleasedAt);
    EXPECT_EQ(Count("bookings"), 1);
  } else {
    EXPECT_EQ(offer.Status, "expired");
    EXPECT_TRUE(hold.ReleasedAt);
    EXPECT_EQ(Count("bookings"), 0);
    // Refused as expired, or as having no offer when the entry was already back in the queue.
    EXPECT_TRUE(errors::Is(accept_err, ErrOfferExpired) || errors::Is(accept_err, ErrNoActiveOffer))
        << errors::Text(accept_err);
  }
}

// Repeats the TEST_P cases for each dialect. FreedRange is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, Sink, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::waitlist
