/*
 * Tests the public, token-based side of the waitlist: joining online, then reading, accepting,
 * declining or leaving through a mailed token. Tests about offers start from Offered(), which
 * joins, turns the new entry into an offer and returns the entry id with the newest mailed token.
 * They then drive svc_ and check stored rows, sent mails and outbox events. Expiry is reached by
 * moving clock_, not by waiting. Two tests go further down: one builds a checkout straight from a
 * hold, the other lets several threads accept one offer.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/waitlist/fixture_testing.h"
#include "errors/testing.h"
#include "store/checkout_sessions.h"

namespace velmora::waitlist {
namespace {

using namespace std::chrono_literals;
using testing::FieldsOf;
using testing::D;
using testing::WaitlistTest;
using Fields = std::vector<configerr::FieldError>;

class PublicWaitlist : public WaitlistTest {
 protected:
  void SetUp() override {
    WaitlistTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // settings would be written for a test that is not going to run.
    if (IsSkipped()) return;
    // The second flag governs public joining: JoinRefusals turns it off alone and then expects
    // ErrDisabled.
    Settings(true, true, true);
  }
  // A valid request for 10 to 12 July, three days with both ends counted. Tests change one thing
  // at a time, so a refusal can be put down to that change.
  PublicJoinInput Join(std::string email = "giulia@example.com", const char* from = "2026-07-10",
                       const char* to = "2026-07-12") const {
    PublicJoinInput in;
    in.StartsOn = D(from);
    in.EndsOn = D(to);
    in.PackID = pack_.ID;
    in.FirstName = " Giulia ";
    in.LastName = "Neri";
    in.Email = std::move(email);
    in.Locale = "de";
    in.IP = "198.51.100.7";
    return in;
  }
  // Joins and makes the new entry an offer; the entry id and the offer e-mail's token.
  std::pair<std::string, std::string> Offered() {
    svc_->Join(ctx_, "sole", Join());
    // The new entry is looked for at the back because insertEntry gives it the highest priority
    // plus 10. The token has to be read after MakeOffer, since the offer mail carries a new one
    // and the join token no longer works.
    const auto id = store::WaitingQueue(ctx_, db(), a_, 10).back();
    svc_->MakeOffer(ctx_, &owner_, est(), id, {}, "", "");
    return {id, LastToken()};
  }
};

TEST_P(PublicWaitlist, JoinMakesACustomerAnEntryAndAMailedLink) {
  // Blanks and capitals around the establishment's key must not matter; the checks below find the
  // entry in the same place as "sole".
  svc_->Join(ctx_, " SOLE ", Join());
  const auto queue = store::WaitingQueue(ctx_, db(), a_, 10);
  ASSERT_EQ(queue.size(), 1u);
  const auto e = Row(queue[0]);
  EXPECT_EQ(e.Channel, "online");
  EXPECT_EQ(e.Locale, "de");
  const auto sent = notifier_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(notifier_->WokenAfter(), 1u) << "delivery must start once the join is committed";
  EXPECT_EQ(sent[0].Template, "waitlist_joined");
  EXPECT_EQ(sent[0].DedupeKey, "waitlist_joined:" + e.ID);
  EXPECT_EQ(sent[0].Recipient, "giulia@example.com");
  ASSERT_TRUE(e.AccessTokenHash);
  // The row keeps only a hash, so the mailed token is hashed and compared. The raw token can be
  // had from the mail alone.
  EXPECT_EQ(*e.AccessTokenHash, checkout::HashToken(LastToken()));
  const auto view = svc_->GetByToken(ctx_, "sole", LastToken());
  EXPECT_EQ(view.PackName, "Pack");
  EXPECT_EQ(view.Item.Status, "waiting");

  // The same address in other letters, pack and days: answered alike, nothing made.
  const auto customers = Count("customers");
  svc_->Join(ctx_, "sole", Join("GIULIA@Example.com"));
  EXPECT_EQ(Count("customers"), customers);
  EXPECT_EQ(store::WaitingQueue(ctx_, db(), a_, 10).size(), 1u);
  // Only the start day differs, 11 instead of 10 July, so this is no repeat and the queue grows to
  // two. The customer count also rises by one: the join does not attach itself to the customer who
  // already has this address.
  svc_->Join(ctx_, "sole", Join("giulia@example.com", "2026-07-11", "2026-07-12"));
  EXPECT_EQ(store::WaitingQueue(ctx_, db(), a_, 10).size(), 2u);
  EXPECT_EQ(Count("customers"), customers + 1);
}

TEST_P(PublicWaitlist, JoinRefusals) {
  // Four fields are wrong at once, and all four errors must come back together in this order. The
  // name of 101 letters is one over the limit of 100.
  auto bad = Join("not-an-address");
  bad.FirstName = std::string(101, 'a');
  bad.LastName = "";
  bad.Phone = std::string(33, '1');
  EXPECT_EQ(FieldsOf([&] { svc_->Join(ctx_, "sole", bad); }),
            (Fields{{"customer.first_name", "Campo obbligatorio (massimo 100 caratteri)."},
                    {"customer.last_name", "Campo obbligatorio (massimo 100 caratteri)."},
                    {"customer.email", "Indirizzo email non valido."},
                    {"customer.phone", "Telefono non valido."}}));
  auto hidden = Join();
  hidden.ZoneID = CategoryZone("riservata", "R").ID;
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1 WHERE id = $2", {false, hidden.ZoneID});
  EXPECT_EQ(FieldsOf([&] { svc_->Join(ctx_, "sole", hidden); }),
            (Fields{{"zone_id", "Zona non prenotabile online."}}));
  // The pack stays desk-only from here on, so the ErrDisabled expected further down also shows
  // that the switch is looked at before the pack.
  db().Exec(ctx_, "UPDATE packs SET channels = $1 WHERE id = $2", {std::string(R"(["desk"])"), pack_.ID});
  EXPECT_EQ(FieldsOf([&] { svc_->Join(ctx_, "sole", Join()); }), (Fields{{"pack_id", "Pack non prenotabile online."}}));
  errors::ExpectIs([&] { svc_->Join(ctx_, "nessuno", Join()); }, ErrEntryNotFound);
  Settings(true, false, true);
  errors::ExpectIs([&] { svc_->Join(ctx_, "sole", Join()); }, ErrDisabled);
  // Counted once at the end, this covers every refusal above: none of them may leave an entry or
  // send a mail.
  EXPECT_EQ(Count("waitlist_entries"), 0);
  EXPECT_TRUE(notifier_->Sent().empty());
}

TEST_P(PublicWaitlist, TokensReachOnlyTheirOwnEstablishment) {
  const auto [id, token] = Offered();
  // One token is a character short, one is filled up again with "=", and one has 43 characters but
  // only stars. All must look like an unknown entry, not like a different kind of error.
  for (const std::string& t : {token.substr(1), token.substr(1) + "=", std::string(43, '*')}) {
    errors::ExpectIs([&] { svc_->GetByToken(ctx_, "sole", t); }, ErrEntryNotFound, t);
  }
  errors::ExpectIs([&] { svc_->GetByToken(ctx_, "mare", token); }, ErrEntryNotFound);
  errors::ExpectIs([&] { svc_->AcceptByToken(ctx_, "mare", token); }, ErrEntryNotFound);
  errors::ExpectIs([&] { svc_->DeclineByToken(ctx_, "mare", token, true); }, ErrEntryNotFound);
  errors::ExpectIs([&] { svc_->LeaveByToken(ctx_, "mare", token); }, ErrEntryNotFound);
  // The refused calls from the other establishment, including a decline that also asks to leave,
  // must not have touched the entry.
  EXPECT_EQ(Row(id).Status, "offered");
  // The join link stopped working when the offer came.
  EXPECT_EQ(notifier_->Sent().size(), 2u);
  // Mail 0 is the join mail, sent before the offer; its token is whatever follows the last slash
  // of the URL.
  const std::string join_url = notifier_->Sent()[0].URL;
  errors::ExpectIs([&] { svc_->GetByToken(ctx_, "sole", join_url.substr(join_url.rfind('/') + 1)); },
                   ErrEntryNotFound);
}

TEST_P(PublicWaitlist, AcceptOpensACheckoutFromTheHoldOnce) {
  const auto [id, token] = Offered();
  // Read before accepting, because afterwards the offer is no longer pending and could not be
  // found this way. Its id and hold id are needed for the checks below.
  const auto offer = store::PendingWaitlistOffer(ctx_, db(), a_, id);
  const auto s = svc_->AcceptByToken(ctx_, "sole", token);
  EXPECT_EQ(s.Status, "held");
  EXPECT_EQ(s.Token.size(), 43u);
  const auto row = Row(id);
  EXPECT_EQ(row.Status, "converted");
  // Entry, offer and hold must all point at the same booking as the session.
  EXPECT_EQ(row.ConvertedBookingID, s.BookingID);
  const auto closed = store::GetWaitlistOffer(ctx_, db(), a_, offer.ID);
  EXPECT_EQ(closed.Status, "accepted");
  EXPECT_EQ(closed.BookingID, s.BookingID);
  EXPECT_EQ(HoldOf(offer.HoldID).ConvertedBookingID, s.BookingID);
  EXPECT_EQ(Count("checkout_sessions"), 1);
  EXPECT_EQ(WaitlistEvents().back(), "waitlist.converted");
  // A second acceptance is refused, yet the link still reads the entry and shows it as converted.
  errors::ExpectIs([&] { svc_->AcceptByToken(ctx_, "sole", token); }, ErrNoActiveOffer);
  EXPECT_EQ(svc_->GetByToken(ctx_, "sole", token).Item.Status, "converted");
  // Leaving a converted entry changes nothing.
  svc_->LeaveByToken(ctx_, "sole", token);
  EXPECT_EQ(Row(id).Status, "converted");
}

TEST_P(PublicWaitlist, AnExpiredOfferShowsExpiredCannotBeAcceptedButCanBeDeclined) {
  const auto [id, token] = Offered();
  clock_->Advance(121min);
  // Nothing runs between moving the clock and this read, so the view itself has to show the offer
  // as expired.
  const auto view = svc_->GetByToken(ctx_, "sole", token);
  ASSERT_TRUE(view.ActiveOffer);
  EXPECT_EQ(view.ActiveOffer->Status, "expired");
  errors::ExpectIs([&] { svc_->AcceptByToken(ctx_, "sole", token); }, ErrOfferExpired);
  EXPECT_EQ(Count("bookings"), 0);
  // With false the customer gives up the offer but keeps the place on the list, so the entry
  // returns to waiting.
  const auto after = svc_->DeclineByToken(ctx_, "sole", token, false);
  EXPECT_EQ(after.Item.Status, "waiting");
  EXPECT_FALSE(after.ActiveOffer);
  EXPECT_EQ(svc_->GetByToken(ctx_, "sole", token).Item.Status, "waiting") << "the link goes on working";
  errors::ExpectIs([&] { svc_->DeclineByToken(ctx_, "sole", token, false); }, ErrNoActiveOffer);
}

TEST_P(PublicWaitlist, DeclineWithLeaveEndsTheLink) {
  const auto [id, token] = Offered();
  const auto offer = store::PendingWaitlistOffer(ctx_, db(), a_, id);
  // With true the customer leaves the list as well, which also ends the link.
  const auto after = svc_->DeclineByToken(ctx_, "sole", token, true);
  EXPECT_EQ(after.Item.Status, "removed");
  EXPECT_FALSE(HoldOpen(offer.HoldID));
  EXPECT_EQ(store::GetWaitlistOffer(ctx_, db(), a_, offer.ID).Status, "declined");
  errors::ExpectIs([&] { svc_->GetByToken(ctx_, "sole", token); }, ErrEntryNotFound);
  // A declined offer is published under the same event type as an expired one; only the reason in
  // the payload tells them apart.
  auto rs = db().Query(ctx_, "SELECT payload FROM outbox_events WHERE type = 'waitlist.offer_expired'");
  auto r = rs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->Get<std::string>(0))["reason"], "declined");
}

// The checkout side of an acceptance: the hold's days give the formula, the locale falls back to
// the establishment's, and a failing callback takes the booking and the session back with it.
TEST_P(PublicWaitlist, CheckoutFromAHoldStandsOrFallsWithItsCallback) {
  // Each hold is committed in a transaction of its own before its id is returned, so
  // CreateFromHold finds it in place.
  auto hold = [&](const char* from, const char* to, const char* slots) {
    inventory::HoldView h;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      inventory::HoldInput in;
      in.StartsOn = D(from);
      in.EndsOn = D(to);
      in.Slots = slots;
      in.Items = {store::HoldItem{spots_[0], "", "", 0}};
      in.TTL = 30min;
      h = inventory_->CreateHoldInTx(ctx_, tx, a_, in);
    });
    return h.ID;
  };
  const auto half = hold("2026-07-10", "2026-07-10", "PM");
  checkout::HoldSession in{half, customer_, pack_.ID, "", "entry-1", nullptr};
  in.Within = [](const Context&, store::Tx&, const booking::Detail&) { throw errors::Error("callback refused"); };
  EXPECT_THROW(checkout_->CreateFromHold(ctx_, a_, in), errors::Error);
  EXPECT_EQ(Count("bookings"), 0);
  EXPECT_EQ(Count("checkout_sessions"), 0);
  // The hold has to survive the failed attempt, since the same one is used for the successful
  // checkout below.
  EXPECT_TRUE(HoldOpen(half));

  std::string seen;
  in.Within = [&](const Context&, store::Tx&, const booking::Detail& b) { seen = b.Booking.Formula; };
  const auto s = checkout_->CreateFromHold(ctx_, a_, in);
  EXPECT_EQ(seen, "half_day");
  EXPECT_EQ(s.Status, "held");
  const auto row = db().QueryOne(ctx_, "SELECT locale FROM checkout_sessions WHERE booking_id = $1", {s.BookingID});
  EXPECT_EQ(row.Get<std::string>(0), "it") << "the establishment's own locale";
  EXPECT_EQ(HoldOf(half).ConvertedBookingID, s.BookingID);

  in = checkout::HoldSession{hold("2026-07-20", "2026-07-22", "FULL"), customer_, pack_.ID, " DE ", "entry-2", nullptr};
  // Three full days, 20 to 22 July, give "multi_day", where the single PM day gave "half_day".
  const auto multi = checkout_->CreateFromHold(ctx_, a_, in);
  EXPECT_EQ(store::GetBooking(ctx_, db(), a_, multi.BookingID).Formula, "multi_day");
  // The session was asked for with " DE ", so the stored value shows that the locale is trimmed
  // and lower-cased.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT locale FROM checkout_sessions WHERE booking_id = $1", {multi.BookingID})
                .Get<std::string>(0),
            "de");
}

// Two acceptances of one offer at the same moment: one checkout, the other refused.
TEST_P(PublicWaitlist, RacingAcceptancesGiveOneCheckout) {
  const auto [id, token] = Offered();
  constexpr int kN = 4;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0, won = 0;
  std::vector<std::string> others;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    // The init capture gives each thread its own copy of the token under a plain variable name, as
    // structured bindings cannot be captured directly before C++20.
    threads.emplace_back([&, token = token] {
      {
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        // Holds the threads back until all four have arrived, so that the calls overlap. The time
        // limit keeps the test from hanging if one never gets here.
        cv.wait_for(lock, 10s, [&] { return ready == kN; });
      }
      try {
        svc_->AcceptByToken(Context::Background(), "sole", token);
        std::lock_guard lock(mu);
        ++won;
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        // Which refusal a loser gets depends on how far the winner has come, so these four are all
        // accepted. Anything else is kept and fails the test.
        if (!errors::Is(e, ErrOfferExpired) && !errors::Is(e, ErrNoActiveOffer) &&
            !errors::Is(e, inventory::ErrHoldNotActive) && !errors::Is(e, store::ErrConflict)) {
          others.push_back(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, and then the vector has an element, so
  // front() is not called on an empty one.
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Count("bookings"), 1);
  EXPECT_EQ(Count("checkout_sessions"), 1);
  EXPECT_EQ(Row(id).Status, "converted");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PublicWaitlist, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::waitlist
