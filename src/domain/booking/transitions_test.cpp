/*
 * Runs the status operations of the booking service once per database dialect and judges each by
 * what it leaves behind: the booking row, its spot allocation rows, the audit diff and the outbox
 * events. A test puts a booking straight into the status it needs, moves the clock where time
 * matters, and calls one operation as a principal with a given role. Refusals are matched by error
 * type, often followed by a check that the row stayed as it was. The operations build on each
 * other's results, so the order of calls inside a test matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/booking/status_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

// The empty subclass gives these tests a suite name of their own, which the instantiation at the
// end binds to the list of dialects.
class Transitions : public StatusTest {};

TEST_P(Transitions, ConfirmMakesTheHoldFirmOnce) {
  auto b = Seed("held", {spots_[0]});
  // The note "chiamato" has eight characters, the note_length expected in the audit diff below.
  // The diff records that a note was given and how long it was, not its text.
  auto got = bookings_->Confirm(ctx_, &api_key_, est(), b.ID, {b.Version, "chiamato"});
  EXPECT_EQ(got.Booking.Status, "confirmed");
  EXPECT_EQ(got.Booking.Version, b.Version + 1);
  EXPECT_EQ(got.Booking.ConfirmedAt, clock_->Now());
  EXPECT_FALSE(got.Booking.HoldExpiresAt);
  // The stay runs from 2026-07-01 to 2026-07-03 and the spot takes two rows a day, hence six. They
  // have to be firm rows in place of the hold rows, not in addition to them, or the spot would be
  // counted twice.
  EXPECT_EQ(SpotRows(b.ID, "booking"), 6);
  EXPECT_EQ(SpotRows(b.ID, "hold"), 0);

  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.confirmed");
  EXPECT_EQ(a.actor_type, "api_key");
  EXPECT_EQ(a.actor_id, api_key_.APIKeyID);
  EXPECT_EQ(a.diff, (nlohmann::json{{"driver", "manual"}, {"note", true}, {"note_length", 8},
                                     {"from_status", "held"}, {"to_status", "confirmed"}}));
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"booking.confirmed"});

  // The version read before is stale now; without one the status table refuses.
  auto stale = FailsWith<configerr::VersionConflictError>(
      [&] { bookings_->Confirm(ctx_, &owner_, est(), b.ID, {b.Version, ""}); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Current(), b.Version + 1);
  auto again = FailsWith<TransitionError>([&] { bookings_->Confirm(ctx_, &owner_, est(), b.ID, {}); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->what(), std::string("booking: invalid status transition confirmed -> confirmed"));
  // Neither refused call may raise the version, or a client that holds the current one would be
  // turned away for nothing.
  EXPECT_EQ(Get(b.ID).Version, b.Version + 1);

  errors::ExpectIs([&] { bookings_->Confirm(ctx_, &owner_, est(), store::NewID(), {}); }, ErrBookingNotFound);
  // The booking is already confirmed here, so getting ErrForbidden instead of a transition error
  // shows that the permission is judged before the status.
  errors::ExpectIs([&] { bookings_->Confirm(ctx_, &viewer_, est(), b.ID, {}); }, auth::ErrForbidden);
}

TEST_P(Transitions, AnOnlineConfirmationPutsWaitingLinesOnSpots) {
  store::Zone z;
  z.ID = store::NewID();
  z.Code = "sand";
  z.AssignmentMode = "zone";
  z.AutoAssign = true;
  z.CreatedAt = z.UpdatedAt = created_;
  store::InsertZone(ctx_, db(), a_, z);
  db().Exec(ctx_,
            "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
            "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'posto', 5, '[]', $4, $5, $5)",
            {store::NewID(), a_.ID(), z.ID, true, created_});
  // The zone's only spot, so the test knows beforehand which one the assignment has to pick.
  auto sand = AddSpot("S1", z.ID);

  // The empty spot id gives a line without a place. The two updates below then turn it into an
  // online booking that waits in the zone.
  auto s = StoreBooking("held", {""});
  const Instant expires = clock_->Now() + std::chrono::hours(1);
  db().Exec(ctx_, "UPDATE bookings SET channel = 'online', hold_expires_at = $1 WHERE id = $2", {expires, s.Booking.ID});
  db().Exec(ctx_, "UPDATE booking_lines SET zone_id = $1 WHERE id = $2", {z.ID, s.Lines[0].ID});
  // The hold is taken by hand with the booking's own dates, slots and line. It names the zone and
  // no spot, and it carries the same expiry as the booking row, so both agree when the
  // confirmation looks at them.
  inventory::AllocateRequest req;
  req.BookingID = s.Booking.ID;
  req.Channel = "online";
  req.StartsOn = s.Booking.StartsOn;
  req.EndsOn = s.Booking.EndsOn;
  req.Slots = s.Booking.Slots;
  req.Kind = "hold";
  req.ExpiresAt = expires;
  req.Lines = {inventory::LineRequest{.LineID = s.Lines[0].ID, .ZoneID = z.ID}};
  inventory_->Allocate(ctx_, db(), a_, req);

  auto got = bookings_->Confirm(ctx_, &owner_, est(), s.Booking.ID, {});
  EXPECT_EQ(got.Booking.Status, "confirmed");
  ASSERT_EQ(got.Lines.size(), 1u);
  EXPECT_EQ(got.Lines[0].AssignmentStatus, "assigned");
  EXPECT_EQ(got.Lines[0].SpotID, sand);
  EXPECT_EQ(SpotRows(s.Booking.ID, "booking"), 6);
  auto ev = db().QueryOne(ctx_, "SELECT CAST(payload AS TEXT) FROM outbox_events WHERE type = 'booking.confirmed'")
                .Get<std::string>(0);
  // The line had no spot before the confirmation, so finding the id in the payload shows that the
  // event is built from the allocation made in this step, not from the lines as first read.
  EXPECT_NE(ev.find(sand), std::string::npos);
}

TEST_P(Transitions, ConfirmingADraftAllocatesItOrLeavesItDraft) {
  // The draft is stored first and occupies nothing, so the confirmed booking can still take the
  // same spot. The two stays share just one day, 2026-07-03, and that is enough to refuse the
  // draft.
  auto taken = Seed("draft", {spots_[0]});
  Seed("confirmed", {spots_[0]}, "2026-07-03", "2026-07-05");
  errors::ExpectIs([&] { bookings_->Confirm(ctx_, &owner_, est(), taken.ID, {}); }, availability::ErrSpotUnavailable);
  EXPECT_EQ(Get(taken.ID).Status, "draft");
  EXPECT_EQ(Get(taken.ID).Version, taken.Version);
  // The draft's first two days were free, yet no row may remain for them: the allocation succeeds
  // for the whole stay or leaves nothing behind.
  EXPECT_EQ(SpotRows(taken.ID), 0);

  auto free = Seed("draft", {spots_[1]});
  auto got = bookings_->Confirm(ctx_, &owner_, est(), free.ID, {});
  EXPECT_EQ(got.Booking.Status, "confirmed");
  EXPECT_EQ(SpotRows(free.ID, "booking"), 6);
  EXPECT_EQ(LastAudit(free.ID).diff["from_status"], "draft");
}

TEST_P(Transitions, LapsedHoldCannotBeConfirmed) {
  auto b = Seed("held", {spots_[0]});
  // Two hours carry the clock past the expiry of the seeded hold. The row still says "held"
  // afterwards, so the refusal rests on comparing the expiry with the clock, not on the status.
  clock_->Advance(std::chrono::hours(2));
  errors::ExpectIs([&] { bookings_->Confirm(ctx_, &owner_, est(), b.ID, {}); }, availability::ErrHoldExpired);
  EXPECT_EQ(Get(b.ID).Status, "held");
  EXPECT_TRUE(Audit(b.ID).empty());
}

TEST_P(Transitions, ApprovalIsAskedOnceThenGivenByAManager) {
  auto b = Seed("held", {spots_[0]});
  SetPolicy(b.ID, {{"approval_required", true}});
  const Instant asked_at = clock_->Now();

  // The owner's right does not skip the step.
  auto got = bookings_->Confirm(ctx_, &owner_, est(), b.ID, {std::nullopt, "ok"});
  EXPECT_EQ(got.Booking.Status, "awaiting_approval");
  // The 72 hours count from the moment of the request and replace the hold's earlier expiry.
  EXPECT_EQ(got.Booking.HoldExpiresAt, asked_at + std::chrono::hours(72));
  // MIN over the allocation rows proves that none kept the shorter expiry. Otherwise the places
  // could lapse while the booking still waits for a decision.
  auto expiry = db().QueryOne(ctx_, "SELECT MIN(expires_at) FROM spot_allocations WHERE booking_id = $1", {b.ID});
  EXPECT_EQ(expiry.Get<Instant>(0), asked_at + std::chrono::hours(72));
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.action, "booking.approval_requested");
  EXPECT_EQ(a.diff, (nlohmann::json{{"from", "held"}, {"reason", "confirm"}, {"note", true}, {"note_length", 2},
                                     {"from_status", "held"}, {"to_status", "awaiting_approval"}}));

  // The cashier is refused in two ways: Confirm is open to the role but the booking still lacks
  // its approval, while Approve is closed to the role altogether.
  errors::ExpectIs([&] { bookings_->Confirm(ctx_, &cashier_, est(), b.ID, {}); }, ErrApprovalRequired);
  errors::ExpectIs([&] { bookings_->Approve(ctx_, &cashier_, est(), b.ID, {}); }, auth::ErrForbidden);

  // Confirm, called by someone who may approve, also serves as the approval. The audit marks it
  // with "approved", which tells it apart from a plain confirmation.
  got = bookings_->Confirm(ctx_, &manager_, est(), b.ID, {});
  EXPECT_EQ(got.Booking.Status, "confirmed");
  EXPECT_EQ(LastAudit(b.ID).diff["approved"], true);
  EXPECT_EQ(SpotRows(b.ID, "booking"), 6);
  // The cashier's two refused calls came between these events and must not have added one of their
  // own.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"booking.approval_requested", "booking.confirmed"}));

  auto twice = FailsWith<TransitionError>([&] { bookings_->Approve(ctx_, &owner_, est(), b.ID, {}); });
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->To, Status(Status::kConfirmed));
}

TEST_P(Transitions, ADraftAwaitingApprovalIsHeldForTheApprovalTime) {
  auto b = Seed("draft", {spots_[0]});
  // Here the requirement comes from the pack instead of the booking's policy, and it is switched
  // on after the booking was stored. The confirmation still has to honour it.
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {true, pack_.ID});
  auto got = bookings_->Confirm(ctx_, &cashier_, est(), b.ID, {});
  EXPECT_EQ(got.Booking.Status, "awaiting_approval");
  EXPECT_EQ(got.Booking.HoldExpiresAt, clock_->Now() + std::chrono::hours(72));
  // A draft has no allocation rows to prolong, so asking for approval must take the places itself,
  // as a hold of six rows. Without them another booking could take the spot before the decision.
  EXPECT_EQ(SpotRows(b.ID, "hold"), 6);
  EXPECT_EQ(LastAudit(b.ID).diff["from"], "draft");

  got = bookings_->Approve(ctx_, &manager_, est(), b.ID, {std::nullopt, "visto"});
  EXPECT_EQ(got.Booking.Status, "confirmed");
  EXPECT_EQ(LastAudit(b.ID).diff, (nlohmann::json{{"driver", "manual"}, {"approved", true}, {"note", true},
                                                  {"note_length", 5}, {"from_status", "awaiting_approval"},
                                                  {"to_status", "confirmed"}}));
}

TEST_P(Transitions, RejectionFreesThePlacesAndKeepsNoNoteText) {
  auto b = Seed("awaiting_approval", {spots_[0]});
  // Rejecting needs less than approving: the cashier, who is refused in Approve, may do it. The
  // note counts twelve characters, the space included.
  auto got = bookings_->Reject(ctx_, &cashier_, est(), b.ID, {std::nullopt, "niente posto"});
  EXPECT_EQ(got.Booking.Status, "rejected");
  EXPECT_FALSE(got.Booking.HoldExpiresAt);
  EXPECT_EQ(SpotRows(b.ID), 0);
  EXPECT_EQ(LastAudit(b.ID).diff, (nlohmann::json{{"note", true}, {"note_length", 12},
                                                  {"from_status", "awaiting_approval"}, {"to_status", "rejected"}}));
  auto ev = db().QueryOne(ctx_, "SELECT CAST(payload AS TEXT) FROM outbox_events WHERE type = 'booking.rejected'").Get<std::string>(0);
  // The allocation rows are gone by now, so the spots and days in the event must have been
  // gathered as the places were freed.
  EXPECT_NE(ev.find(spots_[0]), std::string::npos);
  EXPECT_NE(ev.find("2026-07-02"), std::string::npos);
  // Looks for a word of the note in each place where it could leak: the audit diffs, the event
  // payloads and the internal notes. The sum must be zero.
  auto mentions = db().QueryOne(ctx_,
                                "SELECT (SELECT COUNT(*) FROM audit_log WHERE CAST(diff AS TEXT) LIKE '%niente%') + "
                                "(SELECT COUNT(*) FROM outbox_events WHERE CAST(payload AS TEXT) LIKE '%niente%') + "
                                "(SELECT COUNT(*) FROM bookings WHERE notes_internal LIKE '%niente%')");
  EXPECT_EQ(mentions.Get<std::int64_t>(0), 0);

  auto confirmed = Seed("confirmed", {spots_[1]});
  auto refused = FailsWith<TransitionError>([&] { bookings_->Reject(ctx_, &owner_, est(), confirmed.ID, {}); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->To, Status(Status::kRejected));
}

// A request paid ahead and then refused: what the desk took and the credit spent become the
// customer's credit; an online payment is left to the provider's refund (no gateway here).
TEST_P(Transitions, ARejectedRequestKeepsWhatTheDeskTookAsCredit) {
  // Amounts are in cents: 1000 in cash, 300 in credit and 2000 by card online, together the 3300
  // reported as paid_amount in the diff.
  auto b = Seed("awaiting_approval", {spots_[0]});
  Pay(b.ID, "cash", 1000);
  Pay(b.ID, "credit", 300);
  Pay(b.ID, "card", 2000, "in", "stripe");
  auto got = bookings_->Reject(ctx_, &owner_, est(), b.ID, {});
  EXPECT_EQ(got.Booking.Status, "rejected");
  // The booking's paid amount falls by what became credit, 3300 - 1300 = 2000, which is the online
  // payment still standing.
  EXPECT_EQ(got.Booking.PaidAmount, 2000);
  auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["paid_amount"], 3300);
  EXPECT_EQ(diff["credited_amount"], 1300);
  // Of the 1300 credited, 300 is credit the customer had spent on the booking and now gets back.
  // The other 1000 is the cash, turned into credit.
  EXPECT_EQ(diff["refund_credit_part"], 300);
  EXPECT_FALSE(diff.contains("refund_scheduled"));
  auto rs = db().Query(ctx_,
                       "SELECT method, amount, received_by_user_id FROM payments WHERE booking_id = $1 AND "
                       "direction = 'refund' ORDER BY amount",
                       {b.ID});
  std::vector<std::pair<std::string, Cents>> back;
  std::optional<std::string> by;
  while (auto r = rs.Next()) {
    back.emplace_back(r->Get<std::string>(0), r->Get<Cents>(1));
    // The two refund rows share the method "credit", so the desk's part is recognised by its
    // amount.
    if (r->Get<Cents>(1) == 1000) by = r->Get<std::optional<std::string>>(2);
  }
  EXPECT_EQ(back, (std::vector<std::pair<std::string, Cents>>{{"credit", 300}, {"credit", 1000}}));
  EXPECT_EQ(by, owner_.UserID) << "the desk credit is the rejecting user's";
}

TEST_P(Transitions, CheckInOnlyWithinTheStay) {
  struct Case {
    const char* today;
    // The cases sit on both sides of each end of the stay: the first and the last day are
    // accepted, the day before and the day after are refused.
    bool ok;
  } cases[] = {{"2026-06-30", false}, {"2026-07-01", true}, {"2026-07-03", true}, {"2026-07-04", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    Today("2026-06-01");
    auto b = Seed("confirmed", {spots_[0]});
    Today(c.today);
    if (c.ok) {
      auto got = bookings_->CheckIn(ctx_, &cashier_, est(), b.ID, {});
      EXPECT_EQ(got.Booking.Status, "checked_in");
      EXPECT_EQ(got.Booking.CheckedInAt, clock_->Now());
      EXPECT_EQ(LastAudit(b.ID).diff["day"], c.today);
    } else {
      auto e = FailsWith<OutsidePeriodError>([&] { bookings_->CheckIn(ctx_, &cashier_, est(), b.ID, {}); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->what(), fmt::format("booking: check_in on {} outside the stay 2026-07-01..2026-07-03", c.today));
      EXPECT_TRUE(errors::Is(*e, ErrOutsideStay));
    }
    // All cases use one spot and the same days, so the places must be released before the next
    // round can seed its booking.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      inventory_->Release(ctx_, tx, a_, {b.ID, {}, std::nullopt});
    });
  }
  // The clock still stands at 2026-07-04, outside the stay, yet the error is about the transition:
  // the status is checked before the day.
  auto held = Seed("held", {spots_[1]});
  errors::ExpectIs([&] { bookings_->CheckIn(ctx_, &cashier_, est(), held.ID, {}); }, ErrInvalidTransition);
}

TEST_P(Transitions, NoShowFreesTheStayFromToday) {
  struct Case {
    const char* today;
    // With two rows a day, a no-show on the first day frees all six, on the second it keeps the
    // two of the day gone by, and after the stay nothing is left to free. That last case is still
    // accepted.
    std::int64_t rows_left;  // of six
  } cases[] = {{"2026-07-01", 0}, {"2026-07-02", 2}, {"2026-07-05", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    Today("2026-06-01");
    auto b = Seed("confirmed", {spots_[0]});
    Today(c.today);
    auto got = bookings_->MarkNoShow(ctx_, &cashier_, est(), b.ID, {});
    EXPECT_EQ(got.Booking.Status, "no_show");
    EXPECT_EQ(SpotRows(b.ID), c.rows_left);
    EXPECT_EQ(LastAudit(b.ID).diff["released_from"], c.today);
    // Rows of past days survive a no-show and would block the same spot in the next round.
    db().Exec(ctx_, "DELETE FROM spot_allocations WHERE booking_id = $1", {b.ID});
  }
  auto early = Seed("confirmed", {spots_[1]});
  Today("2026-06-30");
  errors::ExpectIs([&] { bookings_->MarkNoShow(ctx_, &cashier_, est(), early.ID, {}); }, ErrOutsideStay);
  EXPECT_EQ(SpotRows(early.ID), 6);
}

TEST_P(Transitions, NotesAreCheckedThenAppended) {
  auto b = Seed("confirmed", {spots_[0]});
  // A text of nothing but blanks counts as missing, 4001 characters is one over the limit, a
  // control character is refused, and visibility is compared with its case, so "Customer" is not
  // accepted.
  struct Case {
    std::string text, visibility, field;  // field: the refused one, empty when accepted
  } cases[] = {
      {"", "", "text"},
      {"  \t ", "internal", "text"},
      {std::string(4001, 'x'), "", "text"},
      {"ombrellone\nrotto\x07", "internal", "text"},
      {"ok", "Customer", "visibility"},
      {"ok", "public", "visibility"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.visibility);
    // Checked before the permission: the viewer learns about the text first.
    auto v = FailsWith<configerr::ValidationError>(
        [&] { bookings_->AddNote(ctx_, &viewer_, est(), b.ID, {c.text, c.visibility}); });
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Fields().size(), 1u);
    EXPECT_EQ(v->Fields()[0].Field, c.field);
  }

  // 4000 characters of two bytes each.
  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += "è";
  bookings_->AddNote(ctx_, &cashier_, est(), b.ID, {"  prima  ", ""});
  bookings_->AddNote(ctx_, &cashier_, est(), b.ID, {long_text, "internal"});
  auto got = bookings_->AddNote(ctx_, &cashier_, est(), b.ID, {"per il cliente", "customer"});
  // The first note is trimmed and, with an empty visibility, goes to the internal notes. The
  // second follows on a new line, while the customer's note stays in its own field.
  EXPECT_EQ(got.Booking.NotesInternal, "prima\n" + long_text);
  EXPECT_EQ(got.Booking.NotesCustomer, "per il cliente");
  EXPECT_EQ(got.Booking.Status, "confirmed");
  auto a = Audit(b.ID);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].action, "booking.note_added");
  EXPECT_EQ(a[0].diff, (nlohmann::json{{"visibility", "internal"}, {"length", 5}}));
  // The limit counts characters but the audited length counts bytes: 4000 times the two-byte "è"
  // passes the check and is recorded as 8000.
  EXPECT_EQ(a[1].diff["length"], 8000);
  EXPECT_EQ(EventTypes(), std::vector<std::string>(3, "booking.modified"));
}

TEST_P(Transitions, PaymentConfirmsOnlyHeldAndPendingBookings) {
  // This payment is never inserted and has no amount. Its id and provider are what the audit
  // entries below show.
  store::Payment pay;
  pay.ID = store::NewID();
  pay.Provider = "stripe";

  auto held = Seed("pending_payment", {spots_[0]});
  // Without a principal the change is audited as made by "system", as for a payment reported with
  // no user present.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { bookings_->ConfirmFromPayment(ctx_, tx, nullptr, a_, held.ID, pay); });
  EXPECT_EQ(Get(held.ID).Status, "confirmed");
  auto a = LastAudit(held.ID);
  EXPECT_EQ(a.actor_type, "system");
  EXPECT_EQ(a.diff["driver"], "stripe");
  EXPECT_EQ(a.diff["payment_id"], pay.ID);

  // A second payment confirms nothing more.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    bookings_->ConfirmFromPayment(ctx_, tx, &owner_, a_, held.ID, pay);
  });
  // A repeated call is accepted silently instead of throwing, and leaves neither a new version nor
  // a second audit entry.
  EXPECT_EQ(Get(held.ID).Version, held.Version + 1);
  EXPECT_EQ(Audit(held.ID).size(), 1u);

  auto approval = Seed("held", {spots_[1]});
  SetPolicy(approval.ID, {{"approval_required", true}});
  // Being paid does not replace the approval: the booking moves to "awaiting_approval", with
  // "payment" as the reason.
  bookings_->ConfirmFromPayment(ctx_, db(), &owner_, a_, approval.ID, pay);
  EXPECT_EQ(Get(approval.ID).Status, "awaiting_approval");
  a = LastAudit(approval.ID);
  EXPECT_EQ(a.actor_type, "user");
  EXPECT_EQ(a.diff["reason"], "payment");
  EXPECT_EQ(a.diff["driver"], "stripe");

  errors::ExpectIs([&] { bookings_->ConfirmFromPayment(ctx_, db(), nullptr, a_, store::NewID(), pay); },
                   ErrBookingNotFound);
}

// A payment confirms once the guest paid their deposit, where the part has one; a deposit of 0, or
// one left above the part, asks the whole part.
TEST_P(Transitions, PaymentConfirmsOnTheDepositOrElseTheWholePart) {
  store::Payment pay;
  pay.ID = store::NewID();
  pay.Provider = "stripe";
  struct Case {
    const char* name;
    Cents deposit, paid;
    bool confirms;
  };
  const Case cases[] = {
      {"short of the deposit", 3000, 2999, false}, {"the deposit", 3000, 3000, true},
      {"no deposit, part paid", 0, 3000, false},   {"no deposit, all paid", 0, 10000, true},
      {"a deposit above the total", 12000, 10000, true},
  };
  // Each case gets its own day, because the bookings share a spot and stay on it once seeded.
  const char* days[] = {"2026-08-01", "2026-08-02", "2026-08-03", "2026-08-04", "2026-08-05"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = Seed("pending_payment", {spots_[0]}, days[i], days[i]);
    // The decision compares amounts stored on the booking, so they are set there directly. With a
    // total of 10000, a deposit of 12000 could never be reached within the price, and 10000 paid
    // is enough.
    db().Exec(ctx_, "UPDATE bookings SET total_amount = 10000, deposit_due = $1, paid_amount = $2 WHERE id = $3",
              {c.deposit, c.paid, b.ID});
    bookings_->ConfirmFromPayment(ctx_, db(), nullptr, a_, b.ID, pay);
    // Too small a payment is no error: the call returns and the booking keeps waiting.
    EXPECT_EQ(Get(b.ID).Status, c.confirms ? "confirmed" : "pending_payment");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Transitions, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
