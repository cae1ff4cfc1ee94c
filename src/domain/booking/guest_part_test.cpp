/*
 * Checks the guest's part of bookings that total 3000, varying the partner's amount, the stored
 * deposit and the policy. The bookings are built in memory, so no database is needed.
 */
#include "domain/booking/guest_part.h"

#include <gtest/gtest.h>

namespace velmora::booking {
namespace {

TEST(GuestPart, IsTheTotalLessThePartnersShareWithTheDepositOfThatPart) {
  const std::string percent = R"({"version":1,"rules":{"payment":{"mode":"deposit","deposit":{"type":"percent","value":30}}}})";
  const std::string amount = R"({"version":1,"rules":{"payment":{"mode":"deposit","deposit":{"type":"amount","value":1000}}}})";
  const std::string full = R"({"version":1,"rules":{"payment":{"mode":"full"}}})";
  struct Case {
    const char* name;
    money::Cents partner, stored_deposit;
    std::string policy;
    // Total first, then deposit. With 1500 paid by the partner, 3000 - 1500 leaves 1500, and 30
    // percent of that is 450, not the stored 900.
    GuestPart want;
  };
  const Case cases[] = {
      {"no partner: the stored deposit", 0, 900, percent, {3000, 900}},
      {"a percent deposit of the guest's half", 1500, 900, percent, {1500, 450}},
      {"a fixed deposit", 1500, 1000, amount, {1500, 1000}},
      {"a fixed deposit above the guest's part", 2500, 1000, amount, {500, 500}},
      {"the whole part when the policy asks it all", 1500, 3000, full, {1500, 1500}},
      {"the partner pays it all", 3000, 900, percent, {0, 0}},
      {"an unreadable policy keeps the stored deposit", 1500, 900, "{oops", {1500, 900}},
      {"capped at the guest's part", 1500, 2000, "{oops", {1500, 1500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Booking b;
    // The total is the same in every row, so a partner amount of 2500 leaves 500, which also caps
    // the fixed deposit of 1000.
    b.TotalAmount = 3000;
    b.DepositDue = c.stored_deposit;
    b.PartnerAmount = c.partner;
    b.PolicySnapshot = store::JSON(c.policy);
    const GuestPart got = GuestPartOf(b);
    EXPECT_EQ(got.Total, c.want.Total);
    EXPECT_EQ(got.Deposit, c.want.Deposit);
  }
}

}  // namespace
}  // namespace velmora::booking
