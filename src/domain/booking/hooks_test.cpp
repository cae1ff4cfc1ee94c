/*
 * Checks the booking service calls that take part in a caller's transaction: giving up a hold, the
 * steps of a renewal and turning a waitlist hold into a booking, and also the requirement check.
 * The tests seed a booking in a given status, make the call, and read back the row, its last audit
 * entry and the events. Time comes from a clock the tests move by hand, so a hold lapses only when
 * a test advances it. The suite runs once for each dialect.
 */
#include <gtest/gtest.h>

#include "domain/booking/online.h"
#include "domain/booking/online_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class Hooks : public OnlineTest {
 protected:
  // The establishment's verifications of the booking, oldest first.
  std::vector<store::RequirementVerification> Verifications(const std::string& booking_id) {
    // The store lists by customer, so the rows of the customer's other bookings are removed before
    // the order is turned round.
    auto all = store::CustomerRequirementVerifications(ctx_, db(), a_, Get(booking_id).CustomerID);
    std::erase_if(all, [&](const auto& v) { return v.BookingID != booking_id; });
    std::reverse(all.begin(), all.end());
    return all;
  }
  // The number of events so far. Tests take it before a call and compare it afterwards to show
  // that the call emitted nothing.
  std::int64_t Events() { return static_cast<std::int64_t>(BookingEvents().size()); }
};

// ---- abandon ----

TEST_P(Hooks, AbandonExpiresTheHoldOnce) {
  auto b = Hold(spots_[0]).Booking;
  auto abandon = [&](const std::string& id) {
    InTx([&](store::Tx& tx) { bookings_->Abandon(ctx_, tx, shopper_, a_, id); });
  };
  abandon(b.ID);
  auto got = Get(b.ID);
  EXPECT_EQ(got.Status, "expired");
  EXPECT_FALSE(got.HoldExpiresAt);
  EXPECT_EQ(SpotRows(b.ID), 0);
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.expired");
  EXPECT_EQ(a.diff["reason"], "abandoned");

  // A repeated call is accepted and changes nothing: neither the version nor the number of events
  // moves, so a caller may safely send it twice.
  const auto events = Events();
  abandon(b.ID);
  EXPECT_EQ(Get(b.ID).Version, got.Version);
  EXPECT_EQ(Events(), events);

  auto confirmed = Seed("confirmed", {spots_[1]});
  // A confirmed booking is refused, not ignored, and the error carries the status the call was
  // trying to reach.
  auto t = FailsWith<TransitionError>([&] { abandon(confirmed.ID); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->To, Status(Status::kExpired));
  errors::ExpectIs([&] { abandon(store::NewID()); }, configerr::ErrConfigNotFound);
}

// ---- renewals ----

TEST_P(Hooks, RenewalHoldIsExtendedOnlyWhileItRuns) {
  auto b = Seed("held", {spots_[0]});
  auto extend = [&](Instant to) {
    InTx([&](store::Tx& tx) { bookings_->ExtendHold(ctx_, tx, shopper_, a_, b.ID, to); });
  };
  // Taken from the seeded copy before the first call, because the audit entry must name the expiry
  // that was replaced.
  const Instant previous = *b.HoldExpiresAt;
  // Earlier but still ahead: the hold is shortened.
  extend(clock_->Now() + minutes(20));
  EXPECT_EQ(Get(b.ID).HoldExpiresAt, clock_->Now() + minutes(20));
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.hold_extended");
  EXPECT_EQ(a.diff["previous_hold_expires_at"], FormatRFC3339(previous));
  EXPECT_EQ(a.diff["renewal"], true);
  EXPECT_EQ(EventTypes().back(), "booking.modified");

  // The hold now ends 20 minutes after the old time, so this step lands one second past it. A new
  // expiry five hours ahead does not revive it.
  clock_->Advance(minutes(20) + seconds(1));
  errors::ExpectIs([&] { extend(clock_->Now() + hours(5)); }, availability::ErrHoldExpired);
  // A confirmed booking fails with a different error: its status rules out the extension, whatever
  // the time.
  auto confirmed = Seed("confirmed", {spots_[1]});
  EXPECT_TRUE(FailsWith<TransitionError>([&] {
    InTx([&](store::Tx& tx) { bookings_->ExtendHold(ctx_, tx, shopper_, a_, confirmed.ID, clock_->Now() + hours(1)); });
  }));
}

TEST_P(Hooks, ConfirmingARenewal) {
  auto confirm = [&](const std::string& id) {
    return InTx([&](store::Tx& tx) { return bookings_->ConfirmRenewal(ctx_, tx, shopper_, a_, id, "ok"); }).Booking;
  };
  auto b = Seed("pending_payment", {spots_[0]});
  EXPECT_EQ(confirm(b.ID).Status, "confirmed");
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.confirmed");
  EXPECT_EQ(a.diff["renewal"], true);

  auto asks = Seed("held", {spots_[1]});
  // With approval required, the same call stops at awaiting_approval instead of confirming, and
  // the audit reason shows that a renewal led there.
  SetPolicy(asks.ID, {{"approval_required", true}});
  EXPECT_EQ(confirm(asks.ID).Status, "awaiting_approval");
  EXPECT_EQ(LastAudit(asks.ID).diff["reason"], "renewal");

  auto gone = Seed("expired", {});
  errors::ExpectIs([&] { confirm(gone.ID); }, availability::ErrHoldExpired);
  // This booking still has the status held and only its time has run out, while the one above is
  // already marked expired. Both must give the same error. The clock is moved last because doing
  // so lapses the other holds too.
  auto lapsed = Seed("held", {spots_[2]});
  clock_->Advance(hours(2));
  errors::ExpectIs([&] { confirm(lapsed.ID); }, availability::ErrHoldExpired);
}

// The end status depends on both the booking's status and whether the holder declined: a declined
// hold is cancelled, a declined pending payment expires, and a hold that simply ran out expires
// with another reason.
TEST_P(Hooks, EndingARenewal) {
  auto end = [&](const std::string& id, bool declined) {
    return InTx([&](store::Tx& tx) {
             return bookings_->EndRenewal(ctx_, tx, shopper_, a_, id, declined, "  non torna  ");
           }).Booking;
  };
  struct Case {
    std::string status;
    bool declined;
    // The reason is the audit entry's and is checked only for expired bookings, so the cancelled
    // row leaves it empty.
    std::string after, reason;
  };
  const std::vector<Case> cases = {
      {"held", true, "cancelled", ""},
      {"pending_payment", true, "expired", "renewal_declined"},
      {"held", false, "expired", "renewal_expired"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.status + (c.declined ? " declined" : ""));
    // A different spot for each row keeps the seeded bookings from competing for the same place.
    auto b = Seed(c.status, {spots_[i]});
    auto got = end(b.ID, c.declined);
    EXPECT_EQ(got.Status, c.after);
    EXPECT_FALSE(got.HoldExpiresAt);
    EXPECT_EQ(SpotRows(b.ID), 0);
    auto a = LastAudit(b.ID);
    if (c.after == "cancelled") {
      EXPECT_EQ(a.action, "booking.cancelled");
      EXPECT_EQ(a.diff["renewal"], "declined");
      EXPECT_EQ(a.diff["settlement"], "none");
      // The text was passed with spaces on both sides and is stored trimmed.
      EXPECT_EQ(got.CancelReason, "non torna");
    } else {
      EXPECT_EQ(a.action, "booking.expired");
      EXPECT_EQ(a.diff["reason"], c.reason);
    }
    // A second end writes nothing.
    const auto events = Events();
    // Calling it again returns the booking at the same version instead of failing.
    EXPECT_EQ(end(b.ID, c.declined).Version, got.Version);
    EXPECT_EQ(Events(), events);
  }
}

// A declined renewal paid with credit gives that credit back, and its history says so.
TEST_P(Hooks, DeclinedRenewalReturnsItsCredit) {
  auto b = Seed("held", {spots_[0]});
  Pay(b.ID, "credit", 3000);
  InTx([&](store::Tx& tx) { bookings_->EndRenewal(ctx_, tx, shopper_, a_, b.ID, true, ""); });
  const auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["refund_credit_part"], 3000);
  EXPECT_EQ(diff["refund_amount"], 3000);
  EXPECT_EQ(diff["settlement"], "credit");
  // Looks at the payments themselves and not just the audit figures: exactly one refund of 3000
  // must exist, made as credit.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund' "
                                "AND method = 'credit' AND amount = 3000",
                          {b.ID})
                .Get<std::int64_t>(0),
            1);
  // The empty reason given above is stored as no reason at all.
  EXPECT_FALSE(Get(b.ID).CancelReason);
}

// Cash taken at the desk on a renewal hold the holder then declines is kept as their credit.
TEST_P(Hooks, DeclinedRenewalKeepsWhatTheDeskTookAsCredit) {
  auto b = Seed("held", {spots_[0]});
  Pay(b.ID, "cash", 500);
  InTx([&](store::Tx& tx) { bookings_->EndRenewal(ctx_, tx, shopper_, a_, b.ID, true, ""); });
  auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["paid_amount"], 500);
  // The 500 was paid in cash but is not handed back as cash: it becomes a credit refund of 500,
  // which brings the paid amount down to 0.
  EXPECT_EQ(diff["credited_amount"], 500);
  EXPECT_EQ(diff["refund_amount"], 500);
  EXPECT_EQ(diff["settlement"], "credit");
  EXPECT_EQ(Get(b.ID).PaidAmount, 0);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund' "
                                "AND method = 'credit' AND amount = 500",
                          {b.ID})
                .Get<std::int64_t>(0),
            1);
}

TEST_P(Hooks, AcceptedTermsAreRecordedWithoutAnEvent) {
  auto b = Seed("pending_payment", {spots_[0]});
  // A locale set beforehand shows that accepting the terms leaves the booking's language alone.
  db().Exec(ctx_, "UPDATE bookings SET locale = 'de' WHERE id = $1", {b.ID});
  const auto events = Events();
  InTx([&](store::Tx& tx) { bookings_->AcceptRenewalTerms(ctx_, tx, shopper_, a_, b.ID, " v3 "); });
  auto got = Get(b.ID);
  EXPECT_EQ(got.TermsVersion, "v3");
  EXPECT_EQ(got.TermsAcceptedAt, clock_->Now());
  EXPECT_EQ(got.Locale, "de");
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.terms_accepted");
  EXPECT_EQ(a.diff["terms_version"], "v3");
  EXPECT_EQ(Events(), events);

  // A blank version is trimmed to nothing and clears the one stored before.
  InTx([&](store::Tx& tx) { bookings_->AcceptRenewalTerms(ctx_, tx, shopper_, a_, b.ID, "  "); });
  EXPECT_FALSE(Get(b.ID).TermsVersion);
  auto confirmed = Seed("confirmed", {spots_[1]});
  auto t = FailsWith<TransitionError>([&] {
    InTx([&](store::Tx& tx) { bookings_->AcceptRenewalTerms(ctx_, tx, shopper_, a_, confirmed.ID, "v3"); });
  });
  ASSERT_TRUE(t);
  // The error names pending_payment as its target, although a successful call leaves the status as
  // it was.
  EXPECT_EQ(t->To, Status(Status::kPendingPayment));
}

// ---- waitlist holds ----

TEST_P(Hooks, HoldItemsBecomeLines) {
  auto zone = AddZone("sand", "zone");
  auto qty = AddZone("deck", "quantity");
  store::Hold h;
  // The spot gives one line. The zone of kind "zone" with quantity 3 gives three lines of 1, while
  // the "quantity" zone gives one line of 3. The item with neither spot nor zone gives none, and
  // the quantity of 0 is raised to 1, which makes six lines from five items.
  h.Items = {store::HoldItem{spots_[0], zone_.ID, "", 1}, store::HoldItem{"", zone.ID, "", 3},
             store::HoldItem{"", qty.ID, "", 3}, store::HoldItem{"", "", store::NewID(), 2},
             store::HoldItem{"", qty.ID, "", 0}};
  auto lines = InTx([&](store::Tx& tx) { return holdBookingLines(ctx_, tx, a_, h, pack_.ID); });
  const std::vector<LineInput> want = {
      {pack_.ID, zone_.ID, spots_[0], 1, {}, {}}, {pack_.ID, zone.ID, "", 1, {}, {}},
      {pack_.ID, zone.ID, "", 1, {}, {}},         {pack_.ID, zone.ID, "", 1, {}, {}},
      {pack_.ID, qty.ID, "", 3, {}, {}},          {pack_.ID, qty.ID, "", 1, {}, {}},
  };
  EXPECT_EQ(lines, want);

  // The only item names neither a spot nor a zone, so no line is left and the hold is refused.
  h.Items = {store::HoldItem{"", "", store::NewID(), 1}};
  EXPECT_EQ(FailingField([&] { InTx([&](store::Tx& tx) { holdBookingLines(ctx_, tx, a_, h, pack_.ID); }); }),
            "hold_id: L'hold non contiene postazioni o zone.");
}

// The refused attempts all come before the one that works. The successful call converts the hold,
// and the hold must still be usable by then, so none of the failures may have consumed it.
TEST_P(Hooks, AWaitlistHoldBecomesAHeldBooking) {
  inventory::HoldInput h;
  h.Channel = "online";
  h.StartsOn = h.EndsOn = D("2026-07-10");
  h.Slots = "FULL";
  h.Items = {store::HoldItem{spots_[0], "", "", 1}};
  auto hold = inventory_->CreateHold(ctx_, &owner_, est(), h);
  auto create = [&](HoldBookingInput in) {
    return InTx([&](store::Tx& tx) { return bookings_->CreateFromHold(ctx_, tx, shopper_, a_, in); });
  };
  const HoldBookingInput in{hold.ID, customer_, pack_.ID, "day", {}};

  // Pointers to members blank one required id at a time. Whichever is missing, the error is
  // reported on hold_id with the same text.
  for (auto edit : {&HoldBookingInput::HoldID, &HoldBookingInput::CustomerID, &HoldBookingInput::PackID}) {
    auto missing = in;
    missing.*edit = "";
    EXPECT_EQ(FailingField([&] { create(missing); }), "hold_id: Hold, cliente e pack obbligatori.");
  }
  auto unknown = in;
  unknown.CustomerID = store::NewID();
  EXPECT_EQ(FailingField([&] { create(unknown); }), "customer_id: Cliente inesistente.");
  auto anonymous = in;
  anonymous.CustomerID = AddCustomer("Neri");
  // The customer row still exists, so this must be refused by its anonymisation mark and not by
  // the lookup.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, anonymous.CustomerID});
  EXPECT_EQ(FailingField([&] { create(anonymous); }), "customer_id: Cliente anonimizzato.");
  auto no_hold = in;
  no_hold.HoldID = store::NewID();
  // An unknown hold is a not-found error, unlike the unknown customer, which is a field error.
  errors::ExpectIs([&] { create(no_hold); }, configerr::ErrConfigNotFound);

  auto got = create(in);
  EXPECT_EQ(got.Booking.Status, "held");
  EXPECT_EQ(got.Booking.Channel, "online");
  EXPECT_EQ(got.Booking.CustomerID, customer_);
  EXPECT_EQ(got.Booking.HoldID, hold.ID);
  // A hold time of zero is the service's ten minutes.
  EXPECT_EQ(got.Booking.HoldExpiresAt, clock_->Now() + minutes(10));
  // One spot on one day takes two rows here, because the hold was made for the slots FULL.
  EXPECT_EQ(SpotRows(got.Booking.ID, "hold"), 2);
  EXPECT_EQ(inventory_->GetHold(ctx_, &owner_, est(), hold.ID).Status, "converted");
  EXPECT_EQ(LastAudit(got.Booking.ID).actor_type, "customer");
  // A converted hold cannot become a second booking.
  EXPECT_ANY_THROW(create(in));
}

// ---- requirement verification ----

TEST_P(Hooks, VerifyingARequirement) {
  auto agreement = AddAgreement({"desk"});
  db().Exec(ctx_, "UPDATE agreements SET requirement = 'Tessera socio' WHERE id = $1", {agreement});
  const auto category = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customer_categories (id, establishment_id, code, name, requirement, created_at, updated_at) "
            "VALUES ($1, $2, 'over65', 'Over 65', 'Documento', $3, $3)",
            {category, a_.ID(), created_});
  // A guest who has already arrived can still be verified. The completed booking further down
  // cannot.
  auto b = Seed("checked_in", {spots_[0]});
  db().Exec(ctx_, "UPDATE bookings SET agreement_id = $1 WHERE id = $2", {agreement, b.ID});
  auto verify = [&](const auth::Principal& p, const std::string& id, VerifyInput in) {
    return bookings_->VerifyRequirement(ctx_, &p, est(), id, std::move(in));
  };

  // The booking's own agreement, checked by a user.
  auto got = verify(owner_, b.ID, VerifyInput{.Note = " visto "});
  EXPECT_EQ(got.Booking.Version, b.Version + 1);
  auto rows = Verifications(b.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AgreementID, agreement);
  EXPECT_EQ(rows[0].Requirement, "Tessera socio");
  EXPECT_EQ(rows[0].Note, "visto");
  EXPECT_EQ(rows[0].VerifiedByUserID, owner_.UserID);
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.modified");
  EXPECT_EQ(a.diff["verification_id"], rows[0].ID);
  EXPECT_EQ(a.diff["customer_category_id"], nullptr);

  // A category alone leaves the agreement out; both join their texts; an API key verifies anonymously.
  verify(api_key_, b.ID, VerifyInput{.CustomerCategoryID = category});
  verify(owner_, b.ID, VerifyInput{.AgreementID = agreement, .CustomerCategoryID = category});
  rows = Verifications(b.ID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[1].AgreementID);
  EXPECT_EQ(rows[1].Requirement, "Documento");
  EXPECT_FALSE(rows[1].VerifiedByUserID);
  // The agreement's text comes first, then the category's.
  EXPECT_EQ(rows[2].Requirement, "Tessera socio · Documento");

  EXPECT_EQ(FailingField([&] { verify(owner_, b.ID, VerifyInput{.Note = std::string(201, 'n')}); }),
            "note: Massimo 200 caratteri.");
  // The booking has no agreement and the input names neither an agreement nor a category, so there
  // is nothing to verify.
  auto plain = Seed("confirmed", {spots_[1]});
  EXPECT_EQ(FailingField([&] { verify(owner_, plain.ID, {}); }),
            "agreement_id: La prenotazione non ha una convenzione da verificare.");
  auto done = Seed("completed", {});
  // An agreement is named on purpose: without it the refusal could come from the missing agreement
  // and not from the status.
  errors::ExpectIs([&] { verify(owner_, done.ID, VerifyInput{.AgreementID = agreement}); }, ErrNotModifiable);
  errors::ExpectIs([&] { verify(viewer_, b.ID, {}); }, auth::ErrForbidden);
  // Still three rows, so none of the refused calls above recorded a verification.
  EXPECT_EQ(Verifications(b.ID).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Hooks, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
