// Releasing and revoking pass days over HTTP, on a pass sold at the desk.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "http/admin/bookings_fixture_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using ::testing::ElementsAre;

// Runs the booking panel with a pass service wired in, so that releases pass through routing,
// roles and storage together.
class PassReleasesOverHTTP : public paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    // A skip raised in the base SetUp ends only that function, so this one must check for it
    // before touching the database.
    if (IsSkipped()) return;
    // The members are filled by position, so the order here must follow the declaration of
    // pass::Deps; the fifth is left null.
    deps_.Passes =
        pass::NewService(pass::Deps{&db(), clock_, audit_, outbox_, nullptr, pass::BookingsPort(deps_.Bookings),
                                    pass::InventoryPort(deps_.Inventory), pass::CreditsPort(deps_.Customers)});
    // Built after Passes is set, because the server takes its services from deps_.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A pass of the whole season on the spot, sold at the desk: its id.
  std::string Sell(const std::string& spot) {
    auto a = Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + "/season-passes", operator_,
                json{{"customer_id", customer_}, {"season_id", season_}, {"spot_id", spot}, {"pack_id", pack_}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a)["pass"]["id"];
  }
  std::string Releases(const std::string& pass, const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/season-passes/" + pass + "/releases" + rest;
  }
};

TEST_P(PassReleasesOverHTTP, ReleaseListAndRevoke) {
  auto pass = Sell(spots_[0]);
  auto other = Sell(spots_[1]);

  // 6 July 2026 is a Monday, so weekdays 6 and 7 keep only Saturday 11 and Sunday 12 out of the
  // seven days. The note comes back without its outer spaces.
  auto made = Do("POST", Releases(pass), operator_,
                 json{{"from", "2026-07-06"}, {"to", "2026-07-12"}, {"weekdays", {6, 7}}, {"slots", "AM"},
                      {"note", " matrimonio "}}
                     .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  auto items = JSON(made)["items"];
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0]["date"], "2026-07-11");
  EXPECT_EQ(items[1]["date"], "2026-07-12");
  EXPECT_EQ(items[0]["slot"], "AM");
  EXPECT_EQ(items[0]["status"], "released");
  EXPECT_EQ(items[0]["note"], "matrimonio");

  // The 12th is already released for AM, and a request that names no slot still collides with it.
  auto again = Do("POST", Releases(pass), operator_, json{{"dates", {"2026-07-12"}}}.dump());
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: alcuni giorni sono già stati rilasciati (2026-07-12)");
  // One day falls before the pass and one after it; each error carries the index of its date in
  // the request.
  auto invalid = Do("POST", Releases(pass), operator_, json{{"dates", {"2026-05-02", "2026-10-02"}}}.dump());
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_THAT(Fields(invalid), ElementsAre("dates[0]: Il giorno 2026-05-02 è fuori dal periodo dell'abbonamento.",
                                           "dates[1]: Il giorno 2026-10-02 è fuori dal periodo dell'abbonamento."));
  EXPECT_EQ(Do("POST", Releases(pass), viewer_, json{{"dates", {"2026-07-20"}}}.dump()).status, 403);

  const std::string id = items[0]["id"];
  // A release is found only under its own pass. This runs before the real revoke, while the
  // release is still open.
  EXPECT_EQ(Do("DELETE", Releases(other, "/" + id), operator_).status, 404);
  EXPECT_EQ(Do("DELETE", Releases(pass, "/" + id), viewer_).status, 403);
  auto revoked = Do("DELETE", Releases(pass, "/" + id), operator_);
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(Do("DELETE", Releases(pass, "/" + id), operator_).status, 409);

  auto listed = Do("GET", Releases(pass), viewer_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = JSON(listed)["items"];
  // Still two rows: the refused requests added none, and revoking marks a row instead of deleting
  // it.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["status"], "revoked");
  EXPECT_EQ(rows[1]["status"], "released");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PassReleasesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
