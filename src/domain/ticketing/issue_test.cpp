/*
 * Checks the plain text helpers of tickets, then issues tickets against a database, once for each
 * dialect the store offers to tests. The issuing tests build an input with Entry over a Booking,
 * send it through IssueNow or through the service inside a transaction, and compare the returned
 * ticket, the stored row and the audit entry. Numbers run per day, so call order matters: an
 * expected number depends on the issues that succeeded before it.
 */
#include <set>

#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"

namespace velmora::ticketing {
namespace {

TEST(TicketText, LabelsCodesStatesAndTokens) {
  EXPECT_EQ(NumberLabel(1), "#001");
  EXPECT_EQ(NumberLabel(42), "#042");
  EXPECT_EQ(NumberLabel(1000), "#1000");
  // The cut is at the last slash, so a trailing slash leaves nothing, while the same address
  // without it yields its last segment.
  EXPECT_EQ(NormalizeCode("  https://x.example/g/abc234 / "), "");
  EXPECT_EQ(NormalizeCode("  https://x.example/g/abc234  "), "ABC234");
  EXPECT_EQ(NormalizeCode(" bk-12 "), "BK-12");

  // One ticket changes step by step, so each check shows a condition winning over the earlier
  // ones: an entry ignores NeedsAssignment, EnteredAt beats the kind, and voided beats everything.
  Ticket t;
  t.Kind = "sale";
  EXPECT_EQ(StateOf(t), "assigned");
  t.NeedsAssignment = true;
  EXPECT_EQ(StateOf(t), "unassigned");
  t.Kind = "entry";
  EXPECT_EQ(StateOf(t), "issued");
  t.EnteredAt = kT0;
  EXPECT_EQ(StateOf(t), "entered");
  t.Status = "voided";
  EXPECT_EQ(StateOf(t), "voided");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = NewGateToken();
    ASSERT_EQ(token.size(), 26u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class Issue : public TicketTest {};

TEST_P(Issue, NumbersTheDayAndGivesANumberBackWhenTheSaleRollsBack) {
  auto in = Entry(Booking(db()));
  in.HolderName = "  Anna Rossi ";
  auto first = IssueNow(in);
  EXPECT_EQ(first.TicketNumber, 1);
  EXPECT_EQ(first.Status, "valid");
  EXPECT_EQ(first.HolderName, "Anna Rossi");
  EXPECT_EQ(first.CreatedByUserID, cashier_.UserID);
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.GateToken.size(), 26u);

  // The exception leaves the callback after number 2 was taken, so the rollback drops both ticket
  // and number, and the next issue gets 2 again.
  EXPECT_THROW(store::RunInTx(ctx_, db(),
                              [&](store::Tx& tx) {
                                auto t = svc_->Issue(ctx_, tx, &cashier_, "", scope_, Entry(Booking(tx)));
                                EXPECT_EQ(t.TicketNumber, 2);
                                throw std::runtime_error("payment refused");
                              }),
               std::runtime_error);
  EXPECT_EQ(IssueNow(Entry(Booking(db()))).TicketNumber, 2);
  // Another date has its own count and starts at 1.
  EXPECT_EQ(IssueNow(Entry(Booking(db(), "2026-07-16"), "2026-07-16")).TicketNumber, 1);

  auto stored = store::GetTicket(ctx_, db(), scope_, first.ID);
  EXPECT_EQ(stored.GateToken, first.GateToken);
  auto audit = db().QueryOne(ctx_, "SELECT action, entity_type, diff FROM audit_log WHERE entity_id = $1", {first.ID});
  EXPECT_EQ(audit.Get<std::string>(0), "ticket.issued");
  EXPECT_EQ(audit.Get<std::string>(1), "ticket");
  auto diff = nlohmann::json::parse(audit.Get<std::string>(2));
  EXPECT_EQ(diff["ticket_number"], 1);
  EXPECT_EQ(diff["ticket_date"], "2026-07-15");
  EXPECT_EQ(diff["total_amount"], 1200);
  EXPECT_EQ(diff["payment_method"], "cash");
  EXPECT_FALSE(diff.contains("provisional_spot_id"));
}

TEST_P(Issue, RefusesBadInputAndASecondTicketOfTheBooking) {
  auto booking = Booking(db());
  // Each case spoils one field of a fresh, otherwise valid input, so the message can only come
  // from that field.
  struct Case {
    const char* want;
    std::function<void(IssueInput&)> change;
  } cases[] = {
      {"ticketing: issue: booking, zone and date are required", [](IssueInput& in) { in.BookingID.clear(); }},
      {"ticketing: issue: booking, zone and date are required", [](IssueInput& in) { in.ZoneID.clear(); }},
      {"ticketing: issue: booking, zone and date are required", [](IssueInput& in) { in.Date = {}; }},
      {"ticketing: issue: unknown kind \"pass\"", [](IssueInput& in) { in.Kind = "pass"; }},
      {"ticketing: issue: unknown payment method \"bank_transfer\"",
       [](IssueInput& in) { in.PaymentMethod = "bank_transfer"; }},
      {"ticketing: issue: entry tickets are never assigned", [](IssueInput& in) { in.NeedsAssignment = true; }},
  };
  for (const auto& c : cases) {
    auto in = Entry(booking);
    c.change(in);
    try {
      IssueNow(in);
      ADD_FAILURE() << "issued for " << c.want;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // None of the refusals took a number.
  EXPECT_EQ(IssueNow(Entry(booking)).TicketNumber, 1);
  // The booking already has its ticket, so the insert breaks a unique constraint and surfaces as
  // the number conflict. The number it took is released, hence 2 below.
  ExpectIs([&] { IssueNow(Entry(booking)); }, ErrTicketNumberConflict);
  EXPECT_EQ(IssueNow(Entry(Booking(db()))).TicketNumber, 2);
}

TEST_P(Issue, TodayIsTheEstablishmentsDay) {
  // At 23:30 UTC the establishment is already in the next day, at 21:30 it is not; a date taken in
  // UTC would fail here.
  clock_->Set(*ParseRFC3339("2026-06-30T23:30:00Z"));
  EXPECT_EQ(Today(ctx_, db(), scope_, *clock_), calendar::Date::Parse("2026-07-01"));
  clock_->Set(*ParseRFC3339("2026-06-30T21:30:00Z"));
  EXPECT_EQ(Today(ctx_, db(), scope_, *clock_), calendar::Date::Parse("2026-06-30"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Issue, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
