/*
 * Checks over HTTP that verifying a booking's requirement stores the check, raises the booking's
 * version and refuses bad calls. The test builds on the seeded panel: it creates two bookings
 * through the API, links one to an agreement by SQL, then posts to the verification path. The
 * steps share one booking, so their order matters: the first post moves the version that the later
 * ones are judged against.
 */
#include <gtest/gtest.h>

#include "http/admin/bookings_fixture_testing.h"

namespace velmora::http::admin {
namespace {

using nlohmann::json;
using auth::testing::kT0;

class BookingVerificationOverHTTP : public paneltest::BookingPanel {
 protected:
  std::string Verify(const std::string& id) const { return Bookings("/" + id + "/requirement-verification"); }
};

TEST_P(BookingVerificationOverHTTP, RecordsTheCheckOnTheBooking) {
  const auto agreement = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO agreements (id, establishment_id, name, action, requirement, created_at, updated_at) "
            "VALUES ($1, $2, 'Hotel', '{\"type\":\"percent_off\",\"percent\":\"10\"}', 'Tessera', $3, $3)",
            {agreement, sole_.ID(), kT0});
  const std::string id = Create(Body(spots_[0]))["id"];
  const std::string plain = Create(Body(spots_[1]))["id"];
  // This statement sets the agreement alone and leaves the version column as creation left it, so
  // the If-Match of "1" below still matches.
  db().Exec(ctx_, "UPDATE bookings SET agreement_id = $1 WHERE id = $2", {agreement, id});

  auto a = Do("POST", Verify(id), operator_, json{{"note", "visto"}}.dump(), "If-Match: \"1\"\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"2\"");
  auto v = JSON(a)["requirement_verification"];
  EXPECT_EQ(v["subject"], "booking");
  EXPECT_EQ(v["agreement_id"], agreement);
  EXPECT_EQ(v["requirement"], "Tessera");
  EXPECT_EQ(v["note"], "visto");

  // The successful check above took the booking from version 1 to 2, so "1" no longer matches.
  EXPECT_EQ(Do("POST", Verify(id), operator_, "{}", "If-Match: \"1\"\r\n").status, 412) << "stale version";
  EXPECT_EQ(Do("POST", Verify(id), operator_, "{}", "If-Match: nope\r\n").status, 400);
  // This booking has no agreement, and no If-Match is sent: the 400 comes from the field error,
  // not from the header.
  auto none = Do("POST", Verify(plain), operator_, "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Fields(none), (std::vector<std::string>{"agreement_id: La prenotazione non ha una convenzione da verificare."}));
  EXPECT_EQ(Do("POST", Verify(id), viewer_, "{}").status, 403);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BookingVerificationOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
