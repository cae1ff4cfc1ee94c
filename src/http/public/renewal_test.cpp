// The renewal page over HTTP, through the assembled handler set.
#include <nlohmann/json.hpp>

#include "domain/establishment/service.h"
#include "domain/renewal/page_fixture_testing.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {
namespace {

using nlohmann::json;

// The base fixture brings the database, the clock, a renewal service and the proposal behind
// "tok-renewal"; this class puts an HTTP server in front of them, so requests pass through the
// real routing.
class PublicRenewal : public renewal::testing::RenewalPage {
 protected:
  void SetUp() override {
    RenewalPage::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the server
    // would be built on a fixture that was never prepared.
    if (IsSkipped()) return;
    srv_ = Server(renewals_);
  }
  // A null service gives a server without renewals, whose renewal routes answer 501.
  std::unique_ptr<http::testing::TestServer> Server(std::shared_ptr<renewal::Service> renewals) {
    httpserver::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Establishments = std::make_shared<establishment::Service>(db());
    d.Renewals = std::move(renewals);
    return std::make_unique<http::testing::TestServer>(httpserver::New(d));
  }
  // The path is taken below the manage prefix of the establishment "sole". A POST declares JSON
  // even when its body is empty; without srv the request goes to the fixture's own server.
  http::testing::Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& headers = "", http::testing::TestServer* srv = nullptr) {
    return (srv ? srv : srv_.get())
        ->Do(method, "/api/public/v1/sole/manage/" + path,
             method == "POST" ? "Content-Type: application/json\r\n" + headers : headers, body);
  }
  static json Body(const http::testing::Answer& a) { return json::parse(a.body); }

  std::unique_ptr<http::testing::TestServer> srv_;
};

// The members are compared as a whole object, so a member added to the answer later fails here
// until it is listed on purpose.
TEST_P(PublicRenewal, OfferIsPrivateAndNamesNoRecord) {
  const auto a = Do("GET", "tok-renewal/renewal");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(a.Has("ETag"));
  auto b = Body(a);
  // The guest has been given no credit in this test, hence use_credit is false and the comparison
  // below has no credit_available.
  EXPECT_EQ(b["allowed"], (json{{"accept", true}, {"decline", true}, {"pay_deposit", true}, {"pay_full", true},
                                {"use_credit", false}}));
  b.erase("allowed");
  EXPECT_EQ(b, (json{{"status", "proposed"},
                     {"season_year", 2027},
                     {"spot_label", "A2"},
                     {"pack_name", "Pack"},
                     {"starts_on", "2026-07-01"},
                     {"ends_on", "2026-07-03"},
                     {"slots", "FULL"},
                     {"previous_amount", 25000},
                     {"total_amount", 30000},
                     {"deposit_due", 9000},
                     {"paid_amount", 0},
                     {"deadline_at", FormatRFC3339(prop_.DeadlineAt)},
                     {"terms_version", "v1"}}))
      << "no ids, code, contacts, history or version; no credit member at 0";

  // Refusals must not be cached either: both the 404 and the 501 are checked for the header that
  // the handler sets first.
  const auto unknown = Do("GET", "nope/renewal");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.Header("Cache-Control"), "no-store");

  auto bare = Server(nullptr);
  const auto off = Do("GET", "tok-renewal/renewal", "", "", bare.get());
  EXPECT_EQ(off.status, 501);
  EXPECT_EQ(off.Header("Cache-Control"), "no-store");
}

// The deposit due is 9000. The credit of 2000 is applied first and counts as paid at once, which
// leaves 7000 for the payment session.
TEST_P(PublicRenewal, AcceptStartsThePaymentWithTheRequestKey) {
  GiveCredit(customer_, 2000);
  const auto a = Do("POST", "tok-renewal/renewal/accept",
                    R"({"payment":"deposit","use_credit":true,"accept_terms_version":"v1"})",
                    "Idempotency-Key: renew-key-1\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto b = Body(a);
  EXPECT_EQ(b["credit_applied"], 2000);
  EXPECT_EQ(b["pay"], (json{{"mode", "redirect"},
                            {"status", "pending_payment"},
                            {"redirect_url", "https://pay.example/session"},
                            {"amount", 7000}}));
  EXPECT_EQ(b["proposal"]["status"], "accepted");
  EXPECT_EQ(b["proposal"]["paid_amount"], 2000);
  // The key of the request header has to reach the checkout unchanged.
  EXPECT_EQ(checkout_->pays.back().Key, "renew-key-1");

  // Payment values are case-sensitive, so "Full" is a validation error. An empty body fails
  // earlier, as invalid JSON, because acceptance has no optional body.
  const auto wrong = Do("POST", "tok-renewal/renewal/accept", R"({"payment":"Full","accept_terms_version":"v1"})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(Body(wrong)["type"], "validation_failed");
  const auto empty = Do("POST", "tok-renewal/renewal/accept", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty)["detail"], "Corpo JSON non valido.");
}

TEST_P(PublicRenewal, DeclineNeedsNoBodyAndALapsedOfferIsExpired) {
  const auto other = Propose(AddCustomer("Verdi"), spots_[2], "tok-late");
  // One minute behind the test clock, so the offer has lapsed by its deadline alone, with no job
  // run to mark it.
  SetDeadline(other, clock_->Now() - std::chrono::minutes(1));
  const auto late = Do("POST", "tok-late/renewal/decline", "");
  EXPECT_EQ(Body(late)["type"], "renewal_expired") << late.body;

  const auto a = Do("POST", "tok-renewal/renewal/decline", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["status"], "declined");
  EXPECT_FALSE(Body(a)["allowed"]["accept"]);
  // The offer is already declined, so a second decline is a conflict even with a well-formed body.
  const auto again = Do("POST", "tok-renewal/renewal/decline", R"({"reason":"no"})");
  EXPECT_EQ(Body(again)["type"], "conflict") << again.body;
}

// Calls the handler method directly, without a server. One view is used throughout: the first two
// calls must leave it empty for the third to prove anything.
TEST_P(PublicRenewal, ManageViewCarriesTheOfferOfItsLinkOnly) {
  Handlers h;
  api::Request r;
  api::ManageBooking view;
  h.attachRenewal(r, "sole", "tok-renewal", view);
  EXPECT_FALSE(view.renewal) << "no renewal service, no member";
  h.Renewals = renewals_;
  // An unknown token raises nothing to the caller; the booking simply has no renewal.
  h.attachRenewal(r, "sole", "nope", view);
  EXPECT_FALSE(view.renewal);
  h.attachRenewal(r, "sole", "tok-renewal", view);
  ASSERT_TRUE(view.renewal);
  EXPECT_EQ(view.renewal->spot_label, "A2");
}

// Runs each test above once for every dialect in the list.
INSTANTIATE_TEST_SUITE_P(Dialects, PublicRenewal, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
