/*
 * Runs check-in against a real test database in each dialect: the outcomes and errors of a scan,
 * the codes a manual gate accepts in addition, and several gates racing for one ticket. Tickets
 * are issued through the fixture, and the audit log is counted to prove that an admission is
 * recorded once.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"
#include "store/errors.h"
#include "store/tickets.h"

namespace velmora::ticketing {
namespace {

class CheckIn : public TicketTest {
 protected:
  std::string Outcome(const std::string& code, bool manual = false) {
    return svc_->CheckIn(ctx_, &cashier_, "10.0.0.2", scope_.ID(), code, manual).Outcome;
  }
  // Counts the admissions recorded for one ticket; refused scans must leave this number unchanged.
  std::int64_t EnteredAudits(const std::string& id) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE entity_id = $1 AND action = 'ticket.entered'", {id})
        .Get<std::int64_t>(0);
  }
};

TEST_P(CheckIn, AdmitsOnceOnItsDayAndAnswersEveryRefusalWithTheTicket) {
  auto t = IssueNow(Entry(Booking(db())));
  auto lower = t.GateToken;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A lower-case token inside a URL, with a leading blank, must still resolve to the ticket.
  auto first = svc_->CheckIn(ctx_, &cashier_, "10.0.0.2", scope_.ID(), " https://gate.example/t/" + lower, false);
  EXPECT_EQ(first.Outcome, "admitted");
  EXPECT_EQ(first.View.State, "entered");
  EXPECT_EQ(first.View.Ticket.EnteredByUserID, cashier_.UserID);
  // Issuing leaves version 1 and the entry raises it to 2.
  EXPECT_EQ(first.View.Ticket.Version, 2);
  EXPECT_EQ(Outcome(t.GateToken), "already_entered");
  EXPECT_EQ(EnteredAudits(t.ID), 1);

  auto tomorrow = IssueNow(Entry(Booking(db(), "2026-07-16"), "2026-07-16"));
  EXPECT_EQ(Outcome(tomorrow.GateToken), "wrong_date");
  auto voided = IssueNow(Entry(Booking(db())));
  voided.Status = "voided";
  voided.VoidedAt = kT0;
  ASSERT_TRUE(store::UpdateTicketVersioned(ctx_, db(), scope_, voided, 1));
  EXPECT_EQ(Outcome(voided.GateToken), "voided");
  // The ticket itself is valid here; the cancelled booking alone makes the gate answer voided.
  auto cancelled = IssueNow(Entry(Booking(db(), "2026-07-15", "cancelled")));
  EXPECT_EQ(Outcome(cancelled.GateToken), "voided");
  EXPECT_FALSE(store::GetTicket(ctx_, db(), scope_, cancelled.ID).EnteredAt);

  auto sale = Entry(Booking(db()));
  sale.Kind = "sale";
  auto sold = IssueNow(sale);
  ExpectIs([&] { Outcome(sold.GateToken); }, configerr::ErrValidationFailed);
  // Nothing is left of this input after normalization, so it fails before any lookup.
  ExpectIs([&] { Outcome("  / "); }, configerr::ErrValidationFailed);
  ExpectIs([&] { svc_->CheckIn(ctx_, nullptr, "", scope_.ID(), t.GateToken, false); }, auth::ErrUnauthenticated);
}

TEST_P(CheckIn, TypedNumbersAndBookingCodesOnlyAtAManualGate) {
  auto booking = Booking(db());
  auto t = IssueNow(Entry(booking));
  auto code = db().QueryOne(ctx_, "SELECT code FROM bookings WHERE id = $1", {booking}).Get<std::string>(0);
  for (const char* typed : {"#1", "1", "+1"}) ExpectIs([&] { Outcome(typed); }, ErrTicketNotFound);
  ExpectIs([&] { Outcome(code); }, ErrTicketNotFound);
  // "#0" is not above zero and "#1234567" has seven digits, so both fall through to the booking
  // code lookup; "#2" is a valid number that no ticket of the day carries.
  for (const char* miss : {"#0", "#1234567", "#2"}) ExpectIs([&] { Outcome(miss, true); }, ErrTicketNotFound);
  EXPECT_EQ(Outcome("#1", true), "admitted");
  // The booking code leads to the same ticket that "#1" has just admitted.
  EXPECT_EQ(Outcome(code, true), "already_entered");
  EXPECT_EQ(EnteredAudits(t.ID), 1);
  auto audit = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 AND action = 'ticket.entered'",
                             {t.ID});
  EXPECT_EQ(nlohmann::json::parse(audit.Get<std::string>(0))["manual"], true);
}

TEST_P(CheckIn, TwoGatesScanningAtOnceAdmitOnce) {
  auto t = IssueNow(Entry(Booking(db())));
  std::atomic<int> admitted = 0, entered = 0;
  std::vector<std::thread> gates;
  for (int g = 0; g < 4; ++g)
    gates.emplace_back([&] {
      // A busy database is an expected result of the race, so the scan is repeated; another error,
      // or a busy one after attempt 200, fails the test and ends the thread.
      for (int attempt = 0;; ++attempt) {
        try {
          auto outcome = Outcome(t.GateToken);
          (outcome == "admitted" ? admitted : entered)++;
          return;
        } catch (const std::exception& e) {
          if (!errors::Is(e, store::ErrBusy) || attempt > 200) {
            ADD_FAILURE() << e.what();
            return;
          }
        }
      }
    });
  for (auto& g : gates) g.join();
  EXPECT_EQ(admitted.load(), 1);
  // Of four gates one admits, so the other three must be told the ticket is already in.
  EXPECT_EQ(entered.load(), 3);
  EXPECT_EQ(EnteredAudits(t.ID), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CheckIn, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
