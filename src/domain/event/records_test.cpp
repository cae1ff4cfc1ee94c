/*
 * Pins the exact JSON text of each event record and what reading accepts. The first test compares
 * whole dumped strings, so a change of member order, name or omission rule fails it. The second
 * parses text and converts it with get<T>(), covering null, absent, unknown and wrongly typed
 * members.
 */
#include "domain/event/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::event {
namespace {

calendar::Date Day(std::string_view text) { return calendar::Date::Parse(text); }

template <class T>
std::string Dump(const T& v) {
  // The initialisation calls the record's to_json. ordered_json keeps insertion order, and dump()
  // without an indent adds no spaces, which makes a plain string comparison possible.
  nlohmann::ordered_json j = v;
  return j.dump();
}

TEST(Records, MembersInOrderAndOmissionRules) {
  // PreviousStatus and IsSeasonPass are left at their defaults and vanish, while the zero
  // PaidAmount is still written.
  EXPECT_EQ(Dump(BookingChange{.BookingID = "b", .Code = "K1", .Status = "confirmed", .Channel = "desk",
                               .CustomerID = "c", .StartsOn = Day("2026-07-01"), .EndsOn = Day("2026-07-02"),
                               .TotalAmount = 5000, .PaidAmount = 0, .Version = 3, .SpotIDs = {"s1"},
                               .Dates = {Day("2026-07-01"), Day("2026-07-02")}}),
            R"({"booking_id":"b","code":"K1","status":"confirmed","channel":"desk","customer_id":"c",)"
            R"("starts_on":"2026-07-01","ends_on":"2026-07-02","total_amount":5000,"paid_amount":0,"version":3,)"
            R"("spot_ids":["s1"],"dates":["2026-07-01","2026-07-02"]})");
  // The reverse case: both omittable members are set and appear in their places, and the unset
  // ones show their empty forms: "", 0, [] and 0001-01-01 for a zero date.
  EXPECT_EQ(Dump(BookingChange{.BookingID = "b", .PreviousStatus = "held", .IsSeasonPass = true}),
            R"({"booking_id":"b","code":"","status":"","previous_status":"held","channel":"","customer_id":"",)"
            R"("starts_on":"0001-01-01","ends_on":"0001-01-01","total_amount":0,"paid_amount":0,"is_season_pass":true,"version":0,)"
            R"("spot_ids":[],"dates":[]})");
  EXPECT_EQ(Dump(PaymentChange{.PaymentID = "p", .Provider = "manual", .Method = "cash", .Direction = "in",
                               .Amount = -250, .Status = "succeeded"}),
            R"({"payment_id":"p","provider":"manual","method":"cash","direction":"in","amount":-250,"status":"succeeded"})");
  // Difference is present with the value 0, so it is written; the empty Counted map is not.
  EXPECT_EQ(Dump(CashChange{.CashSessionID = "cs", .Register = "R1", .Status = "closed", .Difference = 0,
                            .Expected = {{"cash", 100}}}),
            R"({"cash_session_id":"cs","register":"R1","status":"closed","difference":0,"expected_totals":{"cash":100}})");
  // Here Difference was never set, so the member is missing altogether.
  EXPECT_EQ(Dump(CashChange{.CashSessionID = "cs", .Register = "R1", .Status = "open", .MovementID = "m"}),
            R"({"cash_session_id":"cs","register":"R1","status":"open","movement_id":"m"})");
  EXPECT_EQ(Dump(ConfigChange{.Entity = "online_settings", .Change = "updated"}),
            R"({"entity":"online_settings","change":"updated"})");
  // The skipped members leave no gap: zone_ids follows version directly.
  EXPECT_EQ(Dump(ConfigChange{.Entity = "map", .EntityID = "m", .Change = "updated", .Version = 4,
                              .ZoneIDs = {"z"}, .Counts = {{"spots", 3}}}),
            R"({"entity":"map","entity_id":"m","change":"updated","version":4,"zone_ids":["z"],"counts":{"spots":3}})");
  EXPECT_EQ(Dump(CustomerChange{.CustomerID = "c"}), R"({"customer_id":"c"})");
  EXPECT_EQ(Dump(AllocationChange{.Reason = "expired"}), R"({"reason":"expired"})");
  // An empty Reason is written all the same, because its rule is kAlways.
  EXPECT_EQ(Dump(AllocationChange{.Reason = "", .HoldID = "h", .Dates = {Day("2026-07-01")}}),
            R"({"reason":"","hold_id":"h","dates":["2026-07-01"]})");
  EXPECT_EQ(Dump(MessageChange{.MessageID = "m", .Template = "booking_confirmed", .Attempts = 5}),
            R"({"message_id":"m","template":"booking_confirmed","attempts":5})");
}

TEST(Records, ReadBackLikeADecoder) {
  // One input covers several cases: dates is null, extra is unknown, and ends_on is absent.
  auto b = nlohmann::json::parse(R"({"booking_id":"b","is_season_pass":true,"dates":null,"extra":1,)"
                                 R"("starts_on":"2026-07-01"})")
               .get<BookingChange>();
  EXPECT_EQ(b.BookingID, "b");
  EXPECT_TRUE(b.IsSeasonPass);
  EXPECT_TRUE(b.Dates.empty());
  EXPECT_EQ(b.StartsOn, Day("2026-07-01"));
  EXPECT_TRUE(b.EndsOn.IsZero());
  auto a = nlohmann::json::parse(R"({"reason":"r","dates":["2026-07-01"]})").get<AllocationChange>();
  EXPECT_EQ(a.Dates, std::vector<calendar::Date>{Day("2026-07-01")});
  // 30 February has the right JSON type but is no real day, so the date conversion must throw. The
  // test asks only for std::exception, not for a JSON error.
  EXPECT_THROW(nlohmann::json::parse(R"({"dates":["2026-02-30"]})").get<AllocationChange>(), std::exception);
  auto c = nlohmann::json::parse(R"({"cash_session_id":"cs","difference":-5})").get<CashChange>();
  ASSERT_TRUE(c.Difference.has_value());
  EXPECT_EQ(*c.Difference, -5);
  // Without the member the optional stays unset and does not become 0.
  EXPECT_FALSE(nlohmann::json::parse(R"({"cash_session_id":"cs"})").get<CashChange>().Difference.has_value());
  EXPECT_THROW(nlohmann::json::parse(R"({"booking_id":5})").get<BookingChange>(), nlohmann::json::exception);
  // Valid JSON, but an array where a record needs an object.
  EXPECT_THROW(nlohmann::json::parse("[1]").get<CustomerChange>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace velmora::event
