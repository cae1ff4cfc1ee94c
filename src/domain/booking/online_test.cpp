/*
 * Runs the checkout steps through the booking service against a test database and checks what they
 * leave behind: the returned booking, the allocation rows, the last audit entry and the events.
 * Bookings are held through the service, or seeded when a test needs another status, and each step
 * then runs in its own transaction. Time comes from a clock the tests move by hand, so a hold
 * lapses exactly when a test says so. Refusals are checked by error type or by field and message.
 * The suite is repeated for each value of store::TestDialects().
 */
#include <gtest/gtest.h>

#include "domain/booking/online_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class Online : public OnlineTest {};

TEST_P(Online, ChannelsOfTheHold) {
  struct Case {
    // An empty error means the hold must succeed with the stored channel; otherwise the error is
    // compared as "field: message".
    std::string channel, stored, error;
  };
  const std::vector<Case> cases = {
      {"", "online", ""},
      {"api", "api", ""},
      {"desk", "", "channel: Canale non ammesso per la prenotazione online."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.channel);
    // Each case takes its own spot, since the holds made by earlier cases are still in place.
    auto in = OnlineRequest(spots_[i]);
    in.Channel = c.channel;
    if (!c.error.empty()) {
      EXPECT_EQ(FailingField([&] { Hold(in); }), c.error);
      continue;
    }
    EXPECT_EQ(Hold(in).Booking.Channel, c.stored);
  }
}

// Whatever the public request names, the hold is the placeholder customer's plain held booking.
TEST_P(Online, TheHoldKeepsNothingOnlyStaffMaySet) {
  auto in = OnlineRequest(spots_[0]);
  in.CustomerID = customer_;
  in.Status = Status::kConfirmed;
  in.NotesInternal = "vip";
  in.NotesCustomer = "  ombrellone vicino al mare  ";
  // Fresh ids with no season or booking behind them; the hold must go through without them.
  in.SeasonID = store::NewID();
  in.RenewalOfBookingID = store::NewID();
  in.IsSeasonPass = true;
  in.Group.GroupName = "Gita";
  in.Force = true;
  const Instant at = clock_->Now();
  auto got = Hold(in);
  const auto& b = got.Booking;
  EXPECT_EQ(b.Status, "held");
  EXPECT_NE(b.CustomerID, customer_);
  EXPECT_EQ(b.NotesInternal, "");
  EXPECT_EQ(b.NotesCustomer, "ombrellone vicino al mare");
  EXPECT_FALSE(b.RenewalOfBookingID);
  EXPECT_FALSE(b.IsSeasonPass);
  EXPECT_EQ(b.GroupName, "");
  // The ten minutes count from the clock, which stands still during the call.
  EXPECT_EQ(b.HoldExpiresAt, at + minutes(10));
  // One full-day line on one spot for one day makes two allocation rows.
  EXPECT_EQ(SpotRows(b.ID, "hold"), 2);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"booking.created", "booking.held"}));
  // The placeholder serves every hold until the customer gives their details.
  EXPECT_EQ(Hold(spots_[1]).Booking.CustomerID, b.CustomerID);
}

TEST_P(Online, CustomerNotesHoldAThousandCharacters) {
  std::string longest(1000, 'x');
  auto in = OnlineRequest(spots_[0]);
  // 1002 characters as sent, 1000 after trimming: the limit applies to the trimmed text.
  in.NotesCustomer = " " + longest + " ";
  auto b = Hold(in).Booking;
  EXPECT_EQ(b.NotesCustomer, longest);
  in = OnlineRequest(spots_[1]);
  // The added letter is the 1001st character, and one over the limit is enough to fail.
  in.NotesCustomer = longest + "è";
  EXPECT_EQ(FailingField([&] { Hold(in); }), "notes: Al massimo 1000 caratteri.");

  auto details = Details();
  details.NotesCustomer = longest + "y";
  EXPECT_EQ(FailingField([&] { Attach(b.ID, details); }), "notes: Al massimo 1000 caratteri.");
  details.NotesCustomer = "prima riga\nseconda\x1b[0m";
  EXPECT_EQ(FailingField([&] { Attach(b.ID, details); }), "notes: Il testo contiene caratteri non ammessi.");
  details.NotesCustomer = "";
  // An empty note clears the one given with the hold.
  EXPECT_EQ(Attach(b.ID, details).Booking.NotesCustomer, "");
}

TEST_P(Online, AttachingTheCustomerRecordsTermsAndCustomer) {
  auto b = Hold(spots_[0]).Booking;
  const std::string placeholder = b.CustomerID;
  // Moves away from the time of the hold, so TermsAcceptedAt below can match only the moment of
  // the attach.
  clock_->Advance(minutes(2));
  auto details = Details();
  // Blank rather than empty, and still expected to be stored as no locale.
  details.Locale = "  ";
  details.NotesCustomer = " arrivo tardi ";
  auto got = Attach(b.ID, details).Booking;
  EXPECT_NE(got.CustomerID, placeholder);
  EXPECT_EQ(got.NotesCustomer, "arrivo tardi");
  EXPECT_EQ(got.TermsVersion, "2026-1");
  EXPECT_FALSE(got.Locale);
  EXPECT_EQ(got.TermsAcceptedAt, clock_->Now());
  EXPECT_EQ(got.TotalAmount, b.TotalAmount);
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.customer_attached");
  EXPECT_EQ(a.actor_type, "customer");
  // Nothing was priced again: no totals.
  EXPECT_EQ(a.diff, (nlohmann::json{{"customer_attached", true},
                                     {"terms_version", "2026-1"},
                                     {"marketing_consent", false},
                                     {"notes", true}}));
  EXPECT_EQ(EventTypes().back(), "booking.modified");

  // A second attach updates the customer the first one made.
  details.Customer.Phone = "+39 333 1234567";
  // Sent without a version this time, the attach clears the earlier "2026-1" instead of keeping
  // it, while an acceptance time is still recorded.
  details.TermsVersion = "";
  auto again = Attach(b.ID, details).Booking;
  EXPECT_EQ(again.CustomerID, got.CustomerID);
  EXPECT_FALSE(again.TermsVersion);
  EXPECT_TRUE(again.TermsAcceptedAt);
}

TEST_P(Online, OnlyARunningHoldTakesTheCustomer) {
  auto lapsed = Hold(spots_[0]).Booking;
  // One second past the end and no expiry job has run. The status is still held afterwards, so the
  // refusal comes from the time alone.
  clock_->Set(*lapsed.HoldExpiresAt + seconds(1));
  errors::ExpectIs([&] { Attach(lapsed.ID, Details()); }, availability::ErrHoldExpired);
  EXPECT_EQ(Get(lapsed.ID).Status, "held");

  auto confirmed = Seed("confirmed", {spots_[1]});
  // A wrong status fails differently from a lapsed hold: the error names confirmed as the current
  // status and held as the one the step needs.
  auto t = FailsWith<TransitionError>([&] { Attach(confirmed.ID, Details()); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->From, Status(Status::kConfirmed));
  EXPECT_EQ(t->To, Status(Status::kHeld));
}

TEST_P(Online, PromoCodeOnAttach) {
  AddPromo("ESTATE", std::nullopt, 0);
  AddPromo("ALTRO", std::nullopt, 0);
  auto b = Hold(spots_[0]).Booking;

  auto details = Details();
  // Lower case and surrounding blanks must still find "ESTATE".
  details.PromoCode = " estate ";
  auto got = Attach(b.ID, details).Booking;
  EXPECT_EQ(PromoUses("ESTATE"), 1);
  // The code takes ten percent off: a total of 5000 would become 4500.
  EXPECT_EQ(got.TotalAmount, b.TotalAmount * 9 / 10);
  auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["promo_code_applied"], true);
  EXPECT_EQ(diff["previous_total"], b.TotalAmount);
  EXPECT_EQ(diff["new_total"], got.TotalAmount);

  // The same code again, in other letters, changes nothing.
  details.PromoCode = "Estate";
  Attach(b.ID, details);
  EXPECT_EQ(PromoUses("ESTATE"), 1);
  EXPECT_FALSE(LastAudit(b.ID).diff.contains("promo_code_applied"));

  // A second, different code is a conflict even though it is valid by itself, and its counter
  // stays at zero.
  details.PromoCode = "ALTRO";
  errors::ExpectIs([&] { Attach(b.ID, details); }, configerr::ErrConfigConflict);
  EXPECT_EQ(PromoUses("ALTRO"), 0);

  auto other = Hold(spots_[1]).Booking;
  details.PromoCode = "NESSUNO";
  EXPECT_EQ(FailingField([&] { Attach(other.ID, details); }), "promo_code: Codice promozionale inesistente.");
  // One use allowed and one already made, so the code is exhausted from the start.
  AddPromo("FINITO", 1, 1);
  details.PromoCode = "FINITO";
  EXPECT_EQ(FailingField([&] { Attach(other.ID, details); }), "promo_code: Codice promozionale esaurito.");
  // The failed attaches must not leave a new customer on the booking. The variable b is the copy
  // taken at the hold, so its CustomerID is still the shared placeholder.
  EXPECT_EQ(Get(other.ID).CustomerID, b.CustomerID);
}

TEST_P(Online, EmptyExtrasReplaceTheBookingsAndReprice) {
  auto b = Hold(spots_[0]).Booking;
  auto details = Details();
  // The flag with an empty Extras list means remove them all, and it forces a new price even
  // without a promo code.
  details.ExtrasSet = true;
  auto got = Attach(b.ID, details);
  EXPECT_TRUE(got.Extras.empty());
  auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["previous_total"], b.TotalAmount);
  EXPECT_EQ(diff["new_total"], got.Booking.TotalAmount);
  // The places stay held for the same hold.
  EXPECT_EQ(SpotRows(b.ID, "hold"), 2);
  EXPECT_EQ(got.Booking.HoldExpiresAt, b.HoldExpiresAt);
}

TEST_P(Online, StartingThePaymentStretchesTheHoldUpToHalfAnHour) {
  auto b = Hold(spots_[0]).Booking;
  auto start = [&](Instant until) {
    return InTx([&](store::Tx& tx) { return bookings_->StartPayment(ctx_, tx, shopper_, a_, b.ID, until); }).Booking;
  };
  const Instant at = clock_->Now();
  // Before the current end: the hold is not shortened.
  auto got = start(at + minutes(1));
  EXPECT_EQ(got.Status, "pending_payment");
  EXPECT_EQ(got.HoldExpiresAt, b.HoldExpiresAt);
  EXPECT_EQ(LastAudit(b.ID).diff["retry"], false);

  // The booking is already in pending_payment, so this call is a retry, and the two hours asked
  // for are cut to thirty minutes.
  got = start(at + hours(2));
  EXPECT_EQ(got.HoldExpiresAt, at + minutes(30));
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.payment_started");
  EXPECT_EQ(a.diff["retry"], true);
  EXPECT_EQ(a.diff["hold_expires_at"], FormatRFC3339(at + minutes(30)));
  // MIN would expose a single allocation row left at the old end of ten minutes.
  auto expiry = db().QueryOne(ctx_, "SELECT MIN(expires_at) FROM spot_allocations WHERE booking_id = $1", {b.ID});
  EXPECT_EQ(expiry.Get<Instant>(0), at + minutes(30));

  // One minute past the extended end; asking for a later until does not revive the hold.
  clock_->Set(at + minutes(31));
  errors::ExpectIs([&] { start(at + hours(1)); }, availability::ErrHoldExpired);
  auto confirmed = Seed("confirmed", {spots_[1]});
  auto t = FailsWith<TransitionError>([&] {
    InTx([&](store::Tx& tx) { bookings_->StartPayment(ctx_, tx, shopper_, a_, confirmed.ID, at + hours(1)); });
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->To, Status(Status::kPendingPayment));
}

TEST_P(Online, ConfirmingWithNothingToPay) {
  auto confirm = [&](const std::string& id) {
    return InTx([&](store::Tx& tx) { return bookings_->ConfirmWithoutPayment(ctx_, tx, shopper_, a_, id); }).Booking;
  };
  auto b = Hold(spots_[0]).Booking;
  auto got = confirm(b.ID);
  EXPECT_EQ(got.Status, "confirmed");
  // Confirming removes the end of the hold and turns both allocation rows from hold to booking.
  EXPECT_FALSE(got.HoldExpiresAt);
  EXPECT_EQ(SpotRows(b.ID, "booking"), 2);
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.confirmed");
  EXPECT_EQ(a.diff["channel"], "online");
  EXPECT_EQ(a.diff["settlement"], "manual");
  // A second confirmation is refused, not ignored, because the booking is no longer held.
  auto t = FailsWith<TransitionError>([&] { confirm(b.ID); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->To, Status(Status::kConfirmed));

  // A pack that needs approval waits for it, its places held for the approval time.
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {true, pack_.ID});
  auto asks = Hold(spots_[1]).Booking;
  got = confirm(asks.ID);
  EXPECT_EQ(got.Status, "awaiting_approval");
  // The 72 hours of approval time count from the confirm call and replace the ten-minute hold.
  EXPECT_EQ(got.HoldExpiresAt, clock_->Now() + hours(72));
  EXPECT_EQ(SpotRows(asks.ID, "hold"), 2);
  a = LastAudit(asks.ID);
  EXPECT_EQ(a.action, "booking.approval_requested");
  // ConfirmWithoutPayment itself supplies only channel and settlement; the two statuses are added
  // on the way to the audit entry.
  EXPECT_EQ(a.diff, (nlohmann::json{{"channel", "online"}, {"settlement", "manual"},
                                     {"from_status", "held"}, {"to_status", "awaiting_approval"}}));
  EXPECT_EQ(EventTypes().back(), "booking.approval_requested");

  auto lapsed = Hold(spots_[2]).Booking;
  // Set exactly to the end, not past it: a hold runs only while its end is strictly later than
  // now.
  clock_->Set(*lapsed.HoldExpiresAt);
  errors::ExpectIs([&] { confirm(lapsed.ID); }, availability::ErrHoldExpired);
}

// An online line waiting in a zone that assigns places gets a spot when the booking is confirmed.
TEST_P(Online, ConfirmedZoneLinesGetTheirSpots) {
  auto z = AddZone("sand", "zone", true);
  db().Exec(ctx_,
            "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
            "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'posto', 10, '[]', $4, $5, $5)",
            {store::NewID(), a_.ID(), z.ID, true, created_});
  // The only spot in the zone, so the test can tell which one will be assigned.
  const auto sand = AddSpot("S1", z.ID);
  auto in = OnlineRequest("");
  // Names the zone and leaves the spot empty, so the held line has no place of its own yet.
  in.Lines = {LineInput{pack_.ID, z.ID, "", 1, {}, {}}};
  auto b = Hold(in);
  ASSERT_EQ(b.Lines.size(), 1u);
  EXPECT_FALSE(b.Lines[0].SpotID);

  auto got = InTx([&](store::Tx& tx) { return bookings_->ConfirmWithoutPayment(ctx_, tx, shopper_, a_, b.Booking.ID); });
  ASSERT_EQ(got.Lines.size(), 1u);
  EXPECT_EQ(got.Lines[0].SpotID, sand);
  EXPECT_EQ(got.Lines[0].AssignmentStatus, "assigned");
  auto events = BookingEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "booking.confirmed");
  // The event must carry the spot chosen during the confirmation, which the hold did not know.
  EXPECT_EQ(events.back().second["spot_ids"], nlohmann::json::array({sand}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Online, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
