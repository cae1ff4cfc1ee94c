/*
 * Checks the mapping between API bookings and service records in both directions. Inward tests
 * hand small values to the mapping functions and compare the result, or collect the field errors
 * through Refusal. The detail and change tests start from SampleDetail and alter the members a
 * case needs; AsJSON then turns an answer into JSON, so that omitted members can be checked too.
 * The policy snapshots kept by the mapping live as long as the process, so tests run in one
 * process share them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/policy/resolve.h"
#include "http/admin/bookings.h"
#include "http/admin/kit.h"
#include "http/admin/refund_requests.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
using configerr::FieldError;
using nlohmann::json;

// Runs f and returns the fields it was refused with. An empty result normally means f did not
// throw; an exception of another type is not caught and fails the test.
std::vector<FieldError> Refusal(auto&& f) {
  try {
    f();
  } catch (const configerr::ValidationError& v) {
    return v.Fields();
  }
  return {};
}

// Goes through Encode and parses the text again, so a test sees the members a client would get and
// can tell an absent one from an empty one.
json AsJSON(const auto& v) { return json::parse(Encode(v)); }

TEST(PartnerShare, ReadsEachTypeAndRefusesWithOneFieldError) {
  struct Case {
    std::string type;
    std::optional<std::int64_t> amount;
    std::optional<std::string> percent;
    std::optional<std::int64_t> value;  // none: refused
    FieldError refusal;
  };
  // The "none" row carries an amount of 500 and a percent of "5", yet expects 0: a type reads only
  // its own member. "Full" is refused because types are matched by exact case.
  const std::vector<Case> cases = {
      {"none", 500, "5", 0, {}},
      {"full", std::nullopt, std::nullopt, 0, {}},
      {"amount", 0, std::nullopt, 0, {}},  // the service checks the range
      {"amount", -300, std::nullopt, -300, {}},
      {"amount", std::nullopt, std::nullopt, std::nullopt, {"partner_share.amount", "Campo obbligatorio."}},
      {"percent", std::nullopt, "12.50", 1250, {}},
      {"percent", std::nullopt, "15", 1500, {}},
      {"percent", std::nullopt, "0.25", 25, {}},
      {"percent", std::nullopt, "-5", -500, {}},
      {"percent", std::nullopt, "7.000000000", 700, {}},
      {"percent", std::nullopt, std::nullopt, std::nullopt, {"partner_share.percent", "Campo obbligatorio."}},
      {"Full", std::nullopt, std::nullopt, std::nullopt, {"partner_share.type", "Usa none, full, percent o amount."}},
      {"", std::nullopt, std::nullopt, std::nullopt, {"partner_share.type", "Usa none, full, percent o amount."}},
  };
  for (const auto& c : cases) {
    api::BookingPartnerShare share{c.amount, c.percent, api::BookingPartnerShareType(c.type)};
    if (c.value) {
      auto got = bkShareFromAPI(share);
      ASSERT_TRUE(got) << c.type;
      EXPECT_EQ(*got, (booking::PartnerShareInput{c.type, *c.value})) << c.type << " " << c.percent.value_or("");
    } else {
      EXPECT_EQ(Refusal([&] { bkShareFromAPI(share); }), std::vector<FieldError>{c.refusal}) << c.type;
    }
  }
  EXPECT_FALSE(bkShareFromAPI(std::nullopt));
  // The texts break different rules: too many decimals, no digits, nothing before or after the
  // dot, an exponent, a blank, a plus, a misplaced minus and ten decimals. The last differs from
  // "7.000000000" above, which has nine and is accepted.
  for (const char* bad : {"12.345", "abc", ".5", "5.", "1e2", " 5", "+5", "5-", "1.2345678901"}) {
    api::BookingPartnerShare share{std::nullopt, bad, api::BookingPartnerShareType("percent")};
    EXPECT_EQ(Refusal([&] { bkShareFromAPI(share); }),
              (std::vector<FieldError>{{"partner_share.percent", "Percentuale non valida (al massimo due decimali)."}}))
        << bad;
  }
}

// The numbers cover the places where padding and trimming could go wrong: 5 must be "0.05", not
// "0.5", and 1000 must be "10", not "1". Each text is also read back to the number it came from.
TEST(PartnerShare, StoredPercentWrittenAsShortestDecimal) {
  for (auto [bp, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {1250, "12.5"}, {700, "7"}, {25, "0.25"}, {1000, "10"}, {10000, "100"}, {5, "0.05"}, {-500, "-5"}}) {
    EXPECT_EQ(PercentText(bp), text);
    EXPECT_EQ(PercentBasisPoints(text), bp) << text;
  }
}

TEST(UUIDParams, ReportsOnlyPresentBadValuesTogether) {
  // Absent and empty values pass, as do the four spellings of an id: hyphenated in capitals, in
  // braces, after the urn prefix and as 32 plain digits.
  EXPECT_NO_THROW(uuidParams({{"agreement_id", std::nullopt},
                              {"partner_id", ""},
                              {"a", "0190A3B4-1C2D-7E8F-9A0B-1C2D3E4F5A6B"},
                              {"b", "{0190a3b4-1c2d-7e8f-9a0b-1c2d3e4f5a6b}"},
                              {"c", "urn:uuid:0190a3b4-1c2d-7e8f-9a0b-1c2d3e4f5a6b"},
                              {"d", "0190a3b41c2d7e8f9a0b1c2d3e4f5a6b"}}));
  // Two bad values give two errors in the order of the parameters, in one throw; the empty
  // partner_id between them adds none.
  EXPECT_EQ(Refusal([] { uuidParams({{"agreement_id", "42"}, {"partner_id", ""}, {"x", "0190a3b4-1c2d"}}); }),
            (std::vector<FieldError>{{"agreement_id", "Identificativo non valido."}, {"x", "Identificativo non valido."}}));
}

TEST(CreateBody, DefaultsAndHoldTimes) {
  api::BookingCreate b;
  b.starts_on = b.ends_on = Date::Parse("2026-07-10");
  b.slots = api::Slots("FULL");
  b.formula = api::Formula("day");
  // The first line leaves quantity unset and the second sends 0, to show that only the unset one
  // becomes 1.
  b.lines = {api::BookingLineInput{}, api::BookingLineInput{}};
  b.lines[1].quantity = 0;
  b.lines[1].segments = {{Date::Parse("2026-07-10"), "s1", Date::Parse("2026-07-10")}};
  b.partner_share = api::BookingPartnerShare{std::nullopt, std::nullopt, api::BookingPartnerShareType("bogus")};

  auto in = bkCreateFromAPI(b);  // the group members play no part here
  EXPECT_EQ(in.Lines[0].Quantity, 1);
  EXPECT_EQ(in.Lines[1].Quantity, 0);
  EXPECT_EQ(in.Lines[1].Segments, (std::vector<booking::SegmentInput>{{"s1", b.starts_on, b.ends_on}}));
  // With hold_ttl_seconds unset the duration stays zero, which is a different value from the -1 ns
  // given for 0 or less below.
  EXPECT_EQ(in.HoldTTL, Duration::zero());
  EXPECT_FALSE(in.Customer);
  EXPECT_EQ(in.Status.String(), "");
  EXPECT_FALSE(Refusal([&] { bkCreateAffiliation(in, b); }).empty()) << "the create refuses what the quote ignored";

  // 600 seconds are 10 minutes, 0 and -5 both become -1 ns, and 90000 seconds, more than a day,
  // pass without being capped here.
  for (auto [secs, want] : std::vector<std::pair<int, Duration>>{
           {600, std::chrono::minutes(10)}, {0, Duration(-1)}, {-5, Duration(-1)}, {90000, std::chrono::seconds(90000)}}) {
    b.hold_ttl_seconds = secs;
    EXPECT_EQ(bkCreateFromAPI(b).HoldTTL, want) << secs;
  }
}

TEST(CreateBody, InlineCustomerLeavesCategoriesOut) {
  api::CustomerInput c;
  c.last_name = "Bianchi";
  c.email = "B@example.com";
  c.category_ids = std::vector<std::string>{"cat"};
  auto in = bkCustomerInput(c);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->LastName, "Bianchi");
  EXPECT_EQ(in->Email, "B@example.com") << "normalising is the customer service's";
  EXPECT_FALSE(in->CategoryIDs);
  EXPECT_FALSE(bkCustomerInput(std::nullopt));
}

TEST(DisplayName, TrimsEachPart) {
  // Trimming only the joined text would leave three blanks between these names, which is why each
  // part is trimmed before joining.
  EXPECT_EQ(bkDisplayName("  Anna ", " Rossi"), "Rossi Anna");
  EXPECT_EQ(bkDisplayName("", "Rossi"), "Rossi");
  EXPECT_EQ(bkDisplayName("Anna", ""), "Anna");
  EXPECT_EQ(bkDisplayName(" ", " "), "");
}

// A confirmed booking with one spot line that changes spot midway, one pool line, extras of the
// line and of the booking, a payment and three history entries.
booking::Detail SampleDetail() {
  booking::Detail d;
  auto& b = d.Booking;
  b.ID = "b1";
  b.Code = "SOLE-2026-0001";
  b.CustomerID = "c1";
  b.Channel = "desk";
  b.Status = "confirmed";
  b.StartsOn = Date::Parse("2026-07-01");
  b.EndsOn = Date::Parse("2026-07-04");
  b.Slots = calendar::Slots("FULL");
  b.Formula = "multi_day";
  b.TotalAmount = 5000;
  b.PaidAmount = 2000;
  b.Version = 3;
  b.PriceSnapshot = store::JSON(R"({"total": 5000, "currency": "EUR", "lines": []})");
  // Not valid JSON, so a detail built from the sample takes the fallback in ParsePolicy unless a
  // test replaces the snapshot.
  b.PolicySnapshot = store::JSON("not json");
  b.PartnerID = "p1";
  b.PartnerShareType = "percent";
  b.PartnerShareValue = 1000;
  d.Customer.ID = "c1";
  d.Customer.FirstName = " Anna ";
  d.Customer.LastName = "Rossi";
  d.Customer.Version = 0;
  d.Lines = {store::BookingLine{.ID = "l1", .PackID = "pk", .ZoneID = "z", .SpotID = "s1", .AssignmentStatus = "assigned"},
             store::BookingLine{.ID = "l2", .PackID = "pk", .ZoneID = "z", .AssignmentStatus = "not_applicable"}};
  // x1 belongs to line l2 and x2 names no line, so they must end up in different lists. Neither
  // sets a quantity.
  d.Extras = {store::BookingLineExtra{.ID = "x1", .BookingLineID = "l2", .ExtraID = "e1", .Total = 300},
              store::BookingLineExtra{.ID = "x2", .ExtraID = "e2", .Total = 100}};
  // Four days of two slots give eight allocations, on s1 for days 1 and 2 and on s2 for days 3 and
  // 4.
  for (int day = 1; day <= 4; ++day)
    for (const char* slot : {"AM", "PM"})
      d.SpotAllocations.push_back({.SpotID = day <= 2 ? "s1" : "s2", .Date = Date::Parse(fmt::format("2026-07-0{}", day)),
                                   .Slot = slot, .Kind = "booking", .BookingID = "b1", .BookingLineID = "l1"});
  d.PoolAllocations = {{.PoolID = "pool", .Date = Date::Parse("2026-07-01"), .Slot = "AM", .Kind = "booking",
                        .Quantity = 2, .BookingLineID = "l2"}};
  d.Payments = {store::Payment{.ID = "pay", .BookingID = "b1", .Provider = "manual", .Method = "cash",
                               .Direction = "in", .Amount = 2000, .Status = "succeeded"}};
  // The diffs are an object with a member, an empty object and an array; just the first yields
  // details. The last two entries leave ActorID unset.
  d.History = {store::AuditEntry{.ActorType = "user", .ActorID = "u1", .Action = "booking.created",
                                 .Diff = store::JSON(R"({"code":"SOLE-2026-0001"})")},
               store::AuditEntry{.ActorType = "system", .Action = "booking.touched", .Diff = store::JSON("{}")},
               store::AuditEntry{.ActorType = "user", .Action = "booking.noted", .Diff = store::JSON("[1]")}};
  // s2 here and e2 below have entries with empty text, so they test that an empty label or code is
  // left out, not only a missing one.
  d.SpotLabels = {{"s1", "A1"}, {"s2", ""}};
  d.PackCodes = {{"pk", "std"}};
  d.ExtraCodes = {{"e1", "telo"}, {"e2", ""}};
  return d;
}

TEST(Detail, MembersFromTheServiceRecord) {
  auto j = AsJSON(BookingDetailToAPI(SampleDetail()));

  EXPECT_EQ(j["balance_due"], 3000);
  EXPECT_EQ(j["customer"]["display_name"], "Rossi Anna");
  EXPECT_EQ(j["customer"]["version"], 1);
  EXPECT_FALSE(j["customer"].contains("category_ids"));
  // The expected list is taken from the booking service, so a change of its transitions does not
  // break this comparison. The emptiness check stops two empty lists from counting as a match.
  json next = json::array();
  for (const auto& s : booking::Status("confirmed").NextStatuses()) next.push_back(s.String());
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(j["next_statuses"], next);
  EXPECT_EQ(j["price_snapshot"]["total"], 5000);
  EXPECT_FALSE(j.contains("price_current"));
  EXPECT_FALSE(j["policy_snapshot"].contains("policy_id")) << "a damaged snapshot shows empty rules";
  EXPECT_TRUE(j["policy_snapshot"].contains("rules"));
  EXPECT_FALSE(j.contains("promo_code"));
  EXPECT_FALSE(j.contains("test"));
  EXPECT_FALSE(j.contains("refunds"));

  const auto& l1 = j["lines"][0];
  EXPECT_EQ(l1["pack_code"], "std");
  EXPECT_EQ(l1["spot_label"], "A1");
  EXPECT_EQ(l1["extras"], json::array());
  // Eight allocations fold into two runs of days. The second has no spot_label because the label
  // of s2 is empty.
  EXPECT_EQ(l1["segments"], json::parse(R"([
      {"spot_id":"s1","starts_on":"2026-07-01","ends_on":"2026-07-02","spot_label":"A1"},
      {"spot_id":"s2","starts_on":"2026-07-03","ends_on":"2026-07-04"}])"));
  const auto& l2 = j["lines"][1];
  EXPECT_FALSE(l2.contains("spot_id"));
  EXPECT_FALSE(l2.contains("segments")) << "a pool line has no segments";
  EXPECT_EQ(l2["extras"], json::parse(R"([{"id":"x1","booking_line_id":"l2","extra_id":"e1","extra_code":"telo",
                                           "quantity":1,"total":300}])"));
  EXPECT_EQ(j["extras"], json::parse(R"([{"id":"x2","extra_id":"e2","quantity":1,"total":100}])"));

  // Eight spot allocations and then one pool allocation, which is why index 8 below is the pool's.
  ASSERT_EQ(j["allocations"].size(), 9u);
  EXPECT_EQ(j["allocations"][8], json::parse(R"({"booking_line_id":"l2","date":"2026-07-01","slot":"AM",
                                                 "kind":"booking","pool_id":"pool","quantity":2})"));
  EXPECT_EQ(j["payments"][0]["booking_code"], "SOLE-2026-0001");
  EXPECT_FALSE(j["payments"][0].contains("note"));

  ASSERT_EQ(j["history"].size(), 3u);
  EXPECT_EQ(j["history"][0]["details"], json({{"code", "SOLE-2026-0001"}}));
  EXPECT_FALSE(j["history"][1].contains("details")) << "{}";
  EXPECT_FALSE(j["history"][1].contains("actor_id"));
  EXPECT_FALSE(j["history"][2].contains("details")) << "not an object";

  EXPECT_EQ(j["partner_share"], json({{"type", "percent"}, {"percent", "10"}}));
  EXPECT_EQ(j["partner_amount"], 0);
  EXPECT_FALSE(j.contains("partner_guest_stay"));
  EXPECT_FALSE(j.contains("guest_names"));
}

TEST(Detail, BalanceAndBrokenSnapshots) {
  struct Case {
    std::string status;
    money::Cents total, paid, balance;
  };
  // A cancelled, expired or rejected booking owes nothing whatever the amounts here, and an
  // overpaid one gives 0, not -1000.
  for (const auto& c : std::vector<Case>{{"cancelled", 5000, 2000, 0},
                                         {"expired", 5000, 0, 0},
                                         {"rejected", 5000, 0, 0},
                                         {"confirmed", 5000, 2000, 3000},
                                         {"confirmed", 5000, 6000, 0}}) {
    auto d = SampleDetail();
    d.Booking.Status = c.status;
    d.Booking.TotalAmount = c.total;
    d.Booking.PaidAmount = c.paid;
    EXPECT_EQ(BookingDetailToAPI(d).balance_due, c.balance) << c.status << " " << c.paid;
  }
  auto d = SampleDetail();
  // Both prices are damaged, yet the outcomes differ: price_snapshot falls back to zeros, while
  // price_current is left out.
  d.Booking.PriceSnapshot = store::JSON("{broken");
  d.Booking.PriceCurrent = store::JSON("{broken");
  auto out = BookingDetailToAPI(d);
  EXPECT_EQ(out.price_snapshot.total, 0);
  EXPECT_FALSE(out.price_current);
  d.Booking.Status = "no_show";
  EXPECT_EQ(AsJSON(BookingDetailToAPI(d))["next_statuses"], json::array());
}

// Snapshots are answered from what earlier answers kept: each text keeps its own rules, and a
// damaged one never takes a sound one's.
TEST(Detail, PolicySnapshotsKeepTheirOwnRules) {
  auto snapshot = [](const std::string& id, std::int64_t max_spots) {
    policy::Snapshot s;
    s.Version = 1;
    s.PolicyID = id;
    s.Rules = policy::DefaultRules();
    s.Rules.MaxSpotsPerBooking = max_spots;
    return store::JSON(policy::Marshal(s));
  };
  const auto a = snapshot("pol-a", 3), b = snapshot("pol-b", 7);
  // The first round parses the texts and the second can be answered from what StoredPolicy kept,
  // so both paths must give the same result.
  for (int round = 0; round < 2; ++round) {
    // The damaged text stands between two sound ones, so an answer kept under the wrong text would
    // show up in a neighbour.
    for (const auto& [stored, id, max_spots] : std::vector<std::tuple<store::JSON, std::string, int>>{
             {a, "pol-a", 3}, {store::JSON("not json"), "", 0}, {b, "pol-b", 7}}) {
      auto d = SampleDetail();
      d.Booking.PolicySnapshot = stored;
      auto j = AsJSON(BookingDetailToAPI(d))["policy_snapshot"];
      if (id.empty()) {
        EXPECT_FALSE(j.contains("policy_id")) << round;
        continue;
      }
      EXPECT_EQ(j["policy_id"], id) << round;
      EXPECT_EQ(j["rules"]["max_spots_per_booking"], max_spots) << round;
    }
  }
}

TEST(RefundRequests, OptionalMembersAndTheBookingCode) {
  store::RefundRequest row;
  row.ID = "r1";
  row.BookingID = "b1";
  row.PaymentIntentID = "pi";
  row.Provider = "stripe";
  row.Amount = 1200;
  row.Reason = "panel_cancellation";
  row.Status = "pending";
  // nullopt leaves booking_code out, whereas the "" passed to refundRequestsToAPI below is kept as
  // a value.
  auto j = AsJSON(RefundRequestToAPI(row, std::nullopt));
  for (const char* absent :
       {"booking_code", "refund_intent_id", "payment_id", "last_error", "next_attempt_at", "completed_at", "test"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  EXPECT_EQ(j["payment_intent_id"], "pi");
  row.Test = true;
  auto list = refundRequestsToAPI({row, row}, "");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& r : list) {
    EXPECT_EQ(r.booking_code, std::optional<std::string>("")) << "present also when empty";
    EXPECT_EQ(r.test, std::optional<bool>(true));
  }
  EXPECT_TRUE(refundRequestsToAPI({}, "X").empty());
}

TEST(Summary, DisplayNameBalanceAndOptionalMembers) {
  store::BookingRow row;
  row.Status = "confirmed";
  row.TotalAmount = 4000;
  row.PaidAmount = 1000;
  row.CustomerFirstName = "Anna ";
  row.CustomerLastName = " Rossi";
  row.Slots = calendar::Slots("AM");
  auto j = AsJSON(BookingSummaryToAPI(row));
  EXPECT_EQ(j["customer_display_name"], "Rossi Anna");
  EXPECT_EQ(j["balance_due"], 3000);
  // An empty list of labels is sent as [], while the optional members below are left out entirely.
  EXPECT_EQ(j["spot_labels"], json::array());
  for (const char* absent : {"group_name", "group_origin", "guest_names", "agreement_name", "partner_name", "test"})
    EXPECT_FALSE(j.contains(absent)) << absent;
}

TEST(ChangeResult, DifferenceConflictsAndUndo) {
  booking::ChangeResult r;
  r.Detail = SampleDetail();
  r.PreviousTotal = 5000;
  r.NewTotal = 4200;
  // The two empty ids must be missing from the JSON, which is compared whole.
  r.Conflicts = {{"s9", "", "", Date::Parse("2026-07-02"), calendar::Slot::PM, "spot_unavailable"}};
  auto j = AsJSON(bkChangeToAPI(r));
  EXPECT_EQ(j["price_difference"], -800);
  EXPECT_EQ(j["conflicts"], json::parse(R"([{"date":"2026-07-02","reason":"spot_unavailable","slot":"PM",
                                             "spot_id":"s9"}])"));
  EXPECT_FALSE(j.contains("undo"));
  // The undo names no bookings, and the list is still sent as [].
  r.Undo = booking::UndoInfo{"m1", "move", *ParseRFC3339("2026-07-02T10:00:00Z"), {}};
  j = AsJSON(bkChangeToAPI(r));
  EXPECT_EQ(j["undo"]["booking_ids"], json::array());
  EXPECT_EQ(j["undo"]["move_id"], "m1");
}

}  // namespace
}  // namespace velmora::http::admin
