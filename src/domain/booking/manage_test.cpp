/*
 * Drives a customer's changes and cancellations through the booking service, in each test dialect.
 * Where a deadline matters, the booking is made on an early day and today is then moved, because
 * the rules count the days left until the first day. Results are checked in the returned value,
 * the stored booking and its last audit entry. Money going back to a card is asked of a stub port,
 * while credit refunds show up as rows in the payments table.
 */
#include <gtest/gtest.h>

#include "domain/booking/online_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

// Provider refunds for up to cap of what each cancellation asks.
class CappedRefunds : public CancelRefunds {
 public:
  explicit CappedRefunds(Cents cap) : cap_(cap) {}
  // Logs the request before applying the cap, so asked holds the full amount even where less is
  // reserved. When nothing is left to reserve it returns an empty result, otherwise the capped
  // amount under one fixed id.
  ReservedRefund ReserveCancellationRefund(const Context&, store::Querier&, const store::EstablishmentScope&,
                                           const store::Booking&, Cents amount, std::string_view reason,
                                           const std::optional<std::string>&) const override {
    asked.emplace_back(amount, std::string(reason));
    if (std::min(amount, cap_) <= 0) return {};
    return {std::min(amount, cap_), {"rr-1"}};
  }
  // Mutable because the method that fills it is const; the entries stay until a test clears them.
  mutable std::vector<std::pair<Cents, std::string>> asked;

 private:
  Cents cap_;
};

// Fixture that acts as one customer, shopper_, on bookings of a_, so a test states only the
// booking, the input and the expected version.
class Manage : public OnlineTest {
 protected:
  // A confirmed desk booking of one day on the spot, with the policy's rules.
  store::Booking Confirmed(const std::string& spot, const nlohmann::json& rules, const char* day = "2026-07-10") {
    auto in = Request(spot, day, day);
    in.Status = Status::kConfirmed;
    auto b = bookings_->Create(ctx_, &owner_, est(), in).Booking;
    SetPolicy(b.ID, rules);
    // Read again because SetPolicy runs after Create returned its copy; callers compare against
    // the row as it stands now.
    return Get(b.ID);
  }

  ChangeResult Modify(const store::Booking& b, PatchInput in, std::optional<std::int64_t> expected = std::nullopt) {
    return bookings_->ModifyAsCustomer(ctx_, shopper_, a_, b.ID, expected, in);
  }
  CancelResult CancelIt(const std::string& id, CancelInput in) {
    return bookings_->CancelAsCustomer(ctx_, shopper_, a_, id, in);
  }
  // The booking's refund rows that the store's payments wrote: method and amount.
  std::vector<std::pair<std::string, Cents>> Refunds(const std::string& id) {
    std::vector<std::pair<std::string, Cents>> out;
    // Sorted by amount so that comparing with a fixed list does not depend on the order of
    // insertion.
    auto rs = db().Query(ctx_, "SELECT method, amount FROM payments WHERE booking_id = $1 AND direction = 'refund' ORDER BY amount",
                         {id});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), r->Get<Cents>(1));
    return out;
  }

  // The tier is picked by the days left: 10 days before falls under the 7-day tier and gives 50
  // percent, so 20000 paid gives back 10000; 3 days before falls under the last tier and gives
  // nothing.
  const nlohmann::json tiers_ = {{"cancellation",
                                  {{{"until_days_before", 30}, {"refund_percent", 100}},
                                   {{"until_days_before", 7}, {"refund_percent", 50}},
                                   {{"until_days_before", 0}, {"refund_percent", 0}}}}};
};

TEST_P(Manage, ChangesOnlyWithinTheModificationDeadline) {
  const nlohmann::json three = {{"modification", {{"allowed_until_days_before", 3}}}};
  struct Case {
    const char* today;
    std::optional<const char*> moved_to;  // new first and last day
    bool allowed;
  };
  // The deadline is inclusive: with a three-day rule and a first day of 10 July, 7 July passes and
  // 8 July fails. The last two rows start from a booking far enough away, so only the new first
  // day decides: from 1 July, 3 July is two days off and 5 July is four.
  const std::vector<Case> cases = {
      {"2026-07-07", std::nullopt, true},   // three days before
      {"2026-07-08", std::nullopt, false},  // two days before
      {"2026-07-01", "2026-07-03", false},  // the new first day is too close
      {"2026-07-01", "2026-07-05", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.today);
    // Creation happens on the same early day for each case; today moves to the case's day only
    // afterwards, so the deadline is tested at the time of the change.
    Today("2026-06-20");
    // Bookings of earlier cases stay in the table, so the spots rotate to keep cases from
    // competing for the same spot and day.
    auto b = Confirmed(spots_[i % spots_.size()], three, i < 2 ? "2026-07-10" : "2026-07-20");
    Today(c.today);
    PatchInput in;
    in.NotesCustomer = "ciao";
    if (c.moved_to) in.StartsOn = in.EndsOn = D(*c.moved_to);
    if (!c.allowed) {
      auto v = FailsWith<policy::ViolationError>([&] { Modify(b, in); });
      ASSERT_TRUE(v);
      ASSERT_EQ(v->Violations().size(), 1u);
      EXPECT_EQ(v->Violations()[0].Code, "modification_not_allowed");
      // An unchanged version shows that the refused change left the row alone.
      EXPECT_EQ(Get(b.ID).Version, b.Version);
      continue;
    }
    // Passes the current version here, so a matching expected version is seen to be accepted.
    auto got = Modify(b, in, b.Version);
    EXPECT_TRUE(got.Applied);
    EXPECT_EQ(got.Detail.Booking.NotesCustomer, "ciao");
    if (c.moved_to) {
      EXPECT_EQ(got.Detail.Booking.StartsOn, D(*c.moved_to));
    }
    auto a = LastAudit(b.ID);
    EXPECT_EQ(a.action, "booking.modified");
    EXPECT_EQ(a.diff["by"], "customer");
    EXPECT_EQ(a.actor_type, "customer");
  }
}

TEST_P(Manage, RefusedWithoutARuleOrInTheWrongStatus) {
  Today("2026-06-20");
  auto plain = Confirmed(spots_[0], nlohmann::json::object());
  PatchInput in;
  in.NotesCustomer = "x";
  // A policy without a modification rule refuses the change; it does not mean that there is no
  // deadline.
  auto v = FailsWith<policy::ViolationError>([&] { Modify(plain, in); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Violations()[0].Code, "modification_not_allowed");

  // With zero days required the deadline cannot be the cause, so the refusals below come from the
  // status and the season pass flag.
  const nlohmann::json open = {{"modification", {{"allowed_until_days_before", 0}}}};
  auto held = Seed("held", {spots_[1]}, "2026-07-10", "2026-07-10");
  SetPolicy(held.ID, open);
  errors::ExpectIs([&] { Modify(held, in); }, ErrNotModifiable);
  auto pass = Confirmed(spots_[2], open);
  // Set straight in the table, which leaves a confirmed booking that differs from a changeable one
  // by this flag alone.
  db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass.ID});
  errors::ExpectIs([&] { Modify(pass, in); }, ErrNotModifiable);
  // A stale version is refused before anything else.
  errors::ExpectIs([&] { Modify(Get(plain.ID), in, plain.Version + 5); }, configerr::ErrVersionConflict);
}

// The customer's patch reaches only the customer's fields: what staff set stays as it was.
TEST_P(Manage, TheCustomerCannotChangeWhatStaffOwn) {
  Today("2026-06-20");
  auto b = Confirmed(spots_[0], {{"modification", {{"allowed_until_days_before", 0}}}});
  const std::string other = AddCustomer("Verdi");
  PatchInput in;
  in.CustomerID = other;
  in.NotesInternal = "sconto a voce";
  // The one permitted field in this patch. It must go through, which shows that the other fields
  // are dropped quietly and the request is not refused as a whole.
  in.NotesCustomer = "  due lettini  ";
  in.AgreementID = store::NewID();
  in.Group.GroupName = "Scuola";
  in.Group.PartnerID = store::NewID();
  in.Group.PartyAdults = 40;
  in.Force = true;
  auto got = Modify(b, in).Detail.Booking;
  EXPECT_EQ(got.CustomerID, b.CustomerID);
  EXPECT_EQ(got.NotesInternal, b.NotesInternal);
  EXPECT_EQ(got.NotesCustomer, "due lettini");
  EXPECT_EQ(got.AgreementID, b.AgreementID);
  EXPECT_EQ(got.PartnerID, b.PartnerID);
  EXPECT_EQ(got.GroupName, "");
  EXPECT_EQ(got.PartyAdults, b.PartyAdults);
  auto diff = LastAudit(b.ID).diff;
  // Dropped fields must leave no trace in the audit either, or it would report changes that never
  // took place.
  EXPECT_FALSE(diff.contains("customer_changed"));
  EXPECT_FALSE(diff.contains("agreement_changed"));
  EXPECT_FALSE(diff.contains("forced"));
}

TEST_P(Manage, ADryRunChangeWritesNothing) {
  Today("2026-06-20");
  auto b = Confirmed(spots_[0], {{"modification", {{"allowed_until_days_before", 0}}}});
  PatchInput in;
  in.NotesCustomer = "forse";
  in.DryRun = true;
  auto got = Modify(b, in);
  EXPECT_FALSE(got.Applied);
  // Checked on the stored row, since the returned detail may show the change as it would have
  // been.
  EXPECT_EQ(Get(b.ID).Version, b.Version);
  EXPECT_EQ(Get(b.ID).NotesCustomer, "");
}

// Pays the same amount in each case and cancels at different distances from the first day, first
// as a preview and then for real; both must give the same refund.
TEST_P(Manage, CancellationRefundFollowsTheTiers) {
  struct Case {
    const char* today;
    std::string settlement;
    Cents amount;
    std::string as;
  };
  // 200.00 paid by card, first day 2026-07-20.
  const std::vector<Case> cases = {
      {"2026-07-10", "policy", 10000, "refund"},  // 10 days before
      {"2026-06-19", "", 20000, "refund"},        // 31 days before
      {"2026-07-17", "refund", 0, "refund"},      // 3 days before; "refund" is not the customer's to ask
      {"2026-07-10", "credit", 10000, "credit"},
  };
  // Far above the largest refund here, 20000, so the cap plays no part.
  auto refunds = std::make_shared<CappedRefunds>(1'000'000);
  bookings_->SetCancelRefunds(refunds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.today + (" " + c.settlement));
    Today("2026-06-01");
    auto b = Seed("confirmed", {spots_[i % spots_.size()]}, "2026-07-20", "2026-07-20");
    SetPolicy(b.ID, tiers_);
    Pay(b.ID, "card", 20000);
    Today(c.today);
    // The port is shared by all the cases, so its log is emptied before each one.
    refunds->asked.clear();

    CancelInput in;
    in.Settlement = c.settlement;
    in.RefundAmount = 5;  // a customer cannot name an amount
    in.DryRun = true;
    auto preview = CancelIt(b.ID, in);
    EXPECT_FALSE(preview.Applied);
    EXPECT_EQ(preview.Refund.Amount, c.amount);
    // The preview left the booking confirmed, which is also what lets the real cancellation below
    // go ahead.
    EXPECT_EQ(Get(b.ID).Status, "confirmed");

    in.DryRun = false;
    auto got = CancelIt(b.ID, in);
    EXPECT_TRUE(got.Applied);
    EXPECT_EQ(got.Detail.Booking.Status, "cancelled");
    EXPECT_EQ(got.Refund.Amount, c.amount);
    EXPECT_EQ(got.Refund.As, c.as);
    EXPECT_EQ(SpotRows(b.ID), 0);
    auto a = LastAudit(b.ID);
    EXPECT_EQ(a.action, "booking.cancelled");
    EXPECT_EQ(a.diff["by"], "customer");
    // The audit holds the settlement that was applied: an empty one and "refund" are both written
    // as "policy".
    EXPECT_EQ(a.diff["settlement"], c.settlement == "credit" ? "credit" : "policy");
    // Three outcomes: credit is written at once as a refund row and bypasses the port; card money
    // is reserved through the port, with no refund row yet; a zero refund does neither.
    if (c.as == "credit") {
      ASSERT_TRUE(got.Recorded);
      EXPECT_EQ(a.diff["refund_recorded"], true);
      EXPECT_EQ(Refunds(b.ID), (std::vector<std::pair<std::string, Cents>>{{"credit", c.amount}}));
      EXPECT_TRUE(refunds->asked.empty());
    } else if (c.amount > 0) {
      EXPECT_EQ(refunds->asked, (std::vector<std::pair<Cents, std::string>>{{c.amount, "customer_cancellation"}}));
      EXPECT_EQ(got.RefundReserved, c.amount);
      EXPECT_EQ(a.diff["refund_reserved"], c.amount);
      EXPECT_TRUE(Refunds(b.ID).empty());
    } else {
      EXPECT_TRUE(refunds->asked.empty());
      EXPECT_FALSE(got.Recorded);
    }
  }
}

// 60.00 paid with credit and 40.00 by card, half given back: the card money first, the rest as
// credit; without a refund port the money part is left due.
TEST_P(Manage, CreditPaidPartGoesBackAsCredit) {
  Today("2026-06-01");
  auto b = Seed("confirmed", {spots_[0]}, "2026-07-20", "2026-07-20");
  SetPolicy(b.ID, {{"cancellation", {{{"until_days_before", 0}, {"refund_percent", 50}}}}});
  Pay(b.ID, "credit", 6000);
  Pay(b.ID, "card", 4000);
  auto got = CancelIt(b.ID, CancelInput{});
  // Half of the 10000 paid is 5000; the card covers 4000 of it, which leaves 1000 for credit.
  EXPECT_EQ(got.Refund.Amount, 5000);
  ASSERT_TRUE(got.Recorded);
  EXPECT_EQ(got.Recorded->Amount, 1000);
  EXPECT_EQ(got.RefundDue, 4000);
  auto diff = LastAudit(b.ID).diff;
  EXPECT_EQ(diff["refund_credit_part"], 1000);
  EXPECT_EQ(diff["refund_due"], 4000);
  // The 4000 still due is no refund row, so only the credit part is listed.
  EXPECT_EQ(Refunds(b.ID), (std::vector<std::pair<std::string, Cents>>{{"credit", 1000}}));
}

TEST_P(Manage, WhenTheCustomerMayCancel) {
  Today("2026-06-01");
  auto b = Seed("confirmed", {spots_[0]}, "2026-07-20", "2026-07-22");
  // The second day of a three-day stay: cancellation closes after the first day, however much of
  // the stay is left.
  Today("2026-07-21");
  auto v = FailsWith<policy::ViolationError>([&] { CancelIt(b.ID, CancelInput{.DryRun = true}); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Violations()[0].Code, "cancellation_closed");
  // The real cancellation is refused like the preview.
  errors::ExpectIs([&] { CancelIt(b.ID, CancelInput{}); }, policy::ErrViolation);
  // On the first day itself it still may.
  Today("2026-07-20");
  std::string reason(1200, 'r');
  // The two blanks are trimmed before the cut, so all 1000 characters kept are letters of the
  // reason.
  auto got = CancelIt(b.ID, CancelInput{.Reason = "  " + reason});
  EXPECT_EQ(got.Detail.Booking.CancelReason, reason.substr(0, 1000));

  Today("2026-06-01");
  auto held = Seed("held", {spots_[1]}, "2026-07-20", "2026-07-20");
  // Refused for its status and not for the blank reason, since the booking awaiting approval below
  // is cancelled with the same one.
  auto t = FailsWith<TransitionError>([&] { CancelIt(held.ID, CancelInput{.Reason = "   "}); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->To, Status(Status::kCancelled));
  auto waiting = Seed("awaiting_approval", {spots_[2]}, "2026-07-20", "2026-07-20");
  got = CancelIt(waiting.ID, CancelInput{.Reason = "   "});
  EXPECT_EQ(got.Detail.Booking.Status, "cancelled");
  // A reason made of blanks is empty after trimming and is stored as no reason at all.
  EXPECT_FALSE(got.Detail.Booking.CancelReason);
  // A stale version on a preview is refused too, and nothing is written.
  auto stale = Seed("confirmed", {spots_[0]}, "2026-07-01", "2026-07-01");
  errors::ExpectIs([&] { CancelIt(stale.ID, CancelInput{.ExpectedVersion = stale.Version + 1, .DryRun = true}); },
                   configerr::ErrVersionConflict);
  EXPECT_TRUE(Audit(stale.ID).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Manage, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
