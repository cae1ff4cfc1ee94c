/*
 * Checks the establishment-scoped booking helpers on each test dialect. Two establishments from
 * the fixture share the database, so a result for one is set against the other to show that
 * nothing crosses over.
 */
#include "store/booking_core.h"

#include <gtest/gtest.h>

#include "store/bookings_fixture_testing.h"

namespace velmora::store {
namespace {

class BookingCore : public BookingFixture {};

TEST_P(BookingCore, TestMode) {
  EXPECT_FALSE(TestModeEnabled(ctx_, db(), a_));  // never set
  db().Exec(ctx_,
            "INSERT INTO test_mode_settings (establishment_id, enabled, created_at, updated_at) "
            "VALUES ($1, $2, $3, $3)",
            {a_.ID(), true, kT0});
  EXPECT_TRUE(TestModeEnabled(ctx_, db(), a_));
  EXPECT_FALSE(TestModeEnabled(ctx_, db(), b_));
  // There is no WHERE, but the table holds just the one row inserted above. This covers a stored
  // false, unlike the missing row at the start.
  db().Exec(ctx_, "UPDATE test_mode_settings SET enabled = $1", {false});
  EXPECT_FALSE(TestModeEnabled(ctx_, db(), a_));
}

TEST_P(BookingCore, LinkPromoCodeStaysInTheEstablishment) {
  auto promo = Seed("INSERT INTO promo_codes (id, establishment_id, code, action, created_at, updated_at) "
                    "VALUES ($1, $2, 'ESTATE', '{}', $3, $3)");
  auto b = AddBooking("SO-2026-000001", D("2026-07-01"), D("2026-07-01"));
  // The foreign scope is tried first, while the column is still empty; after a successful link, a
  // wrong write of the same code would go unnoticed.
  EXPECT_FALSE(LinkBookingPromoCode(ctx_, db(), b_, b.ID, promo));
  EXPECT_FALSE(GetBooking(ctx_, db(), a_, b.ID).PromoCodeID);
  EXPECT_TRUE(LinkBookingPromoCode(ctx_, db(), a_, b.ID, promo));
  EXPECT_EQ(GetBooking(ctx_, db(), a_, b.ID).PromoCodeID, promo);
}

TEST_P(BookingCore, CodesOfPacksAndExtras) {
  // An inactive pack must still appear in the map, while the pack added for the other
  // establishment must not.
  auto inactive = Seed("INSERT INTO packs (id, establishment_id, code, active, created_at, updated_at) "
                       "VALUES ($1, $2, 'OLD', FALSE, $3, $3)");
  db().Exec(ctx_, "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, 'B1', $3, $3)",
            {NewID(), b_.ID(), kT0});
  EXPECT_EQ(PackCodes(ctx_, db(), a_), (std::map<std::string, std::string>{{pack_, "P1"}, {inactive, "OLD"}}));
  EXPECT_EQ(ExtraCodes(ctx_, db(), a_), (std::map<std::string, std::string>{{extra_, "E1"}}));
  EXPECT_TRUE(ExtraCodes(ctx_, db(), b_).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BookingCore, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
