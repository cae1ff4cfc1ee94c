/*
 * Runs quotes against a real test store and compares totals, conflicts and refusals. The fixture
 * can occupy a spot by inserting an allocation row directly, and small text helpers turn conflicts
 * into strings that are easy to compare. Each test starts from the fixture's standard request and
 * changes the fields it is about.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "store/date.h"
#include "errors/testing.h"

namespace velmora::booking {
namespace {

using testing::D;
using Fields = std::vector<configerr::FieldError>;

class QuoteTest : public testing::BookingTest {
 protected:
  // Another booking's row on the spot.
  void Take(const std::string& spot, const char* day, const char* slot) {
    // A whole booking is stored first so that the allocation row can point at a real booking and
    // line.
    auto taker = StoreBooking("confirmed", {spot});
    db().Exec(ctx_,
              "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
              "booking_line_id, created_at) VALUES ($1, $2, $3, $4, $5, 'booking', $6, $7, $8)",
              {store::NewID(), a_.ID(), spot, D(day), std::string(slot), taker.Booking.ID, taker.Lines[0].ID, created_});
  }

  // Without a principal the owner asks, so tests name one only when the caller matters.
  booking::Quote Run(CreateInput in, const auth::Principal* p = nullptr) {
    return bookings_->Quote(ctx_, p ? p : &owner_, est(), std::move(in));
  }

  // Gives the field errors that a quote is refused with, so a test can compare field names and
  // messages together.
  Fields Refusal(CreateInput in) {
    return pricingcfg::FieldsOf([&] { Run(std::move(in)); });
  }
};

// "spot zone day slot reason" of each conflict, for readable failures (a taken spot names no zone).
std::vector<std::string> Texts(const std::vector<availability::Conflict>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    // Spot and pool ids are joined without a separator because the expected texts carry only one
    // of them.
    out.push_back(c.SpotID + c.PoolID + " " + c.ZoneID + " " + c.Date.String() + " " +
                  std::string(calendar::SlotText(c.Slot)) + " " + c.Reason);
  }
  return out;
}

std::string Taken(const std::string& spot, const char* day, const char* slot) {
  // The two spaces after the spot stand around the empty zone; with one space less no text would
  // match.
  return spot + "  " + day + " " + slot + " " + std::string(availability::ReasonSpotUnavailable);
}

TEST_P(QuoteTest, PricesAndReportsConflictsWithoutWriting) {
  Take(spots_[0], "2026-07-10", "PM");
  // Counted after Take, so the rows it adds are part of the baseline and any difference at the end
  // comes from the quotes.
  const auto before = std::vector<std::int64_t>{Count("bookings"), Count("booking_lines"), Count("spot_allocations"),
                                                Count("audit_log"), Count("outbox_events")};

  auto in = Request(spots_[0]);
  // The spot is already taken on the 10th, yet a draft must report nothing, as Quote returns
  // before the conflict check.
  in.Status = "draft";
  auto draft = Run(in);
  EXPECT_EQ(draft.Result.Breakdown.Total, 2500);
  EXPECT_TRUE(draft.Conflicts.empty());

  in.Status = "confirmed";
  auto confirmed = Run(in);
  // Status must not touch the price: the breakdown is the same for the draft and the confirmed
  // request.
  EXPECT_EQ(confirmed.Result.Breakdown, draft.Result.Breakdown);
  EXPECT_EQ(Texts(confirmed.Conflicts), (std::vector<std::string>{Taken(spots_[0], "2026-07-10", "PM")}));

  // A panel hold already holds its places: nothing is looked at.
  in.HoldID = store::NewID();
  EXPECT_TRUE(Run(in).Conflicts.empty());

  EXPECT_EQ((std::vector<std::int64_t>{Count("bookings"), Count("booking_lines"), Count("spot_allocations"),
                                       Count("audit_log"), Count("outbox_events")}),
            before);
}

TEST_P(QuoteTest, SplitLinesAreCheckedSegmentBySegment) {
  // A1 is taken on the 12th, but the line is on A2 then; A2 is taken on the 12th; A3, the second
  // line's spot, on the 10th.
  Take(spots_[0], "2026-07-12", "AM");
  Take(spots_[1], "2026-07-12", "AM");
  Take(spots_[2], "2026-07-10", "PM");
  auto in = Request(spots_[0], "2026-07-10", "2026-07-12");
  // The segments meet without a gap: the first spot on the 10th and 11th, the second on the 12th.
  in.Lines[0].Segments = {{spots_[0], D("2026-07-10"), D("2026-07-11")}, {spots_[1], D("2026-07-12"), D("2026-07-12")}};
  in.Lines.push_back(LineInput{pack_.ID, "", spots_[2], 1, {}, {}});
  auto q = Run(in);
  // Two lines over three days, both ends included, at 2500 a day: 15000. Splitting the first line
  // adds nothing to the price.
  EXPECT_EQ(q.Result.Breakdown.Total, 2 * 3 * 2500);
  // The first spot's row on the 12th must be missing here, since the line has left it by then.
  // Conflicts follow the order of the lines.
  EXPECT_EQ(Texts(q.Conflicts), (std::vector<std::string>{Taken(spots_[1], "2026-07-12", "AM"),
                                                           Taken(spots_[2], "2026-07-10", "PM")}));
}

TEST_P(QuoteTest, PricesForTheCallerAndTheCustomer) {
  // An API key always quotes on the "api" channel, whatever the request names.
  pricingcfg::RuleInput api;
  api.SeasonID = season_;
  api.Name = "API";
  api.TargetType = "pack";
  api.Stage = "base";
  api.Priority = 10;
  api.TargetIDs = {pack_.ID};
  api.Conditions.Channels = {"api"};
  api.Action.Type = "set";
  api.Action.Amount = 9900;
  // The rule sets the pack's base price to 9900 on the "api" channel only, so the total shows
  // which channel a quote was priced on.
  pricing_->CreateRule(ctx_, &owner_, "", est(), api);
  // The same request is sent twice and only the principal differs.
  EXPECT_EQ(Run(Request(spots_[0])).Result.Breakdown.Total, 2500);
  EXPECT_EQ(Run(Request(spots_[0]), &api_key_).Result.Breakdown.Total, 9900);

  // The customer's own agreement (20 % off) when the request names none, also for new-customer data.
  auto agreement = AddAgreement({});
  auto in = Request(spots_[0]);
  in.CustomerID = AddCustomer("Bianchi", agreement);
  // 20 % off 2500 leaves 2000.
  EXPECT_EQ(Run(in).Result.Breakdown.Total, 2000);
  // Quote looks at the new-customer data only when there is no customer id, so the id has to go
  // first.
  in.CustomerID.clear();
  in.Customer = customer::Input{.FirstName = "Anna", .LastName = "Neri", .AgreementID = agreement};
  EXPECT_EQ(Run(in).Result.Breakdown.Total, 2000);

  // Policy violations come back inside the answer.
  policy::Rules rules;
  rules.MaxLeadTimeDays = 10;
  AddPolicy("Vicino", 1, true, rules);
  auto late = Run(Request(spots_[0]));
  // The total is still the full 2500: a violation neither stops the quote nor changes its price.
  EXPECT_EQ(late.Result.Breakdown.Total, 2500);
  ASSERT_EQ(late.Result.Violations.size(), 1u);
  EXPECT_EQ(late.Result.Violations[0].Code, policy::CodeLeadTimeTooLong);
}

TEST_P(QuoteTest, Refusals) {
  auto unknown = Request(spots_[0]);
  // A fresh id matches no stored customer, so the lookup fails and comes back as an error on the
  // request's field.
  unknown.CustomerID = store::NewID();
  EXPECT_EQ(Refusal(unknown), (Fields{{"customer_id", "Cliente inesistente."}}));

  auto long_hold = Request(spots_[0]);
  // One hour over the limit of 24.
  long_hold.HoldTTL = std::chrono::hours(25);
  EXPECT_EQ(Refusal(long_hold), (Fields{{"hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore)."}}));

  auto draft_split = Request(spots_[0], "2026-07-10", "2026-07-11");
  draft_split.Status = "draft";
  // The two segments cover both days exactly, which leaves the draft status as the reason for the
  // refusal.
  draft_split.Lines[0].Segments = {{spots_[0], D("2026-07-10"), D("2026-07-10")},
                                   {spots_[1], D("2026-07-11"), D("2026-07-11")}};
  EXPECT_EQ(Refusal(draft_split), (Fields{{"lines[0].segments", "Una bozza non può avere segmenti."}}));

  auto bad_line = Request(store::NewID());
  EXPECT_EQ(Refusal(bad_line), (Fields{{"lines[0].spot_id", "Postazione inesistente."}}));

  // A copy of the key, so the shared fixture key keeps its scopes. Without "bookings.read" the
  // quote stops at authorization, with an error that is not a field error.
  auto writer_only = api_key_;
  writer_only.Scopes = {"customers.read"};
  errors::ExpectIs([&] { Run(Request(spots_[0]), &writer_only); }, auth::ErrForbidden);
}

INSTANTIATE_TEST_SUITE_P(Dialects, QuoteTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
